// Standard output and standard error (a stand-in with blocking writes).
#include "http_service/shell/stdio.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace http_service {

struct OutputStream::State {
  int fd;
  std::mutex mutex;
};

namespace {
struct HeldLines {
  OutputStream* stream = nullptr;
  std::string bytes;
};
HeldLines& heldLines() {
  thread_local HeldLines held;
  return held;
}
}  // namespace

OutputStream::OutputStream(int fd) : state_(new State{fd, {}}) {}
OutputStream::~OutputStream() { delete state_; }

void OutputStream::hold(std::span<const std::string_view> pieces) {
  HeldLines& held = heldLines();
  if (held.stream != this) flushHeldLines();
  held.stream = this;
  for (std::string_view piece : pieces) held.bytes.append(piece);
}

bool OutputStream::isOut(LineTicket) const { return true; }
asio::awaitable<void> OutputStream::awaitOut(LineTicket) { co_return; }

void OutputStream::writeNow(std::string_view bytes) {
  std::lock_guard lock(state_->mutex);
  while (!bytes.empty()) {
    ssize_t n = ::write(state_->fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void OutputStream::drain(std::chrono::milliseconds) {}

LinesDue flushHeldLines() noexcept {
  HeldLines& held = heldLines();
  if (held.bytes.empty()) return {};
  held.stream->writeNow(held.bytes);
  held.bytes.clear();
  return {};
}

OutputStream& standardOutput() {
  static OutputStream* stream = new OutputStream(STDOUT_FILENO);
  return *stream;
}

OutputStream& standardError() {
  static OutputStream* stream = new OutputStream(STDERR_FILENO);
  return *stream;
}

std::string formatLogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace http_service
