// RawClient: a small blocking TCP client for integration tests that sends exact bytes and reads
// exact response bytes, every read bounded by a deadline. Plain POSIX sockets and poll.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace test_support {

using namespace std::chrono_literals;

/// What one read call saw. `bytes` is everything that call returns; the flags say how it ended.
struct ReadResult {
  std::string bytes;      // everything received by this call
  bool eof = false;       // the peer closed its sending side (read returned 0)
  bool reset = false;     // the connection was reset (ECONNRESET) or another error
  bool timedOut = false;  // the deadline passed first
};

/// One client connection. Bytes received beyond what a call returns stay buffered for the next
/// call. End of stream and errors are remembered: once seen, later reads return at once.
class RawClient {
 public:
  /// Connects to host ("127.0.0.1", "::1", "[::1]", "localhost") and port within `timeout`;
  /// throws std::runtime_error on failure. The socket is non-blocking, with no-delay set.
  RawClient(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout = 5s);
  ~RawClient();
  RawClient(RawClient&& other) noexcept;
  RawClient& operator=(RawClient&& other) noexcept;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  /// Writes all of `bytes`; false on error, or when the peer accepts nothing for the constructor's
  /// timeout (a server that neither reads nor closes must not hang a test).
  bool send(std::string_view bytes);
  /// Half-close: ends the sending direction, reading stays possible.
  void shutdownWrite();
  void close();
  /// Sets SO_RCVBUF, for tests that need the server's writes to block on a full socket.
  void setReceiveBuffer(int bytes);

  /// Reads exactly one HTTP/1.x response: the head up to the empty line, then the body as the
  /// head frames it (Content-Length, chunked through the last chunk and trailers, none for HEAD
  /// or a 1xx/204/304 status, otherwise until end of stream). An interim 1xx is returned alone.
  /// On a head or framing it cannot parse, it returns everything up to end of stream or deadline.
  ReadResult readResponse(std::chrono::milliseconds timeout = 5s, bool headRequest = false);
  /// Returns the next `n` bytes, or fewer when the stream ends, fails or times out first.
  ReadResult readExactly(std::size_t n, std::chrono::milliseconds timeout = 5s);
  /// Returns everything until end of stream or reset.
  ReadResult readUntilEof(std::chrono::milliseconds timeout = 5s);
  /// Waits until the peer closes (EOF or reset) and returns what arrived before; timedOut if it
  /// stays open.
  ReadResult waitClosed(std::chrono::milliseconds timeout = 5s);
  /// Returns whatever arrives within `window`; timedOut is set when the window ran out without
  /// the peer closing.
  ReadResult readFor(std::chrono::milliseconds window);

  int fd() const { return fd_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Progress { Data, Eof, Reset, TimedOut };

  // Waits until `deadline` for more bytes and appends them to buffer_.
  Progress receiveMore(Clock::time_point deadline);
  // Hands out the first `n` buffered bytes.
  std::string take(std::size_t n);
  // Reads until the peer closes or the deadline passes and returns everything buffered.
  ReadResult readToClose(Clock::time_point deadline);

  int fd_ = -1;
  std::chrono::milliseconds ioTimeout_;
  std::string buffer_;
  bool eof_ = false;
  bool reset_ = false;
};

/// Sends `request`, reads one response (readResponse) and returns its bytes; for quick rows.
std::string roundTrip(const std::string& host, std::uint16_t port, std::string_view request,
                      bool headRequest = false);

/// Replaces the value of every "Date: " line of the first header block (before the first empty
/// line) with "DATE" when it is a well-formed IMF-fixdate whose weekday matches its date, and
/// with "BAD-DATE" otherwise, so that a malformed date makes comparisons fail.
std::string maskDate(std::string response);

}  // namespace test_support
