// The response writer handlers write through: it holds the handler's body
// bytes until they must go out, has the response decided (response_decision)
// when the header is due, frames the body as decided, and ends the response.
//
// Every operation has a form that may wait (for room in the socket, or for
// an unread request body) and a form that never waits. The second serves a
// request whose body is already all in the read buffer: bytes the socket
// does not take at once stay queued in the connection's output.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "http_service/shell/request.hpp"
#include "http_service/core/response_decision.hpp"
#include "http_service/core/response_headers.hpp"

namespace http_service {

class Connection;

/// The size of the buffer that holds a handler's body bytes until they must
/// go out; a body that fits goes out with a declared length.
inline constexpr std::size_t kResponseBufferSize = 2048;

/// Makes the calling thread's state for composing headers, so that its first
/// response does not have to (see prepareTurnThread).
void prepareResponseThread();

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
  /// write() without waiting, for a request whose body is all buffered.
  WriteResult writeNow(std::string_view bytes);

  /// Marks the request body as too large to read: the connection closes after
  /// this response, gracefully, and "Connection: close" is announced.
  void requestBodyTooLarge();

  /// Ends the response once the handler has returned: the header if it has
  /// not gone out, the end of the framing, a flush, and the close of the
  /// request body.
  asio::awaitable<void> finish();
  /// finish() without waiting, for a request whose body is all buffered.
  void finishNow();
  /// After finish(): what becomes of the connection.
  ConnectionFate fate() const;

 private:
  // The pieces of one block on the wire: the header when it is due, a chunk
  // size line, the bytes, the chunk's CRLF. Views stay valid until the next
  // call on this writer's thread.
  struct Framed {
    std::string_view pieces[4];
    std::span<const std::string_view> span() const { return pieces; }
  };
  ResponseInput decisionInput(std::string_view firstBlock) const;
  // Decides the response for its first block and frames that block.
  Framed frameFirst(const ResponseInput& in, UnreadBody unread);
  Framed frameBody(std::string_view block);
  // The blocks a write passes on, given the bytes left to place.
  std::string_view nextBlock(std::string_view& rest);
  // Keeps the rest of a write, which fits, in the response buffer.
  WriteResult keep(std::string_view bytes, std::string_view rest);
  asio::awaitable<bool> sendBlock(std::string_view block);
  bool sendBlockNow(std::string_view block);
  asio::awaitable<UnreadBody> settleUnreadBody();
  UnreadBody settleUnreadBodyNow();
  void afterSend(bool ok);

  Connection& conn_;
  Request& request_;
  ResponseHeaders header_;
  ResponseHeaders fixed_;  // the handler's fields as they stood when the status was fixed
  int status_ = 0;
  char* buffer_ = nullptr;  // the response buffer, taken on the first buffered write
  std::size_t buffered_ = 0;
  bool handlerDone_ = false;
  bool headerWritten_ = false;
  bool bodyTooLarge_ = false;
  ResponseDecision decision_;
  char sizeLine_[20];  // the current chunk's size line
};

}  // namespace http_service
