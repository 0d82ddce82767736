// StdoutSink: a standard output for a server under test, of one of the kinds
// a user gives it (a regular file, a pipe, a pseudo-terminal in raw mode, a
// unix stream socket), with the test's end read by a thread of its own so
// the server's writes never wait on the test unless the test holds it back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace test_support {

using namespace std::chrono_literals;

enum class StdoutKind { File, Pipe, Pty, Socket };

/// "file", "pipe", "pty", "socket".
const char* kindName(StdoutKind kind);

class StdoutSink {
 public:
  /// Opens the two ends. The reader thread starts with `drained`; a sink
  /// made without it holds its reader back until drain() (a regular file is
  /// never held back: its writes never wait for a reader).
  explicit StdoutSink(StdoutKind kind, bool drained = true);
  ~StdoutSink();
  StdoutSink(const StdoutSink&) = delete;
  StdoutSink& operator=(const StdoutSink&) = delete;

  StdoutKind kind() const { return kind_; }
  /// The server's end, to hand to ServProcess; closeServerEnd() once the
  /// server holds its own copy, so its exit ends the stream.
  int serverEnd() const { return serverEnd_; }
  void closeServerEnd();

  /// Everything the server has written so far: what the reader collected and
  /// whatever the descriptor holds at this moment, taken without waiting.
  std::string now();
  /// Waits until at least `bytes` have come out (or the deadline passes) and
  /// returns everything read so far. Reads only as far as `bytes` while the
  /// reader is held back, so the rest stays queued in the kernel.
  std::string waitFor(std::size_t bytes, std::chrono::milliseconds timeout = 10s);
  /// Lets the reader thread drain the stream from now on.
  void drain();

 private:
  // Reads what the descriptor holds now, at most `limit` bytes; with mutex_ held.
  void readAvailable(std::size_t limit);
  void readerLoop();

  StdoutKind kind_;
  int serverEnd_ = -1;
  int testEnd_ = -1;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string seen_;
  bool draining_ = true;
  bool ended_ = false;  // end of stream, or the reader stopped
  bool stop_ = false;
  std::thread reader_;
};

}  // namespace test_support
