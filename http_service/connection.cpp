// Socket reads and writes for one connection, through its read buffer and its
// output buffer.
#include "http_service/connection.hpp"

#include <array>
#include <cassert>
#include <span>
#include <cstdlib>
#include <cstring>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace http_service {

namespace {
// Makes a socket operation return its error code beside the byte count instead of throwing, so the
// callers below can tell end of stream from failure.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// The capacity tells where a buffer came from: one of kBlockSize belongs to the pool, a grown one
// came from malloc. A pointer must therefore travel with its true capacity.
void freeBuffer(char* data, std::size_t capacity) {
  if (capacity == kBlockSize)
    releaseBlock(data);
  else
    std::free(data);
}
}  // namespace

Connection::Connection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

// Output still buffered is dropped here, not sent; flush() has to come first.
Connection::~Connection() {
  if (readData_ != nullptr) freeBuffer(readData_, readCapacity_);
  if (out_ != nullptr) releaseBlock(out_);
}

void Connection::ensureReadBuffer() {
  if (readData_ != nullptr) return;
  readData_ = acquireBlock();
  readCapacity_ = kBlockSize;
  readBegin_ = readEnd_ = 0;
}

// The caller must not pass more than the unread bytes. Emptying the buffer rewinds it, so the next
// fill() has the full capacity without moving anything.
void Connection::consume(std::size_t n) {
  readBegin_ += n;
  if (readBegin_ == readEnd_) readBegin_ = readEnd_ = 0;
}

// Does nothing while unread bytes remain, so they are not lost.
void Connection::releaseReadBuffer() {
  if (readData_ == nullptr || readBegin_ != readEnd_) return;
  freeBuffer(readData_, readCapacity_);
  readData_ = nullptr;
  readCapacity_ = readBegin_ = readEnd_ = 0;
}

// Does one read of at most `limit` bytes. Making room can move the unread bytes, so pointers into
// the buffer must be taken again afterwards.
asio::awaitable<ReadOutcome> Connection::fill(std::size_t limit, bool grow) {
  ensureReadBuffer();
  if (readEnd_ == readCapacity_) {
    if (readBegin_ > 0) {
      std::memmove(readData_, readData_ + readBegin_, readEnd_ - readBegin_);
      readEnd_ -= readBegin_;
      readBegin_ = 0;
    } else if (grow) {
      // Doubles the capacity, for example from 4096 to 8192. The old buffer is freed only after
      // the copy, so a failed allocation leaves the connection's bytes as they were.
      std::size_t capacity = readCapacity_ * 2;
      char* grown = static_cast<char*>(std::malloc(capacity));
      if (grown == nullptr) throw std::bad_alloc();
      std::memcpy(grown, readData_, readEnd_);
      freeBuffer(readData_, readCapacity_);
      readData_ = grown;
      readCapacity_ = capacity;
    }
  }
  std::size_t room = readCapacity_ - readEnd_;
  if (room > kReadBufferSize) room = kReadBufferSize;
  if (room > limit) room = limit;
  ReadOutcome outcome;
  // No room means a limit of zero, or a full buffer that may not grow; no read is started.
  if (room == 0) co_return outcome;
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(readData_ + readEnd_, room), kNoThrow);
  readEnd_ += n;
  outcome.bytes = n;
  if (ec == asio::error::eof)
    outcome.eof = true;
  else if (ec)
    outcome.failed = true;
  co_return outcome;
}

// Bypasses the read buffer, so bytes already buffered must be taken first or the stream gets out
// of order.
asio::awaitable<ReadOutcome> Connection::readDirect(char* dest, std::size_t size) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(dest, size), kNoThrow);
  ReadOutcome outcome;
  outcome.bytes = n;
  if (ec == asio::error::eof)
    outcome.eof = true;
  else if (ec)
    outcome.failed = true;
  co_return outcome;
}

// Hands the buffer to the caller, who returns it through releaseHead() with the same capacity, so
// views into the head stay valid. `keepFrom` counts from the first unread byte: with 700 unread
// and 500 given, the last 200 move to a new block.
char* Connection::detachHead(std::size_t keepFrom, std::size_t& capacity) {
  char* head = readData_;
  capacity = readCapacity_;
  std::size_t keepBegin = readBegin_ + keepFrom;
  std::size_t keep = readEnd_ - keepBegin;
  // Must be cleared first, because ensureReadBuffer() does nothing while a buffer is set.
  readData_ = nullptr;
  readCapacity_ = readBegin_ = readEnd_ = 0;
  if (keep > 0) {
    ensureReadBuffer();
    std::memcpy(readData_, head + keepBegin, keep);
    readEnd_ = keep;
  }
  return head;
}

void Connection::releaseHead(char* block, std::size_t capacity) {
  if (block != nullptr) freeBuffer(block, capacity);
}

asio::awaitable<bool> Connection::write(std::string_view bytes) {
  co_return co_await write(std::span<const std::string_view>(&bytes, 1));
}

// Copies all pieces or none. False means either an earlier failed send or too little room, which
// is why write() checks writeFailed_ again.
bool Connection::append(std::span<const std::string_view> pieces) {
  if (writeFailed_) return false;
  std::size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  if (outSize_ + total > kOutputBufferSize) return false;
  if (total == 0) return true;
  if (out_ == nullptr) {
    out_ = acquireBlock();
    outSize_ = 0;
  }
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    std::memcpy(out_ + outSize_, piece.data(), piece.size());
    outSize_ += piece.size();
  }
  return true;
}

// True may mean the bytes are only buffered; they leave with a later gathered send or flush().
asio::awaitable<bool> Connection::write(std::span<const std::string_view> pieces) {
  assert(pieces.size() <= 4);
  if (append(pieces)) co_return true;
  if (writeFailed_) co_return false;
  co_return co_await sendGathered(pieces);
}

// Buffered output goes first to keep the byte order. The array has five slots: one for that output
// and four for the pieces write() allows.
asio::awaitable<bool> Connection::sendGathered(std::span<const std::string_view> pieces) {
  std::array<asio::const_buffer, 5> buffers{};
  std::size_t count = 0;
  if (outSize_ > 0) buffers[count++] = asio::buffer(out_, outSize_);
  for (std::string_view piece : pieces)
    if (!piece.empty()) buffers[count++] = asio::buffer(piece.data(), piece.size());
  // The first slot already holds the pointer and length, but the bytes still sit in out_, which
  // must stay untouched until the send ends.
  outSize_ = 0;
  // One gathered send per attempt; a send cut short continues from where it
  // stopped.
  std::size_t first = 0;
  while (first < count) {
    auto [ec, n] = co_await socket_.async_write_some(
        std::span<const asio::const_buffer>(buffers.data() + first, count - first), kNoThrow);
    if (ec) {
      // Stays set, so later writes and flushes fail without using the socket.
      writeFailed_ = true;
      break;
    }
    // Steps over the buffers sent in full, then trims the next: after 120 bytes of buffers of 100
    // and 50, the second has 30 left.
    while (first < count && n >= buffers[first].size()) {
      n -= buffers[first].size();
      ++first;
    }
    if (first < count) buffers[first] += n;
  }
  co_return !writeFailed_;
}

// Also gives the output block back to the pool, so a connection with nothing to send holds none.
asio::awaitable<bool> Connection::flush() {
  if (writeFailed_) co_return false;
  if (outSize_ == 0) {
    if (out_ != nullptr) {
      releaseBlock(out_);
      out_ = nullptr;
    }
    co_return true;
  }
  bool ok = co_await sendGathered(std::span<const std::string_view>());
  releaseBlock(out_);
  out_ = nullptr;
  co_return ok;
}

// Buffered output is not sent by this, so flush() goes before it. Receiving stays possible.
void Connection::shutdownSend() {
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void Connection::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace http_service
