// Socket reads and writes for one connection, through its read buffer and its
// output buffer.
#include "http_service/shell/connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/steady_timer.hpp>

#include "http_service/shell/stdio.hpp"

namespace http_service {

namespace {
// The output buffer and the pieces queued with it, gathered into one send.
constexpr std::size_t kGathered = 1 + kMaxOutputPieces;

// Moves past `n` sent bytes of buffers[first..count).
void advance(std::array<asio::const_buffer, kGathered>& buffers, std::size_t count, std::size_t& first, std::size_t n) {
  while (first < count && n >= buffers[first].size()) {
    n -= buffers[first].size();
    ++first;
  }
  if (first < count) buffers[first] += n;
}

// A receive raced against a timer: whichever ends first cancels the other,
// and the coroutine goes on once both have ended, so that neither handler
// can outlive the frame it points into.
class TimedReceive : detail::Suspension {
 public:
  struct Result {
    std::error_code ec;
    std::size_t bytes = 0;
    bool timedOut = false;
  };

  TimedReceive(Socket& socket, asio::mutable_buffer dest, std::chrono::steady_clock::duration within)
      : socket_(socket), dest_(dest), timer_(socket.get_executor(), within) {}
  TimedReceive(const TimedReceive&) = delete;
  TimedReceive& operator=(const TimedReceive&) = delete;

  bool await_ready() const noexcept { return false; }
  template <typename Promise>
  bool await_suspend(std::coroutine_handle<Promise> awaiting) noexcept {
    if (!begin(awaiting, [this] { socket_.async_read_some(dest_, Handler(this, kReceive)); })) return false;
    pending_ = kReceive;
    try {
      timer_.async_wait(Handler(this, kTimer));
      pending_ |= kTimer;
    } catch (...) {
      // No memory for the timer: the receive ends now, as if its time was up.
      result_.timedOut = true;
      std::error_code ignored;
      socket_.cancel(ignored);
    }
    return true;
  }
  Result await_resume() {
    rethrowFailure();
    return result_;
  }

 private:
  static constexpr unsigned kReceive = 1, kTimer = 2;

  // Called with the operation's outcome, or dropped uncalled when the loop
  // goes away: once both have ended, the coroutine goes on, or its chain is
  // destroyed with the loop.
  class Handler {
   public:
    Handler(TimedReceive* wait, unsigned which) : wait_(wait), which_(which) {}
    Handler(Handler&& other) noexcept : wait_(std::exchange(other.wait_, nullptr)), which_(other.which_) {}
    Handler& operator=(Handler&&) = delete;
    ~Handler() {
      if (wait_ != nullptr && (wait_->pending_ & which_) != 0) {
        wait_->abandoned_ = true;
        wait_->ended(which_);
      }
    }
    void operator()(const std::error_code& ec, std::size_t bytes = 0) {
      TimedReceive* wait = std::exchange(wait_, nullptr);
      if (which_ == kReceive) {
        wait->result_.ec = ec;
        wait->result_.bytes = bytes;
        // Cut short by the timer: nothing was read in time.
        if (ec == asio::error::operation_aborted && bytes == 0) wait->result_.timedOut = true;
        if ((wait->pending_ & kTimer) != 0) wait->timer_.cancel();
      } else if (!ec && (wait->pending_ & kReceive) != 0) {
        std::error_code ignored;
        wait->socket_.cancel(ignored);
      }
      wait->ended(which_);
    }

   private:
    TimedReceive* wait_;
    unsigned which_;
  };

  void ended(unsigned which) {
    pending_ &= ~which;
    if (pending_ != 0) return;
    if (abandoned_)
      root_.destroy();
    else
      resume_.resume();
  }

  Socket& socket_;
  asio::mutable_buffer dest_;
  asio::steady_timer timer_;
  unsigned pending_ = 0;
  bool abandoned_ = false;
  Result result_;
};
}  // namespace

Connection::Connection(Socket socket, Block block, std::size_t bytes, bool drained)
    : socket_(std::move(socket)),
      read_(std::move(block)),
      readEnd_(bytes),
      probeReads_(drained) {}

Connection::Connection(Connection&& other) noexcept
    : socket_(std::move(other.socket_)),
      read_(std::move(other.read_)),
      readBegin_(std::exchange(other.readBegin_, 0)),
      readEnd_(std::exchange(other.readEnd_, 0)),
      out_(std::move(other.out_)),
      outSize_(std::exchange(other.outSize_, 0)),
      writeFailed_(other.writeFailed_),
      sendBlocked_(other.sendBlocked_),
      readEnded_(other.readEnded_),
      readFailed_(other.readFailed_),
      linesExpected_(other.linesExpected_),
      probeReads_(other.probeReads_) {}

Connection::~Connection() {
  if (socket_.is_open()) close();
}

void Connection::ensureReadBuffer() {
  if (read_) return;
  read_ = Block::pooled();
  readBegin_ = readEnd_ = 0;
}

void Connection::consume(std::size_t n) {
  readBegin_ += n;
  if (readBegin_ == readEnd_) readBegin_ = readEnd_ = 0;
}

std::size_t Connection::dropBuffered() {
  std::size_t n = readEnd_ - readBegin_;
  readBegin_ = readEnd_ = 0;
  return n;
}

void Connection::releaseReadBuffer() {
  if (!read_ || readBegin_ != readEnd_) return;
  read_.reset();
  readBegin_ = readEnd_ = 0;
}

std::size_t Connection::makeRoom(std::size_t limit, bool grow) {
  ensureReadBuffer();
  if (readEnd_ == read_.capacity()) {
    if (readBegin_ > 0) {
      std::memmove(read_.data(), read_.data() + readBegin_, readEnd_ - readBegin_);
      readEnd_ -= readBegin_;
      readBegin_ = 0;
    } else if (grow) {
      Block grown = Block::ofSize(read_.capacity() * 2);
      std::memcpy(grown.data(), read_.data(), readEnd_);
      read_ = std::move(grown);
    }
  }
  std::size_t room = read_.capacity() - readEnd_;
  if (room > kReadBufferSize) room = kReadBufferSize;
  if (room > limit) room = limit;
  // No room and nothing to give up: the reader's rules make this
  // impossible, but a reader that asked again would spin. The read fails
  // instead.
  if (room == 0) readEnded_ = readFailed_ = true;
  return room;
}

Task<ReadOutcome> Connection::fill(std::size_t limit, bool grow, std::chrono::steady_clock::duration within) {
  std::size_t room = makeRoom(limit, grow);
  if (room == 0) co_return ReadOutcome{0, false, true};
  ReadOutcome outcome = co_await receive(read_.data() + readEnd_, room, within);
  readEnd_ += outcome.bytes;
  co_return outcome;
}

Task<ReadOutcome> Connection::receive(char* dest, std::size_t size, std::chrono::steady_clock::duration within) {
  ReadOutcome outcome;
  if (probeReads_ && tryReceive(dest, size, outcome)) co_return outcome;
  // Responses held back must not wait for a peer that may be waiting for them.
  if (outSize_ > 0) co_await flush();
  if (within == kUnbounded) {
    auto [ec, n] = co_await untilDone<std::error_code, std::size_t>(
        [&](auto handler) { socket_.async_read_some(asio::buffer(dest, size), std::move(handler)); });
    co_return recordRead(ec, n);
  }
  TimedReceive::Result result = co_await TimedReceive(socket_, asio::buffer(dest, size), within);
  if (result.timedOut) {
    outcome.timedOut = true;
    co_return outcome;
  }
  co_return recordRead(result.ec, result.bytes);
}

bool Connection::receivePending() { return probeReads_ && receiveWaiting(); }

bool Connection::receiveWaiting() {
  ensureReadBuffer();
  ReadOutcome outcome;
  if (!tryReceive(read_.data() + readEnd_, read_.capacity() - readEnd_, outcome)) {
    releaseReadBuffer();
    return false;
  }
  readEnd_ += outcome.bytes;
  return true;
}

// One receive tried at once. False when the socket has nothing yet; from then
// on the reactor reports whatever comes, so reads go back to waiting on it.
bool Connection::tryReceive(char* dest, std::size_t size, ReadOutcome& outcome) {
  ssize_t n;
  do {
    n = ::recv(socket_.native_handle(), dest, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    probeReads_ = false;
    return false;
  }
  std::error_code ec;
  if (n == 0)
    ec = asio::error::eof;
  else if (n < 0)
    ec = std::error_code(errno, std::system_category());
  outcome = recordRead(ec, n > 0 ? static_cast<std::size_t>(n) : 0);
  return true;
}

ReadOutcome Connection::recordRead(const std::error_code& ec, std::size_t n) {
  ReadOutcome outcome;
  outcome.bytes = n;
  if (ec == asio::error::eof)
    outcome.eof = true;
  else if (ec)
    outcome.failed = true;
  if (ec) readEnded_ = true;
  if (outcome.failed) readFailed_ = true;
  return outcome;
}

Block Connection::detachReadBlock() {
  // Bytes after a head come from the read that completed it, so they
  // usually fit a pool block; more (a grown head buffer that held several
  // requests) get a buffer of their own size.
  Block rest = readBegin_ < readEnd_ ? Block::copyOf(buffered()) : Block();
  std::size_t keep = readEnd_ - readBegin_;
  Block held = std::exchange(read_, std::move(rest));
  readBegin_ = 0;
  readEnd_ = keep;
  return held;
}

bool Connection::append(OutputPieces pieces) {
  if (writeFailed_) return false;
  std::size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  if (outSize_ + total > kOutputBufferSize) return false;
  if (total == 0) return true;
  if (!out_) {
    out_ = Block::pooled();
    outSize_ = 0;
  }
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    std::memcpy(out_.data() + outSize_, piece.data(), piece.size());
    outSize_ += piece.size();
  }
  return true;
}

void Connection::releaseOutput() {
  out_.reset();
  outSize_ = 0;
  sendBlocked_ = false;
}

std::size_t Connection::sendAtOnce(OutputPieces pieces) {
  std::array<iovec, kGathered> vectors{};
  std::size_t count = 0;
  if (outSize_ > 0) vectors[count++] = iovec{out_.data(), outSize_};
  for (std::string_view piece : pieces)
    if (!piece.empty()) vectors[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
  // Lines logged for these responses go out first; while they cannot, the
  // responses wait.
  if (linesDue()) return 0;
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = count;
  ssize_t sent;
  do {
    sent = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) writeFailed_ = true;
    return 0;
  }
  // The peer took bytes, so no reset was waiting unseen.
  probeReads_ = false;
  return static_cast<std::size_t>(sent);
}

Task<bool> Connection::sendGathered(OutputPieces pieces) {
  std::array<asio::const_buffer, kGathered> buffers{};
  std::size_t count = 0;
  if (outSize_ > 0) buffers[count++] = asio::buffer(out_.data(), outSize_);
  for (std::string_view piece : pieces)
    if (!piece.empty()) buffers[count++] = asio::buffer(piece.data(), piece.size());
  // Tried at once: the usual response leaves in this one call, without a
  // round through the event loop.
  std::size_t sent = sendAtOnce(pieces);
  if (writeFailed_) {
    outSize_ = 0;
    co_return false;
  }
  std::size_t first = 0;
  advance(buffers, count, first, sent);
  // The rest waits for room; a send cut short continues from where it stopped.
  while (first < count) {
    auto [ec, n] = co_await untilDone<std::error_code, std::size_t>([&](auto handler) {
      socket_.async_write_some(std::span<const asio::const_buffer>(buffers.data() + first, count - first),
                               std::move(handler));
    });
    if (ec) {
      writeFailed_ = true;
      break;
    }
    advance(buffers, count, first, n);
  }
  // Until here the bytes count as unsent: a connection closed while they
  // leave (its loop going away, say) is reset, not ended in order.
  outSize_ = 0;
  co_return !writeFailed_;
}

void Connection::keepUnsent(std::size_t outSkip, OutputPieces pieces, std::size_t skip) {
  sendBlocked_ = true;
  std::size_t rest = outSize_ - outSkip;
  for (std::string_view piece : pieces) rest += piece.size();
  rest -= skip;
  if (!out_ || rest > out_.capacity()) {
    Block grown = Block::ofSize(rest);
    if (outSize_ > outSkip) std::memcpy(grown.data(), out_.data() + outSkip, outSize_ - outSkip);
    outSize_ -= outSkip;
    out_ = std::move(grown);
  } else if (outSkip > 0) {
    std::memmove(out_.data(), out_.data() + outSkip, outSize_ - outSkip);
    outSize_ -= outSkip;
  }
  for (std::string_view piece : pieces) {
    std::size_t from = std::min(skip, piece.size());
    skip -= from;
    // An empty piece may have no data at all: nothing to copy.
    if (piece.size() == from) continue;
    std::memcpy(out_.data() + outSize_, piece.data() + from, piece.size() - from);
    outSize_ += piece.size() - from;
  }
}

bool Connection::queue(OutputPieces pieces) {
  if (append(pieces)) return true;
  if (writeFailed_) return false;
  std::size_t sent = sendAtOnce(pieces);
  if (writeFailed_) {
    outSize_ = 0;
    return false;
  }
  std::size_t fromOut = std::min(sent, outSize_);
  try {
    keepUnsent(fromOut, pieces, sent - fromOut);
  } catch (const std::bad_alloc&) {
    // No memory to keep the rest: the response is cut where the socket
    // stopped taking it, which the peer must see as a failed connection.
    writeFailed_ = true;
    releaseOutput();
    return false;
  }
  return true;
}

bool Connection::trySend() {
  if (writeFailed_) return false;
  if (outSize_ > 0) {
    std::size_t sent = sendAtOnce({});
    if (writeFailed_) outSize_ = 0;
    if (sent < outSize_) {
      keepUnsent(sent, {}, 0);
      return !writeFailed_;
    }
  }
  releaseOutput();
  return !writeFailed_;
}

LinesDue Connection::linesDue() {
  LinesDue due = flushHeldLines();
  if (!linesExpected_) return {};
  if (!due) linesExpected_ = false;
  return due;
}

Task<bool> Connection::flush() {
  if (writeFailed_) co_return false;
  while (LinesDue due = linesDue()) co_await due.stream->awaitOut(due.ticket, socket_.get_executor());
  bool ok = outSize_ == 0 || co_await sendGathered({});
  releaseOutput();
  co_return ok;
}

void Connection::shutdownSend() {
  std::error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
}

void Connection::close() {
  // After a failed send, or with output unsent, the peer may hold part of a
  // response. Where the end of the connection ends the body, an orderly
  // close would make that part look complete: reset the connection instead,
  // so the peer sees an error.
  if ((writeFailed_ || outSize_ > 0) && socket_.is_open()) {
    linger abort{1, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace http_service
