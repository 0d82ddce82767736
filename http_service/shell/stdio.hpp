// The process's standard output and standard error. Each line is handed to
// its stream whole, in one write, and lines never interleave. A line costs a
// write when the stream takes it at once, whatever the stream is (a file,
// /dev/null, a pipe, a terminal, a stream socket); only a line the stream
// will not take waits, and it holds up the responses that logged lines after
// it, never an event-loop thread and never a response that logged nothing.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "http_service/core/buffer.hpp"
#include "http_service/core/free_list.hpp"

namespace http_service {

/// A place among the lines a stream could not take at once: those wait in
/// one queue and leave in order, so a ticket is out once the stream's count
/// of lines out reaches it. (Lines queued by one call share one ticket.) 0
/// stands for nothing to wait for.
using LineTicket = std::uint64_t;

class OutputStream;
class LinesOut;

/// What a send must wait for first: lines logged on this thread that the
/// stream has not taken yet.
struct LinesDue {
  OutputStream* stream = nullptr;
  LineTicket ticket = 0;
  explicit operator bool() const { return ticket != 0; }
};

class OutputStream {
 public:
  /// Writes to `fd`, which stays open and whose flags stay untouched.
  explicit OutputStream(int fd);
  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  /// Hands over one line, given in pieces, without waiting. A short line is
  /// copied and held on the calling thread until flushHeldLines(), so that
  /// the lines of requests served in one pass leave in one write (held lines
  /// that would grow past 16 KiB leave first); a long one is written at
  /// once, after the lines held before it, from its pieces.
  /// Whatever the stream does not take at once is copied and queued, except
  /// pieces[lent] of a long line, which the queue borrows: it must stay
  /// valid until the returned ticket is out or reclaim(ticket) has returned.
  /// Returns the ticket of the queued write that holds the line, or 0.
  LineTicket hold(std::span<const std::string_view> pieces, std::size_t lent = SIZE_MAX);
  /// Makes the queued write of `ticket` hold its own copy of what it
  /// borrowed, before that memory goes; with no memory for the copy, the
  /// line is given up (ended where it was cut, if it was).
  void reclaim(LineTicket ticket) noexcept;

  /// True once the lines up to `ticket` are out (written, or lost to a
  /// stream that failed).
  bool isOut(LineTicket ticket) const;
  /// Awaitable by a coroutine on an event loop (see task.hpp): completes,
  /// on `loop`, once isOut(ticket).
  LinesOut awaitOut(LineTicket ticket, asio::io_context::executor_type loop);

  /// Writes `bytes` in one write from the calling thread, after the lines
  /// queued before it, waiting as long as the stream takes: for the start-up
  /// line and standard error, never on an event loop.
  void writeAndWait(std::string_view bytes);

  /// Waits, at most `timeout`, until every queued line is out.
  void drain(std::chrono::milliseconds timeout);

 private:
  // Declared in stdio.cpp: the descriptor written, the queue, its writer
  // thread and the coroutines waiting for lines to leave.
  struct State;
  State* state_;
  friend LinesDue flushHeldLines() noexcept;
  friend LinesOut;
  void enqueue(LinesOut& waiter);
};

/// A coroutine waiting for its lines to be out. It waits in the stream's
/// list, which takes no memory, and the stream's writer thread hands it back
/// to its loop; when that takes memory there is none of, the writer thread
/// tries again later, so a waiter is never lost. Its loop counts it as work
/// while it waits.
class LinesOut {
 public:
  LinesOut(OutputStream& stream, LineTicket ticket, asio::io_context::executor_type loop)
      : stream_(stream), ticket_(ticket), work_(loop) {}
  LinesOut(const LinesOut&) = delete;
  LinesOut& operator=(const LinesOut&) = delete;

  bool await_ready() const { return stream_.isOut(ticket_); }
  void await_suspend(std::coroutine_handle<> awaiting) {
    resume_ = awaiting;
    stream_.enqueue(*this);
  }
  void await_resume() noexcept {}

  /// For the stream: hands the coroutine to its loop; false, with nothing
  /// done, when there is no memory for it.
  bool handBack() noexcept;
  LineTicket ticket() const { return ticket_; }
  LinesOut* next = nullptr;

 private:
  OutputStream& stream_;
  LineTicket ticket_;
  std::coroutine_handle<> resume_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

/// Lines held on one thread (see OutputStream::hold): short lines not yet
/// handed to their stream, and the last queued write of the thread that a
/// response must wait for.
struct HeldLines {
  OutputStream* stream = nullptr;
  ByteBuffer bytes;
  // Times the held bytes were handed to their stream (see linesHeldSince).
  std::uint64_t handovers = 0;
  OutputStream* dueStream = nullptr;
  LineTicket dueTicket = 0;
};
/// A thread's held lines while this object lives on it (see TurnThread); a
/// thread without one gets its own when it first holds a line.
using ThreadHeldLines = ThreadOwned<HeldLines>;

/// Makes room in the calling thread's held lines, so that its first line
/// does not have to (see TurnThread). Throws std::bad_alloc.
void prepareHeldLines();

/// A mark to take before logging: linesHeldSince(mark) then tells whether
/// the lines held on this thread since are still held.
inline std::uint64_t heldLinesMark() noexcept {
  HeldLines* held = ThreadHeldLines::current();
  return held != nullptr ? held->handovers : 0;
}
/// True while this thread holds lines and has handed none to their stream
/// since `mark` was taken: a short line logged after the mark is among them.
inline bool linesHeldSince(std::uint64_t mark) noexcept {
  HeldLines* held = ThreadHeldLines::current();
  return held != nullptr && held->bytes.size() > 0 && held->handovers == mark;
}

/// Writes the lines held on this thread as far as their stream takes them
/// at once and queues the rest. Returns what a response that follows them
/// must wait for: the last line this thread queued that is not out yet, or
/// nothing. Called before any connection sends.
LinesDue flushHeldLines() noexcept;

/// The process-wide standard output and standard error.
OutputStream& standardOutput();
OutputStream& standardError();

/// Formats an error-log line ("YYYY/MM/DD HH:MM:SS message\n", local time,
/// line feed added unless the message ends with one).
std::string formatLogLine(std::string_view message);

}  // namespace http_service
