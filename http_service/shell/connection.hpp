// One accepted connection: its socket, its read buffer and its output buffer.
// Buffers are taken only while bytes are on hand, so an idle connection holds
// no buffer memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/ip/tcp.hpp>

#include "http_service/core/buffer.hpp"
#include "http_service/shell/socket.hpp"
#include "http_service/shell/stdio.hpp"
#include "http_service/shell/task.hpp"

namespace http_service {

/// The read buffer's usual size: reads take at most this many bytes.
inline constexpr std::size_t kReadBufferSize = kBlockSize;
/// The output buffer's size: it decides how bytes are split into writes.
inline constexpr std::size_t kOutputBufferSize = kBlockSize;

/// Up to kMaxOutputPieces pieces of output handed over in one call: the
/// bound is part of the type, so a send gathers them, after the output
/// buffer, into a fixed array.
inline constexpr std::size_t kMaxOutputPieces = 4;
class OutputPieces {
 public:
  OutputPieces() = default;
  OutputPieces(const std::string_view& piece) : pieces_(&piece, 1) {}
  template <std::size_t N>
    requires(N <= kMaxOutputPieces)
  OutputPieces(const std::string_view (&pieces)[N]) : pieces_(pieces) {}

  auto begin() const { return pieces_.begin(); }
  auto end() const { return pieces_.end(); }
  bool empty() const { return pieces_.empty(); }

 private:
  std::span<const std::string_view> pieces_;
};

struct ReadOutcome {
  std::size_t bytes = 0;
  bool eof = false;       // the peer closed its sending side
  bool failed = false;    // the read failed (reset, ...)
  bool timedOut = false;  // nothing came within the time a read was given
};

class Connection {
 public:
  /// No time limit on a read.
  static constexpr std::chrono::steady_clock::duration kUnbounded = std::chrono::steady_clock::duration::max();

  /// Starts with `bytes` bytes already received into `block`, which the
  /// connection takes over. `drained` tells that the receive left
  /// nothing in the socket as far as it could see.
  Connection(Socket socket, Block block, std::size_t bytes, bool drained);
  ~Connection();
  /// A connection moves with its buffers, e.g. into the coroutine that
  /// takes over when a request must wait.
  Connection(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Socket& socket() { return socket_; }

  // Reading --------------------------------------------------------------

  /// Bytes received and not yet consumed.
  std::string_view buffered() const { return {read_.data() + readBegin_, readEnd_ - readBegin_}; }
  char* bufferedData() { return read_.data() + readBegin_; }
  void consume(std::size_t n);
  /// Drops every byte received and not yet consumed; returns how many.
  std::size_t dropBuffered();
  /// Reads once into the read buffer, at most `limit` bytes and at most what
  /// fits. Moves unconsumed bytes to the front first when there is no room at
  /// the end. With `grow`, a full buffer is enlarged instead (request heads).
  /// A read given a time (`within`) gives up after it with nothing read
  /// (timedOut).
  Task<ReadOutcome> fill(std::size_t limit = SIZE_MAX, bool grow = false,
                                    std::chrono::steady_clock::duration within = kUnbounded);
  /// fill() that gives up after `limit`.
  Task<ReadOutcome> fillWithin(std::chrono::steady_clock::duration limit) {
    return fill(SIZE_MAX, false, limit);
  }

  /// Reads once from the socket straight into `dest` (the read buffer must be empty).
  Task<ReadOutcome> readDirect(char* dest, std::size_t size) { return receive(dest, size); }

  /// Hands the read buffer over, with the request head (and any body bytes)
  /// that must stay in place while the request is served, and keeps its
  /// unconsumed bytes in a fresh buffer, so that reading on cannot move them.
  /// Throws std::bad_alloc, leaving the read buffer where it was.
  Block detachReadBlock();

  /// Gives the read buffer back when it holds nothing.
  void releaseReadBuffer();
  /// True once a read has met the end of the stream or failed: no more bytes
  /// will come.
  bool readEnded() const { return readEnded_; }
  /// True once a read has failed (a reset, ...), not just met the end.
  bool readFailed() const { return readFailed_; }
  /// Before an idle wait: when the last receive may have hidden a reset,
  /// tries one receive now. True when it brought bytes or met the end of the
  /// stream (or a failure); false when the socket has nothing.
  bool receivePending();
  /// One receive that does not wait: true when it brought bytes or met the
  /// end of the stream (or a failure), false when the socket has nothing.
  bool receiveWaiting();

  // Writing --------------------------------------------------------------

  /// Adds the pieces to the output without waiting: they stay in the
  /// output buffer when they fit (the common small response); otherwise the buffer and the pieces are sent at
  /// once as far as the socket takes them (and the lines they wait for are
  /// out), and the rest stays in the output buffer, which grows for it, until
  /// flush() or trySend() sends it. Returns false once any write has failed.
  bool queue(OutputPieces pieces);
  /// Sends whatever the output buffer holds, after the lines it waits for.
  Task<bool> flush();
  /// Sends what the output buffer holds as far as the socket takes it now.
  /// Returns false once any write has failed; outputPending() tells whether
  /// bytes are left for flush().
  bool trySend();
  bool outputPending() const { return outSize_ > 0; }
  /// True while bytes the socket would not take, or that wait for their
  /// lines, are in the output buffer.
  bool sendBlocked() const { return sendBlocked_; }
  /// The output from now on must not leave before the log lines held on
  /// this thread so far are out (the response that logged them is queued next).
  void expectLines() { linesExpected_ = true; }
  bool linesExpected() const { return linesExpected_; }
  bool writeFailed() const { return writeFailed_; }

  // Closing --------------------------------------------------------------

  /// Half-closes the sending direction.
  void shutdownSend();
  /// Closes the socket. Where output is still unsent or a write failed, the
  /// peer holds part of a response at most: the connection is reset instead
  /// of ended in order, so that the cut can never pass for the end of a
  /// response that the close of the connection ends. The destructor closes
  /// the same way.
  void close();

 private:
  // Copies the pieces into the output buffer when they fit; false (copying
  // nothing) when they do not fit or a write has failed.
  bool append(OutputPieces pieces);
  void ensureReadBuffer();
  // Room at the end of the read buffer for one read of at most `limit`
  // bytes (see fill()); 0, with the read marked failed, when there is none.
  std::size_t makeRoom(std::size_t limit, bool grow);
  bool tryReceive(char* dest, std::size_t size, ReadOutcome& outcome);
  Task<ReadOutcome> receive(char* dest, std::size_t size,
                                       std::chrono::steady_clock::duration within = kUnbounded);
  ReadOutcome recordRead(const std::error_code& ec, std::size_t n);
  Task<bool> sendGathered(OutputPieces pieces);
  // The lines a send must wait for, if any are not out yet.
  LinesDue linesDue();
  // One send of the output buffer and `pieces` that does not wait: returns
  // the bytes the socket took (0 when it is full); a failure sets writeFailed_.
  std::size_t sendAtOnce(OutputPieces pieces);
  // Keeps `pieces` from byte `skip` on at the front of the output buffer,
  // after its own bytes from `outSkip` on.
  void keepUnsent(std::size_t outSkip, OutputPieces pieces, std::size_t skip);
  void releaseOutput();

  Socket socket_;
  Block read_;
  std::size_t readBegin_ = 0;
  std::size_t readEnd_ = 0;
  Block out_;  // a pool block, or more while bytes wait for room
  std::size_t outSize_ = 0;
  bool writeFailed_ = false;
  bool sendBlocked_ = false;
  bool readEnded_ = false;
  bool readFailed_ = false;
  bool linesExpected_ = false;
  // Set while a receive that drained the socket may have hidden a reset that
  // came with its bytes: the reactor will not report the socket again, so
  // reads try the socket at once until a send has gone through (a reset
  // socket fails it) or a receive has found the socket empty.
  bool probeReads_ = false;
};

}  // namespace http_service
