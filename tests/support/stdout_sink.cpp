// StdoutSink.
#include "support/stdout_sink.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>

namespace test_support {
namespace {

constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

void fail(const char* what) { throw std::runtime_error(std::string("StdoutSink: ") + what); }

void setNonBlocking(int fd) {
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) fail("fcntl");
}

}  // namespace

const char* kindName(StdoutKind kind) {
  switch (kind) {
    case StdoutKind::File:
      return "file";
    case StdoutKind::Pipe:
      return "pipe";
    case StdoutKind::Pty:
      return "pty";
    case StdoutKind::Socket:
      return "socket";
  }
  return "?";
}

StdoutSink::StdoutSink(StdoutKind kind, bool drained) : kind_(kind), draining_(drained) {
  switch (kind) {
    case StdoutKind::File: {
      char path[] = "/tmp/serv-stdout-XXXXXX";
      serverEnd_ = ::mkostemp(path, O_CLOEXEC);
      if (serverEnd_ < 0) fail("mkostemp");
      ::unlink(path);
      // Read with pread at the end of what was seen: the server's offset is its own business.
      testEnd_ = ::fcntl(serverEnd_, F_DUPFD_CLOEXEC, 0);
      if (testEnd_ < 0) fail("dup");
      return;  // never waits for a reader: no reader thread
    }
    case StdoutKind::Pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
      testEnd_ = fds[0];
      serverEnd_ = fds[1];
      break;
    }
    case StdoutKind::Socket: {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
      testEnd_ = fds[0];
      serverEnd_ = fds[1];
      break;
    }
    case StdoutKind::Pty: {
      testEnd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (testEnd_ < 0 || ::grantpt(testEnd_) != 0 || ::unlockpt(testEnd_) != 0) fail("posix_openpt");
      char name[128];
      if (::ptsname_r(testEnd_, name, sizeof name) != 0) fail("ptsname_r");
      serverEnd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (serverEnd_ < 0) fail("open pty");
      // Raw mode: no translation of line feeds, no echo, every byte as written.
      termios t{};
      if (::tcgetattr(serverEnd_, &t) != 0) fail("tcgetattr");
      ::cfmakeraw(&t);
      if (::tcsetattr(serverEnd_, TCSANOW, &t) != 0) fail("tcsetattr");
      break;
    }
  }
  setNonBlocking(testEnd_);
  reader_ = std::thread([this] { readerLoop(); });
}

StdoutSink::~StdoutSink() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (reader_.joinable()) reader_.join();
  closeServerEnd();
  ::close(testEnd_);
}

void StdoutSink::closeServerEnd() {
  if (serverEnd_ >= 0) ::close(serverEnd_);
  serverEnd_ = -1;
}

std::string StdoutSink::now() {
  std::lock_guard<std::mutex> lock(mutex_);
  readAvailable(kAll);
  return seen_;
}

std::string StdoutSink::waitFor(std::size_t bytes, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (seen_.size() < bytes) readAvailable(draining_ ? kAll : bytes - seen_.size());
      if (seen_.size() >= bytes || ended_ || std::chrono::steady_clock::now() >= deadline) return seen_;
    }
    if (kind_ == StdoutKind::File) {
      std::this_thread::sleep_for(5ms);
    } else {
      pollfd p{testEnd_, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  }
}

void StdoutSink::drain() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    draining_ = true;
  }
  wake_.notify_all();
}

void StdoutSink::readAvailable(std::size_t limit) {
  char buf[65536];
  while (limit > 0 && !ended_) {
    const std::size_t want = std::min(limit, sizeof buf);
    const ssize_t n = kind_ == StdoutKind::File ? ::pread(testEnd_, buf, want, static_cast<off_t>(seen_.size()))
                                                : ::read(testEnd_, buf, want);
    if (n > 0) {
      seen_.append(buf, static_cast<std::size_t>(n));
      limit -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      if (kind_ != StdoutKind::File) ended_ = true;  // a file may still grow
      return;
    }
    if (errno == EINTR) continue;
    // EAGAIN: nothing more for now. Anything else (EIO from a pty whose other
    // side is closed) ends the stream.
    if (errno != EAGAIN) ended_ = true;
    return;
  }
}

void StdoutSink::readerLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || (draining_ && !ended_); });
      if (stop_) return;
    }
    // A pty's poll and read move bytes still on their way from the other
    // side first, so nothing the server wrote is missed for being in transit.
    pollfd p{testEnd_, POLLIN, 0};
    ::poll(&p, 1, 50);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    if (draining_) readAvailable(kAll);
  }
}

}  // namespace test_support
