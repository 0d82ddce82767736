// The response writer.
#include "http_service/shell/response.hpp"

#include <charconv>
#include <cstring>
#include <string>

#include "http_service/shell/connection.hpp"
#include "http_service/shell/clock.hpp"

namespace http_service {

namespace {
using namespace std::string_view_literals;

// The header text of the response being framed on this thread. A header
// that must wait for room in the socket is copied out first.
ByteBuffer& headerText() {
  thread_local ByteBuffer text;
  text.clear();
  return text;
}

// Room for a usual header, taken when the thread starts.
constexpr std::size_t kUsualHeaderSize = 512;

// The size line of a chunk: its length in lower-case hex, then CRLF.
std::string_view chunkSizeLine(std::size_t size, char (&text)[20]) {
  char* end = std::to_chars(text, text + sizeof text - 2, size, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  return std::string_view(text, end - text);
}

// What an unread body needs before the header can go out.
enum class Leftover { Settled, ClosedEarly, TooBig, Discard };

Leftover leftover(const RequestBody& body) {
  // A "100-continue" body whose interim response never went out was never
  // sent: there is nothing to read.
  if (body.hasContinueLayer()) return body.continueSent() ? Leftover::Discard : Leftover::Settled;
  if (body.innerClosed()) return body.sawEnd() ? Leftover::Settled : Leftover::ClosedEarly;
  if (body.unreadDeclared() >= static_cast<std::int64_t>(kBodyDiscardLimit)) return Leftover::TooBig;
  return Leftover::Discard;
}

// What reading and dropping up to the limit made of the body.
UnreadBody afterDiscard(BodyStatus status, RequestBody& body) {
  switch (status) {
    case BodyStatus::Ok:  // the limit came first
      return UnreadBody::TooBig;
    case BodyStatus::ReadAfterClose:
      return UnreadBody::Settled;
    case BodyStatus::End:
      // At its end a body closes without reading.
      return body.closeWithoutReading() ? UnreadBody::Settled : UnreadBody::Failed;
    case BodyStatus::Failed:
      break;
  }
  return UnreadBody::Failed;
}

UnreadBody fromLeftover(Leftover l) {
  return l == Leftover::ClosedEarly ? UnreadBody::ClosedEarly
         : l == Leftover::TooBig    ? UnreadBody::TooBig
                                    : UnreadBody::Settled;
}
}  // namespace

void prepareResponseThread() { headerText().reserve(kUsualHeaderSize); }

ResponseWriter::ResponseWriter(Connection& conn, Request& request) : conn_(conn), request_(request) {}

ResponseWriter::~ResponseWriter() { releaseBlock(buffer_); }

void ResponseWriter::setStatus(int code) {
  if (status_ != 0) return;
  status_ = code;
  if (!header_.empty()) fixed_ = header_;
}

void ResponseWriter::requestBodyTooLarge() {
  bodyTooLarge_ = true;
  if (!headerWritten_) header_.set("Connection", "close");
}

std::string_view ResponseWriter::nextBlock(std::string_view& rest) {
  if (rest.size() <= kResponseBufferSize - buffered_ || conn_.writeFailed()) return {};
  // A write that does not fit passes blocks on now: the whole write at once
  // when nothing is buffered, otherwise the topped-up buffer first.
  if (buffered_ == 0) return std::exchange(rest, {});
  std::size_t take = kResponseBufferSize - buffered_;
  std::memcpy(buffer_ + buffered_, rest.data(), take);
  rest.remove_prefix(take);
  return std::string_view(buffer_, std::exchange(buffered_, 0) + take);
}

asio::awaitable<WriteResult> ResponseWriter::write(std::string_view bytes) {
  if (status_ == 0) setStatus(200);
  std::string_view rest = bytes;
  for (std::string_view block = nextBlock(rest); !block.empty(); block = nextBlock(rest)) co_await sendBlock(block);
  co_return keep(bytes, rest);
}

WriteResult ResponseWriter::writeNow(std::string_view bytes) {
  if (status_ == 0) setStatus(200);
  std::string_view rest = bytes;
  for (std::string_view block = nextBlock(rest); !block.empty(); block = nextBlock(rest)) sendBlockNow(block);
  return keep(bytes, rest);
}

WriteResult ResponseWriter::keep(std::string_view bytes, std::string_view rest) {
  if (conn_.writeFailed()) return WriteResult{bytes.size() - rest.size(), false};
  if (!rest.empty()) {
    if (buffer_ == nullptr) buffer_ = acquireBlock();
    std::memcpy(buffer_ + buffered_, rest.data(), rest.size());
    buffered_ += rest.size();
  }
  return WriteResult{bytes.size(), true};
}

ResponseInput ResponseWriter::decisionInput(std::string_view firstBlock) const {
  ResponseInput in;
  in.request = RequestFacts::of(request_.head());
  in.status = status_;
  in.fields = &fixed_;
  in.handlerDone = handlerDone_;
  in.bodyTooLarge = bodyTooLarge_;
  in.continueBodyEnded = request_.body().outerSawEnd();
  in.firstBlock = firstBlock;
  return in;
}

ResponseWriter::Framed ResponseWriter::frameFirst(const ResponseInput& in, UnreadBody unread) {
  headerWritten_ = true;
  ByteBuffer& text = headerText();
  decision_ = decideResponse(in, unread, currentHttpDate(), text);
  Framed framed = frameBody(in.firstBlock);
  framed.pieces[0] = text.view();
  return framed;
}

ResponseWriter::Framed ResponseWriter::frameBody(std::string_view block) {
  Framed framed;
  if (decision_.framing == ResponseFraming::NoBody || block.empty()) return framed;
  framed.pieces[2] = block;
  if (decision_.framing == ResponseFraming::Chunked) {
    framed.pieces[1] = chunkSizeLine(block.size(), sizeLine_);
    framed.pieces[3] = "\r\n"sv;
  }
  return framed;
}

asio::awaitable<UnreadBody> ResponseWriter::settleUnreadBody() {
  RequestBody& body = request_.body();
  Leftover l = leftover(body);
  if (l != Leftover::Discard) co_return fromLeftover(l);
  BodyRead r = co_await body.discard(kBodyDiscardLimit + 1);
  co_return afterDiscard(r.status, body);
}

UnreadBody ResponseWriter::settleUnreadBodyNow() {
  RequestBody& body = request_.body();
  Leftover l = leftover(body);
  if (l != Leftover::Discard) return fromLeftover(l);
  return afterDiscard(body.discardNow(kBodyDiscardLimit + 1).status, body);
}

void ResponseWriter::afterSend(bool ok) {
  // A chunk cut short leaves the stream unframeable: drop the connection.
  if (!ok && decision_.framing == ResponseFraming::Chunked) conn_.close();
}

asio::awaitable<bool> ResponseWriter::sendBlock(std::string_view block) {
  bool ok;
  if (!headerWritten_) {
    ResponseInput in = decisionInput(block);
    UnreadBody unread = UnreadBody::Settled;
    if (mustSettleUnreadBody(in)) unread = co_await settleUnreadBody();
    Framed framed = frameFirst(in, unread);
    if (conn_.append(framed.span())) co_return true;
    // The header text is shared by this thread's connections: it must be
    // copied out before this coroutine can suspend.
    std::string header(framed.pieces[0]);
    framed.pieces[0] = header;
    ok = co_await conn_.write(framed.span());
  } else {
    Framed framed = frameBody(block);
    ok = co_await conn_.write(framed.span());
  }
  afterSend(ok);
  co_return ok;
}

bool ResponseWriter::sendBlockNow(std::string_view block) {
  Framed framed;
  if (!headerWritten_) {
    ResponseInput in = decisionInput(block);
    UnreadBody unread = UnreadBody::Settled;
    if (mustSettleUnreadBody(in)) unread = settleUnreadBodyNow();
    framed = frameFirst(in, unread);
  } else {
    framed = frameBody(block);
  }
  bool ok = conn_.queue(framed.span());
  afterSend(ok);
  return ok;
}

asio::awaitable<void> ResponseWriter::finish() {
  if (status_ == 0) setStatus(200);
  handlerDone_ = true;
  std::string_view block(buffer_, std::exchange(buffered_, 0));
  if (!headerWritten_ || !block.empty()) co_await sendBlock(block);
  if (decision_.framing == ResponseFraming::Chunked) co_await conn_.write("0\r\n\r\n"sv);
  // With bytes of a next request already read (pipelining), the response
  // waits in the output buffer to leave together with the next ones; the
  // connection sends it before it waits for input or goes idle.
  if (decision_.fate != ConnectionFate::Reuse || conn_.buffered().empty()) co_await conn_.flush();
  RequestBody& body = request_.body();
  if (!body.closeWithoutReading()) co_await body.close();
}

void ResponseWriter::finishNow() {
  if (status_ == 0) setStatus(200);
  handlerDone_ = true;
  std::string_view block(buffer_, std::exchange(buffered_, 0));
  if (!headerWritten_ || !block.empty()) sendBlockNow(block);
  if (decision_.framing == ResponseFraming::Chunked) {
    std::string_view end = "0\r\n\r\n"sv;
    conn_.queue(std::span<const std::string_view>(&end, 1));
  }
  if (decision_.fate != ConnectionFate::Reuse || conn_.buffered().empty()) conn_.flushNow();
  RequestBody& body = request_.body();
  if (!body.closeWithoutReading()) body.closeNow();
}

ConnectionFate ResponseWriter::fate() const {
  if (bodyTooLarge_) return ConnectionFate::CloseGracefully;
  return fateAtEnd(decision_.fate, conn_.writeFailed(), request_.body().abandoned());
}

}  // namespace http_service
