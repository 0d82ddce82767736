// ServProcess: the real serv binary as a child process, with its standard
// output and standard error on pipes that the test reads with deadlines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace test_support {

using namespace std::chrono_literals;

class ServProcess {
 public:
  /// Starts `binary` with standard output and standard error on pipes, or
  /// with standard output on `stdoutFile` (a descriptor the caller keeps and
  /// reads itself) when one is given.
  explicit ServProcess(const char* binary, int stdoutFile = -1);
#ifdef SERV_BINARY
  /// Starts the serv this build made, or the program SERV_E2E_BINARY names
  /// (another build of it, or one that runs it under an emulator).
  explicit ServProcess(int stdoutFile = -1) : ServProcess(binaryUnderTest(SERV_BINARY), stdoutFile) {}
#endif
  /// The environment's SERV_E2E_BINARY when set, otherwise `built`.
  static const char* binaryUnderTest(const char* built);
  /// Kills the process (SIGKILL) if it is still running.
  ~ServProcess();
  ServProcess(const ServProcess&) = delete;
  ServProcess& operator=(const ServProcess&) = delete;

  /// Reads standard output until everything read so far holds `want` bytes or
  /// the deadline passes; returns everything read so far.
  std::string readStdout(std::size_t want, std::chrono::milliseconds timeout = 5s);
  std::string readStderr(std::size_t want, std::chrono::milliseconds timeout = 5s);

  /// Closes the read end of standard output: its reader goes away.
  void closeStdout();
  /// The capacity of the standard-output pipe, in bytes.
  std::size_t stdoutCapacity() const;
  /// Bytes written to standard output that nobody has read yet.
  std::size_t stdoutQueued() const;

  /// Waits for the process to end; returns its exit status (128 + signal for
  /// a signal), or -1 on timeout.
  int waitExit(std::chrono::milliseconds timeout = 5s);
  /// True while the process has not ended.
  bool running();

  void signal(int sig);
  pid_t pid() const { return pid_; }

  /// Waits until the start-up line is out (when standard output is a pipe)
  /// and the port takes connections.
  void waitReady();

 private:
  static std::string readPipe(int fd, std::string& seen, std::size_t want, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string stdout_, stderr_;
};

}  // namespace test_support
