// Socket reads and writes for one connection, through its read buffer and its
// output.
#include "http_service/shell/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace http_service {

void SocketState::record(std::uint32_t events) {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable = true;
  if (events & (EPOLLRDHUP | EPOLLHUP)) peerClosed = true;
  if (events & (EPOLLHUP | EPOLLERR)) failed = true;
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

std::optional<std::size_t> Connection::makeRoom(std::size_t limit, bool grow, bool leader) {
  if (!read_) {
    read_ = Block::pooled();
    readBegin_ = readEnd_ = 0;
  }
  if (readEnd_ == read_.capacity()) {
    if (readBegin_ > 0) {
      std::memmove(read_.data(), read_.data() + readBegin_, readEnd_ - readBegin_);
      readEnd_ -= readBegin_;
      readBegin_ = 0;
    } else if (grow && limit > 0) {
      // Doubling, but never past what the reader may still take.
      Block grown = Block::toGrow(readEnd_ + std::min(readEnd_, limit), leader);
      if (!grown) return std::nullopt;
      std::memcpy(grown.data(), read_.data(), readEnd_);
      read_ = std::move(grown);
    }
  }
  std::size_t room = std::min({read_.capacity() - readEnd_, kReadBufferSize, limit});
  // No room and nothing to give up: the reader's rules make this
  // impossible, but a reader that asked again would spin. The read fails
  // instead.
  if (room == 0) readEnded_ = readFailed_ = true;
  return room;
}

ReadOutcome Connection::fill(std::size_t limit, bool grow, bool leader) {
  std::optional<std::size_t> room = makeRoom(limit, grow, leader);
  if (!room) {
    ReadOutcome refused;
    refused.noMemory = true;
    return refused;
  }
  if (*room == 0) return ReadOutcome{0, false, true};
  ReadOutcome outcome = receive(read_.data() + readEnd_, *room);
  readEnd_ += outcome.bytes;
  return outcome;
}

std::size_t Connection::grownBy() const {
  auto beyondABlock = [](const Block& b) { return b.capacity() > kBlockSize ? b.capacity() : 0; };
  return beyondABlock(read_) + beyondABlock(out_);
}

// One receive that never waits. The socket reports with it what it still
// holds (TCP_INQ, counting a pending end of stream): when that is nothing,
// the socket is drained, and the loop reports whatever comes next. What it
// cannot count is a reset or an end that the loop reported with the bytes:
// then the socket is read until it says so itself.
ReadOutcome Connection::receive(char* dest, std::size_t size) {
  ReadOutcome outcome;
  if (!mayReceive()) {
    outcome.wouldBlock = !readEnded_;
    return outcome;
  }
  iovec vector{dest, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  ssize_t n;
  do {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    n = ::recvmsg(socket_->fd, &message, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    outcome.bytes = static_cast<std::size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ) {
        int held = 0;
        std::memcpy(&held, CMSG_DATA(c), sizeof held);
        if (held == 0 && !socket_->failed && !socket_->peerClosed) socket_->readable = false;
      }
    }
    return outcome;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    socket_->readable = false;
    outcome.wouldBlock = true;
    return outcome;
  }
  readEnded_ = true;
  if (n == 0) {
    outcome.eof = true;
  } else {
    outcome.failed = readFailed_ = true;
  }
  return outcome;
}

bool Connection::receiveWaiting() {
  if (readEnded_) return true;
  socket_->readable = true;
  ReadOutcome r = fill();
  if (!r.wouldBlock) return true;
  releaseReadBuffer();
  return false;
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

void Connection::copyOut(std::string_view bytes) {
  if (!out_) {
    out_ = bytes.size() <= kBlockSize ? Block::pooled() : Block::ofSize(bytes.size());
  } else if (outSize_ + bytes.size() > out_.capacity()) {
    Block grown = Block::ofSize(std::max(outSize_ + bytes.size(), 2 * out_.capacity()));
    std::memcpy(grown.data(), out_.data(), outSize_);
    out_ = std::move(grown);
  }
  std::memcpy(out_.data() + outSize_, bytes.data(), bytes.size());
  output_.addOwn(outSize_, bytes.size());
  outSize_ += bytes.size();
}

void Connection::queue(std::string_view bytes, bool stays) {
  if (writeFailed_ || bytes.empty()) return;
  // Room for a piece that stays and a copied one after it; past that, the
  // rest is copied behind what waits, joining the last copied piece.
  if (stays && bytes.size() > kOutputBufferSize && output_.roomFor(2))
    output_.addStaying(bytes.data(), bytes.size());
  else
    copyOut(bytes);
}

void Connection::send() {
  if (writeFailed_ || output_.empty() || !socket_->writable) return;
  iovec vectors[OutputQueue::kMaxPieces];
  std::size_t count = 0;
  std::size_t total = 0;
  output_.forEachUnsent(out_.data(), [&](const char* data, std::size_t size) {
    vectors[count++] = iovec{const_cast<char*>(data), size};
    total += size;
  });
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  ssize_t sent;
  do {
    sent = ::sendmsg(socket_->fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      writeFailed_ = true;
    else
      socket_->writable = false;
    return;
  }
  if (static_cast<std::size_t>(sent) == total) {
    releaseOutput();
    return;
  }
  // A socket that takes part of a send is full: the rest waits for the
  // loop to report room.
  socket_->writable = false;
  output_.sent(static_cast<std::size_t>(sent));
}

void Connection::releaseOutput() {
  out_.reset();
  outSize_ = 0;
  output_.clear();
}

void Connection::shutdownSend() { ::shutdown(socket_->fd, SHUT_WR); }

void Connection::close() {
  // After a failed send, or with output unsent, the peer may hold part of a
  // response. Where the end of the connection ends the body, an orderly
  // close would make that part look complete: reset the connection instead,
  // so the peer sees an error.
  if (writeFailed_ || outputPending()) {
    linger abort{1, 0};
    ::setsockopt(socket_->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::close(socket_->fd);
  socket_->fd = -1;
  releaseOutput();
}

}  // namespace http_service
