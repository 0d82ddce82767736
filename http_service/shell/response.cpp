// The response writer.
#include "http_service/shell/response.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "http_service/shell/clock.hpp"
#include "http_service/shell/stdio.hpp"

namespace http_service {

namespace {
using namespace std::string_view_literals;

// The header text of the response being framed on this thread; queueing
// copies what the socket does not take at once.
ByteBuffer& headerText() {
  HeaderText* text = ThreadHeaderText::current();
  if (text == nullptr) {
    // A thread without its own (see ServiceLoop): one for the thread's life.
    thread_local ThreadHeaderText own;
    text = ThreadHeaderText::current();
  }
  text->bytes.clear();
  return text->bytes;
}

// The response buffer is a pool block.
static_assert(kResponseBufferSize <= kBlockSize);

// Room for a usual header, taken when the thread starts.
constexpr std::size_t kUsualHeaderSize = 512;

}  // namespace

void prepareResponseThread() { headerText().reserve(kUsualHeaderSize); }

void ResponseWriter::setStatus(int code) {
  if (status_ != 0) return;
  status_ = code;
  if (!header_.empty()) fixed_ = header_;
}

void ResponseWriter::requestBodyTooLarge() {
  bodyTooLarge_ = true;
  header_.set("Connection", "close");
}

void ResponseWriter::place(std::string_view rest) {
  // A write that does not fit passes blocks on: the whole write at once when
  // nothing is buffered, otherwise the topped-up buffer first.
  while (rest.size() > kResponseBufferSize - buffered_) {
    if (buffered_ == 0) {
      passed_.push_back(rest);
      return;
    }
    std::size_t take = kResponseBufferSize - buffered_;
    std::memcpy(buffer_.data() + buffered_, rest.data(), take);
    rest.remove_prefix(take);
    std::string_view full(buffer_.data(), kResponseBufferSize);
    passedBuffers_.push_back(std::move(buffer_));
    passed_.push_back(full);
    buffered_ = 0;
  }
  if (rest.empty()) return;
  if (!buffer_) buffer_ = Block::pooled();
  std::memcpy(buffer_.data() + buffered_, rest.data(), rest.size());
  buffered_ += rest.size();
}

void ResponseWriter::write(std::string_view bytes) {
  if (status_ == 0) setStatus(200);
  place(bytes);
}

void ResponseWriter::writeOwned(std::string bytes) {
  if (status_ == 0) setStatus(200);
  if (bytes.size() <= kResponseBufferSize - buffered_) {
    place(bytes);
    return;
  }
  kept_.push_back(std::make_unique<std::string>(std::move(bytes)));
  place(*kept_.back());
}

void ResponseWriter::logLine(std::span<const std::string_view> pieces) {
  if (queueLines_)
    log_->queue(pieces, lineMemory_);
  else
    log_->hold(pieces, lineMemory_);
  loggedLine_ = true;
}

void ResponseWriter::handlerReturned() {
  if (status_ == 0) setStatus(200);
}

ResponseInput ResponseWriter::decisionInput(const RequestHead& head, bool continueBodyEnded) const {
  ResponseInput in;
  in.request = RequestFacts::of(head);
  in.status = status_;
  in.fields = &fixed_;
  // Without blocks passed on, the handler returned with its whole body in
  // the buffer; otherwise the header went with the first block passed on.
  in.handlerDone = passed_.empty();
  in.firstBlock = passed_.empty() ? std::string_view(buffer_.data(), buffered_) : passed_.front();
  in.bodyTooLarge = bodyTooLarge_;
  in.continueBodyEnded = continueBodyEnded;
  return in;
}

std::string_view ResponseWriter::chunkSizeLine(std::size_t size) {
  // Its length in lower-case hex, then CRLF.
  char* end = std::to_chars(sizeLine_, sizeLine_ + sizeof sizeLine_ - 2, size, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  return std::string_view(sizeLine_, end - sizeLine_);
}

std::string_view ResponseWriter::decide(const ResponseInput& in, UnreadBody unread) {
  ByteBuffer& text = headerText();
  decision_ = decideResponse(in, unread, currentHttpDate(), text);
  return text.view();
}

ConnectionFate ResponseWriter::fate(bool writeFailed, bool bodyAbandoned) const {
  if (bodyTooLarge_) return ConnectionFate::CloseGracefully;
  return fateAtEnd(decision_.fate, writeFailed, bodyAbandoned);
}

}  // namespace http_service
