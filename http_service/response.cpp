// Response framing.
#include "http_service/response.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "http_service/connection.hpp"
#include "http_service/headers.hpp"
#include "http_service/http_date.hpp"
#include "http_service/sniff.hpp"

namespace http_service {

namespace {
// How much of an unread request body is read and dropped before the header
// goes out; past this the body is too big and the connection closes.
constexpr std::uint64_t kMaxPostHandlerRead = 262144;

std::string_view reasonPhrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 417: return "Expectation Failed";
  }
  return "";
}

// Header values go out on one line: CR and LF become spaces, and surrounding
// spaces and tabs are dropped.
void appendFieldValue(std::string& out, std::string_view value) {
  std::size_t begin = 0, end = value.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (begin < end && blank(value[begin])) ++begin;
  while (end > begin && blank(value[end - 1])) --end;
  for (std::size_t i = begin; i < end; ++i) {
    char c = value[i];
    out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
}

// The size line of a chunk: its length in lower-case hex, then CRLF.
std::string_view chunkSizeLine(std::size_t size, std::array<char, 20>& text) {
  char* end = std::to_chars(text.data(), text.data() + text.size() - 2, size, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  return std::string_view(text.data(), end - text.data());
}

// The header being composed. Shared by every connection of this thread:
// callers copy the header out before they can suspend.
std::string& headerText() {
  thread_local std::string out;
  return out;
}

void appendLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}
}  // namespace

void prepareResponseThread() { headerText(); }

// ResponseHeaders ------------------------------------------------------------

void ResponseHeaders::set(std::string_view name, std::string_view value) {
  std::string key = canonicalName(name);
  remove(key);
  fields_.emplace_back(std::move(key), std::string(value));
}

void ResponseHeaders::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(canonicalName(name), std::string(value));
}

void ResponseHeaders::remove(std::string_view name) {
  std::string key = canonicalName(name);
  std::erase_if(fields_, [&](const auto& field) { return field.first == key; });
}

std::string_view ResponseHeaders::get(std::string_view name) const {
  for (const auto& field : fields_)
    if (field.first == name) return field.second;
  return {};
}

bool ResponseHeaders::has(std::string_view name) const {
  for (const auto& field : fields_)
    if (field.first == name) return true;
  return false;
}

// ResponseWriter -------------------------------------------------------------

ResponseWriter::ResponseWriter(Connection& conn, Request& request)
    : conn_(conn),
      request_(request),
      // A peer that opened with the HTTP/2 preface speaks no HTTP/1.x after it.
      closeMark_(request.head().isPreface),
      headRequest_(request.method() == "HEAD") {}

ResponseWriter::~ResponseWriter() { releaseBlock(buffer_); }

void ResponseWriter::setStatus(int code) {
  if (status_ != 0) return;
  status_ = code;
  fixed_ = header_;
}

void ResponseWriter::requestBodyTooLarge() {
  closeMark_ = true;
  bodyLimitHit_ = true;
  if (!headerWritten_) header_.set("Connection", "close");
}

asio::awaitable<WriteResult> ResponseWriter::write(std::string_view bytes) {
  if (status_ == 0) setStatus(200);
  if (bytes.empty()) co_return WriteResult{0, !conn_.writeFailed()};
  std::string_view rest = bytes;
  // A write that does not fit passes blocks on now: the whole write at once
  // when nothing is buffered, otherwise the topped-up buffer first.
  while (rest.size() > kResponseBufferSize - buffered_) {
    if (conn_.writeFailed()) break;
    if (buffered_ == 0) {
      co_await sendBlock(rest);
      rest = {};
      break;
    }
    std::size_t take = kResponseBufferSize - buffered_;
    std::memcpy(buffer_ + buffered_, rest.data(), take);
    buffered_ += take;
    rest.remove_prefix(take);
    std::string_view block(buffer_, buffered_);
    buffered_ = 0;
    co_await sendBlock(block);
  }
  if (conn_.writeFailed()) co_return WriteResult{bytes.size() - rest.size(), false};
  if (!rest.empty()) {
    if (buffer_ == nullptr) buffer_ = acquireBlock();
    std::memcpy(buffer_ + buffered_, rest.data(), rest.size());
    buffered_ += rest.size();
  }
  co_return WriteResult{bytes.size(), true};
}

asio::awaitable<bool> ResponseWriter::sendBlock(std::string_view block) {
  if (!headerWritten_) co_return co_await writeHeader(block);
  co_return co_await writeBody(block);
}

asio::awaitable<bool> ResponseWriter::writeBody(std::string_view block) {
  if (headRequest_ || block.empty()) co_return !conn_.writeFailed();
  if (!chunking_) co_return co_await conn_.write(block);
  std::array<char, 20> size;
  const std::array<std::string_view, 3> pieces{chunkSizeLine(block.size(), size), block, "\r\n"};
  bool ok = co_await conn_.write(pieces);
  // A chunk cut short leaves the stream unframeable: drop the connection.
  if (!ok) conn_.close();
  co_return ok;
}

void ResponseWriter::decidePersistence(std::string_view firstBlock) {
  const RequestHead& head = request_.head();
  const ResponseHeaders& fields = fixed_;
  // Automatic length: the handler is done, so the first block is the body.
  if (handlerDone_ && !fields.has("Transfer-Encoding") && !fields.has("Content-Length") &&
      (!headRequest_ || !firstBlock.empty()))
    autoLength_ = true;
  lengthDeclared_ = autoLength_ || fields.has("Content-Length");

  if (head.wants10KeepAlive && (headRequest_ || lengthDeclared_)) {
    if (!fields.has("Connection")) autoConnection_ = "keep-alive";
  } else if (!head.version.atLeast11() || head.wantsClose) {
    closeMark_ = true;
  }
  if (fields.get("Connection") == "close") closeMark_ = true;
  // A client that asked to send its body after "100 Continue" and did not
  // finish may still be sending it: its next bytes cannot be told apart from
  // a new request.
  const RequestBody& body = request_.body();
  if (body.hasContinueLayer() && !body.outerSawEnd()) closeMark_ = true;
}

asio::awaitable<void> ResponseWriter::dropUnreadBody() {
  // An unread request body is read and dropped before answering, up to a
  // limit, so that the connection can carry the next request.
  RequestBody& body = request_.body();
  bool discard = false;
  bool tooBig = false;
  if (body.hasContinueLayer()) {
    discard = body.continueSent();
  } else if (body.innerClosed()) {
    if (!body.sawEnd()) closeMark_ = true;
  } else if (body.unreadDeclared() >= static_cast<std::int64_t>(kMaxPostHandlerRead)) {
    tooBig = true;
  } else {
    discard = true;
  }
  if (discard) {
    BodyRead r = co_await body.discard(kMaxPostHandlerRead + 1);
    switch (r.status) {
      case BodyStatus::Ok: tooBig = true; break;
      case BodyStatus::ReadAfterClose: break;
      case BodyStatus::End:
        if (!co_await body.close()) closeMark_ = true;
        break;
      case BodyStatus::Failed: closeMark_ = true; break;
    }
  }
  if (tooBig) {
    closeMark_ = true;
    bodyLimitHit_ = true;
    dropConnection_ = true;
    autoConnection_ = "close";
  }
}

std::string_view ResponseWriter::composeHeader(std::string_view firstBlock) {
  const RequestHead& head = request_.head();
  const ResponseHeaders& fields = fixed_;
  const bool hasTransferEncoding = fields.has("Transfer-Encoding");

  std::string_view contentType;
  if (!fields.has("Content-Type") && !hasTransferEncoding && !firstBlock.empty())
    contentType = sniffContentType(firstBlock);

  std::string_view date;
  if (!fields.has("Date")) date = currentHttpDate();

  std::string_view autoTransferEncoding;
  if (headRequest_ || lengthDeclared_) {
    // The body is empty or of a declared length.
  } else if (head.version.atLeast11()) {
    chunking_ = true;
    autoTransferEncoding = "chunked";
  } else {
    closeMark_ = true;  // the end of the connection ends the body
  }

  if (closeMark_ && !hasToken(fields.get("Connection"), "close")) {
    dropConnection_ = true;
    if (head.version.atLeast11()) autoConnection_ = "close";
  }

  std::string& out = headerText();
  out.clear();
  out.append(head.version.atLeast11() ? "HTTP/1.1 " : "HTTP/1.0 ");
  char code[3];
  std::to_chars(code, code + 3, status_);
  out.append(code, 3);
  out.push_back(' ');
  out.append(reasonPhrase(status_));
  out.append("\r\n");
  if (!fields.empty()) {
    std::vector<const std::pair<std::string, std::string>*> sorted;
    for (const auto& field : fields.fields())
      if (!(dropConnection_ && field.first == "Connection")) sorted.push_back(&field);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* field : sorted) {
      out.append(field->first);
      out.append(": ");
      appendFieldValue(out, field->second);
      out.append("\r\n");
    }
  }
  if (!date.empty()) appendLine(out, "Date", date);
  if (autoLength_) {
    char length[24];
    char* end = std::to_chars(length, length + sizeof length, firstBlock.size()).ptr;
    appendLine(out, "Content-Length", std::string_view(length, end - length));
  }
  if (!contentType.empty()) appendLine(out, "Content-Type", contentType);
  if (!autoConnection_.empty()) appendLine(out, "Connection", autoConnection_);
  if (!autoTransferEncoding.empty()) appendLine(out, "Transfer-Encoding", autoTransferEncoding);
  out.append("\r\n");
  if (chunking_ && !firstBlock.empty()) {
    std::array<char, 20> size;
    out.append(chunkSizeLine(firstBlock.size(), size));
  }
  return out;
}

asio::awaitable<bool> ResponseWriter::writeHeader(std::string_view firstBlock) {
  headerWritten_ = true;
  decidePersistence(firstBlock);
  if (request_.body().declared() && !closeMark_) co_await dropUnreadBody();
  std::string_view header = composeHeader(firstBlock);
  std::string_view block = headRequest_ ? std::string_view() : firstBlock;
  const std::array<std::string_view, 3> pieces{header, block, chunking_ && !block.empty() ? "\r\n" : ""};
  if (conn_.append(pieces)) co_return true;
  // Too big for the output buffer: the header must leave the thread's
  // shared text before this coroutine can suspend.
  std::string owned(header);
  const std::array<std::string_view, 3> ownedPieces{owned, pieces[1], pieces[2]};
  bool ok = co_await conn_.write(ownedPieces);
  if (!ok && chunking_) conn_.close();
  co_return ok;
}

asio::awaitable<void> ResponseWriter::finish() {
  if (status_ == 0) setStatus(200);
  handlerDone_ = true;
  std::string_view block(buffer_, buffered_);
  buffered_ = 0;
  if (!headerWritten_)
    co_await writeHeader(block);
  else if (!block.empty())
    co_await writeBody(block);
  if (chunking_) co_await conn_.write("0\r\n\r\n");
  // With bytes of a next request already read (pipelining), the response
  // waits in the output buffer to leave together with the next ones; the
  // connection sends it before it waits for input or goes idle.
  if (closeMark_ || conn_.buffered().empty()) co_await conn_.flush();
  RequestBody& body = request_.body();
  if (!body.closeWithoutReading()) co_await body.close();
}

bool ResponseWriter::reuseConnection() const {
  return !closeMark_ && !conn_.writeFailed() && !request_.body().abandoned();
}

bool ResponseWriter::closeGracefully() const {
  return bodyLimitHit_ || request_.body().abandoned();
}

}  // namespace http_service
