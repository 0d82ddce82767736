// The process's standard output and standard error. Each line is handed to
// its stream whole, in one write, and lines never interleave. A line costs a
// write when the stream takes it at once, whatever the stream is (a file,
// /dev/null, a pipe, a terminal, a stream socket); only a line the stream
// will not take waits, in a queue that a writer thread empties, and it holds
// up the responses that logged lines after it, never an event loop and never
// a response that logged nothing. A waiting line copies its bytes, but for a
// request body it shares (see BodyMemory::share).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "http_service/core/buffer.hpp"
#include "http_service/core/free_list.hpp"

namespace http_service {

class BodyMemory;
class EventLoop;

/// A place among the lines a stream could not take at once: those wait in
/// one queue and leave in order, so a ticket is out once the stream's count
/// of lines out reaches it. (Lines queued by one call share one ticket.) 0
/// stands for nothing to wait for.
using LineTicket = std::uint64_t;

class OutputStream;

/// What a response must wait for first: lines logged on this thread that the
/// stream has not taken yet.
struct LinesDue {
  OutputStream* stream = nullptr;
  LineTicket ticket = 0;
  explicit operator bool() const { return ticket != 0; }
};

/// An event loop's place among those a stream wakes once lines are out (see
/// OutputStream::wakeWhenOut). It takes no memory of the stream's.
struct LinesWaiter {
  EventLoop* loop = nullptr;
  LineTicket ticket = 0;
  LinesWaiter* next = nullptr;
  bool listed = false;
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
  /// the lines of requests served together leave in one write (held lines
  /// that would grow past 16 KiB leave first); a long one is written at
  /// once, after the lines held before it, from its pieces. Whatever the
  /// stream does not take at once waits in its queue: a piece that lies in
  /// `memory` shares it, the others are copied.
  void hold(std::span<const std::string_view> pieces, BodyMemory* memory = nullptr);
  /// Hands over one line as hold() does, but always to the writer thread,
  /// never written from the calling thread: for tests, so that the
  /// response that logged it waits for the writer.
  void queue(std::span<const std::string_view> pieces, BodyMemory* memory = nullptr);

  /// True once the lines up to `ticket` are out (written, or lost to a
  /// stream that failed).
  bool isOut(LineTicket ticket) const;
  /// Wakes `waiter.loop` (EventLoop::wake) once the lines up to `ticket` are
  /// out, from the writer thread. Returns false, registering nothing, when
  /// they already are. A waiter already registered waits for the new ticket.
  bool wakeWhenOut(LinesWaiter& waiter, LineTicket ticket);
  /// Takes the waiter off the stream's list (before its loop goes).
  void forget(LinesWaiter& waiter) noexcept;

  /// Hands `bytes` over at once, in one write, without holding them and
  /// without waiting: what the stream does not take is queued. For lines of
  /// a thread that must not mix with the lines it holds.
  void write(std::string_view bytes);

  /// Writes `bytes` in one write from the calling thread, after the lines
  /// queued before it, waiting as long as the stream takes: for the start-up
  /// line and the last words on standard error, never on an event loop.
  void writeAndWait(std::string_view bytes);

  /// Waits, at most `timeout`, until every queued line is out.
  void drain(std::chrono::milliseconds timeout);

  /// The bytes its queue holds, copied or shared; read from any thread.
  std::size_t queuedBytes() const { return queuedBytes_->load(std::memory_order_relaxed); }
  /// The ticket of the last line queued (0: none yet).
  LineTicket lastQueued() const;

 private:
  // Declared in stdio.cpp: the descriptor written, the queue, its writer
  // thread and the loops waiting for lines to leave.
  struct State;
  State* state_;
  const std::atomic<std::size_t>* queuedBytes_;  // the state's count
  friend LinesDue flushHeldLines() noexcept;
};

/// Lines held on one thread (see OutputStream::hold): short lines not yet
/// handed to their stream, and the last queued write of the thread that a
/// response must wait for.
struct HeldLines {
  OutputStream* stream = nullptr;
  ByteBuffer bytes;
  OutputStream* dueStream = nullptr;
  LineTicket dueTicket = 0;
  /// Notes that `on` queued lines up to `ticket` (when not 0).
  void due(OutputStream* on, LineTicket ticket) {
    if (ticket == 0) return;
    dueStream = on;
    dueTicket = ticket;
  }
};
/// A thread's held lines while this object lives on it (see ServiceLoop); a
/// thread without one gets its own when it first holds a line.
using ThreadHeldLines = ThreadOwned<HeldLines>;

/// Makes room in the calling thread's held lines, so that its first line
/// does not have to. Throws std::bad_alloc.
void prepareHeldLines();

/// Writes the lines held on this thread as far as their stream takes them
/// at once and queues the rest. Returns what a response that follows them
/// must wait for: the last line this thread queued that is not out yet, or
/// nothing.
LinesDue flushHeldLines() noexcept;

/// The process-wide standard output and standard error.
OutputStream& standardOutput();
OutputStream& standardError();

/// Formats an error-log line ("YYYY/MM/DD HH:MM:SS message\n", local time,
/// line feed added unless the message ends with one).
std::string formatLogLine(std::string_view message);

}  // namespace http_service
