// The process's two output streams. Each line is handed to its stream in one
// write, writes to one stream never interleave, and a stream that blocks (a
// full pipe nobody reads) holds up only the coroutines writing to it, never
// an event-loop thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace http_service {

class OutputStream {
 public:
  explicit OutputStream(int fd);
  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  /// Writes `bytes` in one write and completes once they are written (or the
  /// write failed; failures are not reported). `bytes` must stay valid until
  /// then. Streams that cannot block for long (regular files, /dev/null) are
  /// written at once; others through a writer thread, which may gather lines
  /// waiting at the same time into one write, each whole and in order.
  asio::awaitable<void> write(std::string_view bytes);

  /// Like write(), for a line that only has to be out before the response of
  /// the request that logged it leaves. On a stream that cannot block, a
  /// short line is copied and held until this thread next sends on a
  /// connection (or the connection's turn on the loop ends), so that lines
  /// logged for pipelined requests go out in one write, before their
  /// responses do. Lines stay whole and in order.
  asio::awaitable<void> writeBeforeResponse(std::string_view bytes);

  /// True when lines are written from the calling thread without waiting
  /// for a reader (a regular file or /dev/null).
  bool writesAtOnce() const { return direct_; }
  /// writeBeforeResponse() for a stream that writesAtOnce(), with the line
  /// given in pieces; never waits.
  void holdLine(std::span<const std::string_view> pieces);

  /// Writes `bytes` in one write from the calling thread, under the lock.
  void writeNow(std::string_view bytes);

  /// Waits, at most `timeout`, until every queued write has completed.
  void drain(std::chrono::milliseconds timeout);

 private:
  // A line queued for the writer thread. It lives in memory its writer
  // allocated before queueing it, so queueing allocates nothing.
  struct Pending {
    std::string_view bytes;
    void (*complete)(Pending*);
    Pending* next = nullptr;
  };
  void enqueue(Pending* pending);
  void writerLoop();
  /// Writes the pieces in order under writeMutex_, each line whole.
  void writeAll(const struct iovec* iov, int count);
  /// Writes the pieces, continuing short writes; returns the bytes written
  /// before a failure (all of them on success).
  std::size_t writeVector(const struct iovec* iov, int count);

  int fd_;
  bool direct_;
  std::mutex writeMutex_;  // held for a whole write
  // The rest of a line whose write failed part-way, written before anything
  // else (under writeMutex_).
  std::string unfinished_;
  std::mutex queueMutex_;
  std::condition_variable queueReady_;
  Pending* queueHead_ = nullptr;
  Pending* queueTail_ = nullptr;
  std::size_t inFlight_ = 0;  // queued or being written, not yet completed
  std::condition_variable drained_;
  bool stopping_ = false;
  std::thread writer_;
};

/// Writes the lines held on this thread (see writeBeforeResponse). Called
/// before any connection sends, so a line is out before its response.
void flushHeldLines() noexcept;

/// The process-wide standard output and standard error.
OutputStream& standardOutput();
OutputStream& standardError();

/// Formats an error-log line ("YYYY/MM/DD HH:MM:SS message\n", local time,
/// line feed added unless the message ends with one).
std::string formatLogLine(std::string_view message);

}  // namespace http_service
