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

void appendLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}
}  // namespace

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
  written_ += bytes.size();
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
  char* end = std::to_chars(size.data(), size.data() + size.size() - 2, block.size(), 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  const std::array<std::string_view, 3> pieces{std::string_view(size.data(), end - size.data()), block, "\r\n"};
  bool ok = co_await conn_.write(pieces);
  // A chunk cut short leaves the stream unframeable: drop the connection.
  if (!ok) conn_.close();
  co_return ok;
}

asio::awaitable<bool> ResponseWriter::writeHeader(std::string_view firstBlock) {
  headerWritten_ = true;
  const RequestHead& head = request_.head();
  RequestBody& body = request_.body();
  const ResponseHeaders& fields = fixed_;
  const bool hasContentLength = fields.has("Content-Length");
  const bool hasTransferEncoding = fields.has("Transfer-Encoding");

  // Automatic length: the handler is done, so the first block is the body.
  std::array<char, 24> lengthText;
  std::string_view autoLength;
  if (handlerDone_ && !hasTransferEncoding && !hasContentLength && (!headRequest_ || !firstBlock.empty())) {
    char* end = std::to_chars(lengthText.data(), lengthText.data() + lengthText.size(), firstBlock.size()).ptr;
    autoLength = std::string_view(lengthText.data(), end - lengthText.data());
  }
  const bool lengthDeclared = hasContentLength || !autoLength.empty();

  // Persistence.
  std::string_view autoConnection;
  bool dropConnection = false;
  if (head.wants10KeepAlive && (headRequest_ || lengthDeclared)) {
    if (!fields.has("Connection")) autoConnection = "keep-alive";
  } else if (!head.version.atLeast11() || head.wantsClose) {
    closeMark_ = true;
  }
  if (fields.get("Connection") == "close") closeMark_ = true;
  // A client that asked to send its body after "100 Continue" and did not
  // finish may still be sending it: its next bytes cannot be told apart from
  // a new request.
  if (body.hasContinueLayer() && !body.outerSawEnd()) closeMark_ = true;

  // An unread request body is read and dropped before answering, up to a
  // limit, so that the connection can carry the next request.
  if (body.declared() && !closeMark_) {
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
      dropConnection = true;
      autoConnection = "close";
    }
  }

  std::string_view contentType;
  if (!fields.has("Content-Type") && !hasTransferEncoding && !firstBlock.empty())
    contentType = sniffContentType(firstBlock);

  std::string_view date;
  if (!fields.has("Date")) date = currentHttpDate();

  std::string_view autoTransferEncoding;
  if (headRequest_ || lengthDeclared) {
    // The body is empty or of a declared length.
  } else if (head.version.atLeast11()) {
    chunking_ = true;
    autoTransferEncoding = "chunked";
  } else {
    closeMark_ = true;  // the end of the connection ends the body
  }

  if (closeMark_ && !hasToken(fields.get("Connection"), "close")) {
    dropConnection = true;
    if (head.version.atLeast11()) autoConnection = "close";
  }

  thread_local std::string out;
  out.clear();
  out.append(head.version.atLeast11() ? "HTTP/1.1 " : "HTTP/1.0 ");
  std::array<char, 3> code;
  std::to_chars(code.data(), code.data() + 3, status_);
  out.append(code.data(), 3);
  out.push_back(' ');
  out.append(reasonPhrase(status_));
  out.append("\r\n");
  if (!fields.empty()) {
    std::vector<const std::pair<std::string, std::string>*> sorted;
    for (const auto& field : fields.fields())
      if (!(dropConnection && field.first == "Connection")) sorted.push_back(&field);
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
  if (!autoLength.empty()) appendLine(out, "Content-Length", autoLength);
  if (!contentType.empty()) appendLine(out, "Content-Type", contentType);
  if (!autoConnection.empty()) appendLine(out, "Connection", autoConnection);
  if (!autoTransferEncoding.empty()) appendLine(out, "Transfer-Encoding", autoTransferEncoding);
  out.append("\r\n");

  // `out` is shared by every connection of this thread: it must be copied
  // before this coroutine can suspend, which only a write that does not fit
  // the output buffer does.
  std::string_view block = headRequest_ ? std::string_view() : firstBlock;
  std::array<char, 20> size;
  std::string_view sizeLine;
  if (chunking_ && !block.empty()) {
    char* end = std::to_chars(size.data(), size.data() + size.size() - 2, block.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    sizeLine = std::string_view(size.data(), end - size.data());
  }
  std::string owned;
  std::string_view header = out;
  if (header.size() + sizeLine.size() + block.size() + 2 > kOutputBufferSize) {
    owned = out;
    header = owned;
  }
  if (block.empty()) co_return co_await conn_.write(header);
  if (!chunking_) {
    const std::array<std::string_view, 2> pieces{header, block};
    co_return co_await conn_.write(pieces);
  }
  const std::array<std::string_view, 4> pieces{header, sizeLine, block, "\r\n"};
  bool ok = co_await conn_.write(pieces);
  if (!ok) conn_.close();
  co_return ok;
}

asio::awaitable<void> ResponseWriter::finish() {
  if (status_ == 0) setStatus(200);
  handlerDone_ = true;
  if (buffered_ > 0) {
    std::string_view block(buffer_, buffered_);
    buffered_ = 0;
    co_await sendBlock(block);
  }
  if (!headerWritten_) co_await writeHeader({});
  if (chunking_) co_await conn_.write("0\r\n\r\n");
  co_await conn_.flush();
  co_await request_.body().close();
}

bool ResponseWriter::reuseConnection() const {
  return !closeMark_ && !conn_.writeFailed() && !request_.body().abandoned();
}

bool ResponseWriter::closeGracefully() const {
  return bodyLimitHit_ || request_.body().abandoned();
}

}  // namespace http_service
