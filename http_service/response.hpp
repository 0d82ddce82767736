// Response framing: the response writer handlers write through, the header
// it produces, the framing of the body, and what happens to the connection
// once the response is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "http_service/request.hpp"

namespace http_service {

class Connection;

/// The size of the buffer that holds a handler's body bytes until they must
/// go out; a body that fits goes out with a declared length.
inline constexpr std::size_t kResponseBufferSize = 2048;

/// Makes the calling thread's state for composing headers, so that its first
/// response does not have to (see the loop threads in server.cpp).
void prepareResponseThread();

/// Header fields a handler sets: canonical names, values in the order added.
class ResponseHeaders {
 public:
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  /// The first value of `name`, or an empty view.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  bool empty() const { return fields_.empty(); }
  /// Fields in the order added; names are canonical.
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct WriteResult {
  std::size_t count = 0;
  bool ok = true;
};

class ResponseWriter {
 public:
  ResponseWriter(Connection& conn, Request& request);
  ~ResponseWriter();
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  /// The handler's header fields; changes after the status is fixed have no effect.
  ResponseHeaders& header() { return header_; }
  /// Fixes the status. Only the first call counts.
  void setStatus(int code);
  /// Appends body bytes; the first write fixes the status at 200 if unset.
  asio::awaitable<WriteResult> write(std::string_view bytes);

  /// Marks the request body as too large to read: the connection closes after
  /// this response, gracefully, and "Connection: close" is announced.
  void requestBodyTooLarge();

  /// Ends the response once the handler has returned: the header if it has
  /// not gone out, the end of the framing, a flush, and the close of the
  /// request body.
  asio::awaitable<void> finish();
  /// After finish(): whether the connection may carry another request.
  bool reuseConnection() const;
  /// After finish(): whether closing must be graceful (half-close, wait, close).
  bool closeGracefully() const;

 private:
  asio::awaitable<bool> sendBlock(std::string_view block);
  /// Produces the header for the first block and writes both.
  asio::awaitable<bool> writeHeader(std::string_view firstBlock);
  asio::awaitable<bool> writeBody(std::string_view block);
  // The steps of header production: the declared length and persistence,
  // then the unread request body, then the header text itself.
  void decidePersistence(std::string_view firstBlock);
  asio::awaitable<void> dropUnreadBody();
  std::string_view composeHeader(std::string_view firstBlock);

  Connection& conn_;
  Request& request_;
  ResponseHeaders header_;
  ResponseHeaders fixed_;        // the handler's fields as they stood when the status was fixed
  int status_ = 0;
  char* buffer_ = nullptr;       // the response buffer, taken on the first buffered write
  std::size_t buffered_ = 0;
  bool handlerDone_ = false;
  bool headerWritten_ = false;
  bool chunking_ = false;
  bool closeMark_ = false;
  bool bodyLimitHit_ = false;
  bool headRequest_ = false;
  bool autoLength_ = false;        // "Content-Length" goes out automatically
  bool lengthDeclared_ = false;
  bool dropConnection_ = false;    // the handler's "Connection" field is not sent
  std::string_view autoConnection_;
};

}  // namespace http_service
