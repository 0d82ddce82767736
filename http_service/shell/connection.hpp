// One accepted connection: its socket, with what its loop last reported of
// it, and, while it has a request on hand, its read and output buffers.
// Buffers are taken only while bytes are on hand, so an idle connection holds
// no buffer memory. Nothing here waits: a read or a send that the socket
// cannot take now says so, and the connection's turn waits for its loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http_service/core/buffer.hpp"
#include "http_service/core/output_queue.hpp"

namespace http_service {

/// The read buffer's usual size: reads take at most this many bytes.
inline constexpr std::size_t kReadBufferSize = kBlockSize;
/// The output buffer's size: output that fits is copied there and leaves
/// with the next send; larger pieces are sent from where they lie.
inline constexpr std::size_t kOutputBufferSize = kBlockSize;

/// A connection's socket and what its loop last reported of it. The loop
/// watches the socket edge-triggered: `readable` and `writable` say what the
/// last event showed, until a receive or a send finds otherwise.
struct SocketState {
  int fd = -1;
  bool readable = false;   // bytes, the end of the stream or a failure may be waiting
  bool writable = true;    // the socket may take bytes
  bool peerClosed = false; // the peer ended its sending side (or more)
  bool failed = false;     // the socket reported an error or a hang-up
  bool lastWasPost = false;  // the last request was a POST: the next head may follow a stray CRLF

  /// Records what the loop reported (epoll's events).
  void record(std::uint32_t events);
};

struct ReadOutcome {
  std::size_t bytes = 0;
  bool eof = false;         // the peer closed its sending side
  bool failed = false;      // the read failed (reset, ...)
  bool wouldBlock = false;  // nothing yet: wait for the socket
  bool noMemory = false;    // the read buffer could not grow (see fill()): nothing was read
};

class Connection {
 public:
  /// Serves `socket` while it has a request on hand; the socket stays open
  /// when the connection goes (idle) until close().
  explicit Connection(SocketState& socket) : socket_(&socket) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  SocketState& socket() { return *socket_; }
  bool closed() const { return socket_->fd < 0; }

  // Reading --------------------------------------------------------------

  /// Bytes received and not yet consumed.
  std::string_view buffered() const { return {read_.data() + readBegin_, readEnd_ - readBegin_}; }
  char* bufferedData() { return read_.data() + readBegin_; }
  void consume(std::size_t n);
  /// Drops every byte received and not yet consumed; returns how many.
  std::size_t dropBuffered();
  /// Receives once into the read buffer, at most `limit` bytes and at most
  /// what fits. Moves unconsumed bytes to the front first when there is no
  /// room at the end. With `grow`, a full buffer is enlarged instead, up to
  /// `limit` bytes beyond what it holds (request heads), with memory that
  /// the thread's account may refuse (noMemory); `leader` asks for a
  /// request that may grow past the budget's share. Throws std::bad_alloc.
  ReadOutcome fill(std::size_t limit = SIZE_MAX, bool grow = false, bool leader = false);
  /// Receives once from the socket straight into `dest` (the read buffer must be empty).
  ReadOutcome readDirect(char* dest, std::size_t size) { return receive(dest, size); }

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
  /// Whether a receive may find something now.
  bool mayReceive() const { return socket_->readable && !readEnded_; }
  /// One receive into the read buffer, whatever the loop last reported:
  /// true when it brought bytes or met the end of the stream (or a failure).
  bool receiveWaiting();

  // Writing --------------------------------------------------------------

  /// Adds `bytes` to the output without sending them. Bytes that fit the
  /// output buffer are copied there; a larger piece that `stays` where it
  /// lies until the output has left (see holdsStaying()) is sent from there,
  /// and otherwise copied too. Nothing once any write has failed.
  /// Throws std::bad_alloc.
  void queue(std::string_view bytes, bool stays = false);
  /// Sends what the output holds as far as the socket takes it now;
  /// writeFailed() tells whether a write failed, outputPending() whether
  /// bytes are left.
  void send();
  bool outputPending() const { return !output_.empty(); }
  /// Output is left that is sent from memory the response keeps.
  bool holdsStaying() const { return output_.holdsStaying(); }
  /// Bytes of output copied into the output buffer and not yet sent away.
  std::size_t outputCopied() const { return outSize_; }
  /// Memory its buffers hold beyond a pool block each: what a request made
  /// them grow by.
  std::size_t grownBy() const;
  bool writeFailed() const { return writeFailed_; }

  // Closing --------------------------------------------------------------

  /// Half-closes the sending direction.
  void shutdownSend();
  /// Closes the socket. Where output is still unsent or a write failed, the
  /// peer holds part of a response at most: the connection is reset instead
  /// of ended in order, so that the cut can never pass for the end of a
  /// response that the close of the connection ends.
  void close();

 private:
  ReadOutcome receive(char* dest, std::size_t size);
  // Room at the end of the read buffer for one read of at most `limit`
  // bytes (see fill()); 0, with the read marked failed, when there is none,
  // and nothing when growing was refused.
  std::optional<std::size_t> makeRoom(std::size_t limit, bool grow, bool leader);
  void copyOut(std::string_view bytes);
  void releaseOutput();

  SocketState* socket_;
  Block read_;
  std::size_t readBegin_ = 0;
  std::size_t readEnd_ = 0;
  Block out_;  // a pool block, or larger when more waits than fits one
  std::size_t outSize_ = 0;
  OutputQueue output_;  // what is left to send: bytes in out_, and pieces that stay where they lie
  bool writeFailed_ = false;
  bool readEnded_ = false;
  bool readFailed_ = false;
};

}  // namespace http_service
