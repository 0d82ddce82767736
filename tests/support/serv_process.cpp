// ServProcess.
#include "support/serv_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/raw_client.hpp"

namespace test_support {

// Forks and execs the binary, then watches it from the parent through pipes and waitpid. Both
// readers go through readPipe, which adds to a per-stream buffer that is not cleared, so `want`
// counts bytes since the start. waitExit polls running(), which reaps the child and records its
// status; the destructor uses that record to decide whether a child is left to kill.
ServProcess::ServProcess(const char* binary, int stdoutFile) {
  int out[2] = {-1, -1}, err[2];
  if ((stdoutFile < 0 && pipe2(out, O_CLOEXEC) != 0) || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    // Copies made by dup2 lack the close-on-exec flag, so descriptors 1 and 2 survive execl while
    // the pipe originals close.
    dup2(stdoutFile >= 0 ? stdoutFile : out[1], 1);
    dup2(err[1], 2);
    execl(binary, binary, static_cast<char*>(nullptr));
    _exit(127);
  }
  // While the parent held a write end, its reads could not see end of stream after the child
  // exits.
  if (out[1] >= 0) ::close(out[1]);
  ::close(err[1]);
  out_ = out[0];
  err_ = err[0];
}

const char* ServProcess::binaryUnderTest(const char* built) {
  const char* chosen = std::getenv("SERV_E2E_BINARY");
  return chosen != nullptr && *chosen != '\0' ? chosen : built;
}

ServProcess::~ServProcess() {
  // A reaped pid may be reused by another process, so it must not be killed.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  ::close(err_);
}

std::string ServProcess::readStdout(std::size_t want, std::chrono::milliseconds timeout) {
  return readPipe(out_, stdout_, want, timeout);
}

std::string ServProcess::readStderr(std::size_t want, std::chrono::milliseconds timeout) {
  return readPipe(err_, stderr_, want, timeout);
}

void ServProcess::closeStdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

std::size_t ServProcess::stdoutCapacity() const {
  int size = out_ >= 0 ? ::fcntl(out_, F_GETPIPE_SZ) : -1;
  return size > 0 ? static_cast<std::size_t>(size) : 0;
}

std::size_t ServProcess::stdoutQueued() const {
  int queued = 0;
  if (out_ < 0 || ::ioctl(out_, FIONREAD, &queued) != 0) return 0;
  return static_cast<std::size_t>(queued);
}

int ServProcess::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!running()) return status_;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

bool ServProcess::running() {
  if (exited_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  exited_ = true;
  // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

void ServProcess::signal(int sig) { kill(pid_, sig); }

void ServProcess::waitReady() {
  if (out_ >= 0) {
    // The line is 12 bytes long; any further output already read would make the comparison fail.
    ASSERT_EQ(readStdout(12), "listen 8081\n");
  }
  for (int i = 0; i < 200; ++i) {
    try {
      RawClient probe("127.0.0.1", 8081, 100ms);
      return;
    } catch (const std::exception&) {
      // Refused connections fail quickly, so 200 tries wait about two seconds in all.
      std::this_thread::sleep_for(10ms);
    }
  }
  FAIL() << "serv never accepted a connection";
}

std::string ServProcess::readPipe(int fd, std::string& seen, std::size_t want, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // After 12 bytes are held, asking for 20 waits for only 8 more.
  while (fd >= 0 && seen.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, n);
  }
  return seen;
}

}  // namespace test_support
