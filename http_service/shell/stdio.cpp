// Standard output and standard error: a line costs one write on the calling
// thread when the stream takes it at once; what it will not take, and every
// line after it, waits in one queue that a writer thread empties.
//
// Writes never wait on the calling thread, and the flags of the file
// description we share with our parent stay as they are:
// - a regular file or /dev/null never makes a write wait: written through
//   the descriptor itself (its shared offset and O_APPEND kept);
// - a pipe, FIFO, terminal or other character device: written through a
//   file description of our own, opened non-blocking from /proc/self/fd;
// - a stream socket: sendmsg with MSG_DONTWAIT, which needs no flag at all.
// Anything else, or a reopening that fails (no /proc), goes through the
// queue. The writer thread's writes may wait as long as the stream does (a
// blocking description of our own, or a send without MSG_DONTWAIT on a
// blocking socket), so a long line costs it a write or two, not a write and
// a poll per pipe's worth; a stream destroyed while such a write waits
// leaves it to end on its own.
//
// Whoever writes owns the stream: a calling thread, under the mutex, only
// while no queued line waits; the writer thread while one does. So the queue
// is never overtaken, and writes never interleave. Every write, whoever made
// it, is accounted for in one place (settle): lines wholly out leave the
// queue, and the line a write cut keeps its place with what of it is out. A
// failed write loses the lines after the one it cut but keeps that one's
// rest, which the next write begins with: a line is never torn.
#include "http_service/shell/stdio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "http_service/core/write_progress.hpp"
#include "http_service/shell/body_memory.hpp"
#include "http_service/shell/loop.hpp"

namespace http_service {

namespace {

// Lines up to this size are held and gathered; longer ones are written at
// once from their pieces rather than copied.
constexpr std::size_t kHeldLineLimit = 4096;
// Room the held lines of a thread get when it starts.
constexpr std::size_t kHeldReserve = 2 * kHeldLineLimit;
// Held lines that would grow past this leave first: one write stays well
// within what a pipe or socket takes at once.
constexpr std::size_t kHeldBytesLimit = 4 * kHeldLineLimit;
// Pieces of one long line written from the caller's memory; a line in more
// pieces is joined first.
constexpr int kMaxPieces = 16;
// Queued entries the writer thread gathers into one system call, and the
// bytes past which it takes no further entry: lines written together are
// out together, so a write that waits stays within about a pipe's worth
// unless one line is longer.
constexpr std::size_t kWriterBatch = 256;
constexpr std::size_t kWriterBytes = 64 * 1024;
// How often a writer waiting for room looks whether its stream is going.
constexpr int kStopCheckMs = 100;

// How a stream is written: a regular file or /dev/null with writev on the
// descriptor (Direct); a pipe, FIFO or terminal with writev on descriptions
// of our own, one non-blocking (Reopened); a stream socket with sendmsg on
// the descriptor, MSG_DONTWAIT but for the writer (Socket); anything else
// through the writer thread alone, on the descriptor as it is (Queued).
enum class Mode { Direct, Reopened, Socket, Queued };

enum class Outcome { Done, Blocked, Failed };

// How far one write got.
struct Stop {
  WriteProgress at;
  Outcome outcome;
};

// Waiting bytes: a run of whole lines, or the rest of one. Bytes that lie in
// a request body's memory are shared, not copied.
struct Entry {
  std::string head;  // the bytes before the shared ones, or all of them
  BodyShare share;
  std::string_view shared;
  std::string tail;  // the bytes after the shared ones
  std::size_t taken = 0;  // bytes already out: a line whose start is out, when > 0
  LineTicket ticket = 0;

  std::size_t size() const { return head.size() + shared.size() + tail.size(); }
  // Appends what is not out yet to `iov`, in at most three pieces; returns
  // how many.
  int unwritten(iovec* iov) const {
    int n = 0;
    std::size_t skip = taken;
    for (std::string_view part : {std::string_view(head), shared, std::string_view(tail)}) {
      const std::size_t cut = std::min(skip, part.size());
      skip -= cut;
      if (cut < part.size()) iov[n++] = iovec{const_cast<char*>(part.data()) + cut, part.size() - cut};
    }
    return n;
  }
};

// The entry of `pieces`, of which `taken` bytes are out: the first piece that
// lies in `memory` is shared, the others copied. Throws std::bad_alloc.
Entry entryOf(std::span<const std::string_view> pieces, std::size_t taken, BodyMemory* memory) {
  Entry e;
  e.taken = taken;
  for (std::string_view piece : pieces) {
    if (memory != nullptr && e.shared.empty() && memory->holds(piece)) {
      e.share = memory->share();
      e.shared = piece;
    } else {
      (e.shared.empty() ? e.head : e.tail).append(piece);
    }
  }
  return e;
}

// The calling thread's held lines: its own (see ServiceLoop), or else ones
// made when it first holds a line, which live as long as the thread.
HeldLines& heldLines() {
  if (HeldLines* held = ThreadHeldLines::current()) return *held;
  thread_local ThreadHeldLines own;
  return *ThreadHeldLines::current();
}

Mode modeOf(int fd, int& out, int& waitOut) {
  out = waitOut = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) return Mode::Queued;
  if (S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3))
    return Mode::Direct;  // a file, or /dev/null
  if (S_ISSOCK(st.st_mode)) {
    int type = 0;
    socklen_t len = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM ? Mode::Socket : Mode::Queued;
  }
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    out = ::open(path, flags);
    if (out >= 0) {
      // The writer's description is opened non-blocking too, as opening a
      // pipe whose reader went away would wait for another; without it, the
      // writer shares the other and waits in poll.
      waitOut = ::open(path, flags);
      if (waitOut >= 0) ::fcntl(waitOut, F_SETFL, flags & ~O_NONBLOCK);
      if (waitOut < 0) waitOut = out;
      return Mode::Reopened;
    }
    out = fd;
  }
  return Mode::Queued;
}

}  // namespace

struct OutputStream::State {
  explicit State(int descriptor) : fd(descriptor), mode(modeOf(descriptor, out, waitOut)) {}
  ~State() {
    if (waitOut != out) ::close(waitOut);
    if (out != fd) ::close(out);
  }

  const int fd;
  int out;      // the descriptor written from calling threads: fd, or our own description of it
  int waitOut;  // the one the writer thread writes: the same, or our own blocking description
  const Mode mode;

  std::mutex mutex;
  std::condition_variable work;      // a line waits, or stopping
  std::condition_variable progress;  // lines are out
  // Queued entries, in order of their tickets. Elements stay where they are
  // while others are added, so the writer thread writes them without the
  // mutex; a calling thread touches them only while no line waits. The
  // first may be the rest of a line a failed write cut, which nobody waits
  // for but which the next write begins with.
  std::deque<Entry> queue;
  std::atomic<std::size_t> queuedBytes{0};
  std::atomic<LineTicket> queued{0};  // the last ticket handed out
  std::atomic<LineTicket> out_{0};  // the last ticket out (written, or lost)
  LinesWaiter* waiters = nullptr;
  bool stopping = false;
  bool writing = false;    // the writer thread is in a write that may wait long
  bool abandoned = false;  // the stream went meanwhile: the writer ends the state
  std::thread writer;

  // Whether a queued line waits to be written, with the mutex held: then the
  // stream is the writer thread's.
  bool linesWait() const { return out_.load(std::memory_order_relaxed) != queued; }

  // One system call for `iov`: units of `sizes` bytes; it never waits but
  // on the writer thread (`mayWait`). A pipe, terminal or socket that takes
  // part is full: calling again at once would mostly contend with its reader
  // for the little room it frees, so that counts as blocked. A file that
  // takes part is full for good (a disk, a size limit): from a calling
  // thread that counts as failed, and the rest of the line it cut waits for
  // the next write, with no thread started for it.
  Stop write(const iovec* iov, int count, std::span<const std::size_t> sizes, std::size_t size, bool mayWait) {
    ssize_t n;
    do {
      if (mode == Mode::Socket) {
        msghdr message{};
        message.msg_iov = const_cast<iovec*>(iov);
        message.msg_iovlen = static_cast<std::size_t>(count);
        n = ::sendmsg(fd, &message, mayWait ? MSG_NOSIGNAL : MSG_DONTWAIT | MSG_NOSIGNAL);
      } else {
        n = ::writev(mayWait ? waitOut : out, iov, count);
      }
    } while (n < 0 && errno == EINTR);
    if (n >= 0 && static_cast<std::size_t>(n) == size) return {{sizes.size(), 0}, Outcome::Done};
    const bool full = (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) && (mayWait || mode != Mode::Direct);
    return {progressOf(sizes, n > 0 ? static_cast<std::size_t>(n) : 0), full ? Outcome::Blocked : Outcome::Failed};
  }

  // Hands over the bytes of `pieces` from the calling thread, with the mutex
  // held: written at once while no line waits (after the rest of a cut line,
  // if any), as far as the stream takes them, and the rest queued. Returns
  // the ticket of what was queued, or 0. Throws when there is no memory or
  // thread to queue with (the lines are lost).
  LineTicket submit(std::span<const std::string_view> pieces, BodyMemory* memory) {
    if (mode == Mode::Queued || linesWait()) return enqueue(entryOf(pieces, 0, memory));
    if (!queue.empty()) {
      // While no line waits, only the rest of a cut line is queued: it goes
      // first, and what it leaves decides what becomes of these lines.
      iovec iov[3];
      const std::size_t left = queue.front().size() - queue.front().taken;
      const Stop stop = write(iov, queue.front().unwritten(iov), {&left, 1}, left, false);
      settle(1, stop, {}, nullptr);
      // Failed, these lines are lost; blocked, they wait behind it.
      if (stop.outcome != Outcome::Done) return stop.outcome == Outcome::Failed ? 0 : enqueue(entryOf(pieces, 0, memory));
    }
    iovec iov[kMaxPieces + 1];
    std::size_t size = 0;
    int count = 0;
    for (std::string_view piece : pieces) {
      iov[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
      size += piece.size();
    }
    const Stop stop = write(iov, count, {&size, 1}, size, false);
    return stop.outcome == Outcome::Done ? 0 : settle(0, stop, pieces, memory);
  }

  // submit() of `bytes`, taking the mutex, for lines that have nobody to
  // tell when there is no memory or thread to queue them with: they are lost.
  LineTicket handOver(std::string_view bytes) noexcept {
    std::lock_guard lock(mutex);
    try {
      return submit({&bytes, 1}, nullptr);
    } catch (const std::exception&) {
      return 0;
    }
  }

  // Accounts for a write of the first `written` queued entries, or else of
  // a calling thread's `pieces`, with the mutex held. What is out leaves the
  // queue; a blocked write leaves the rest waiting, the pieces' rest queued
  // (whose ticket is returned); a failed one keeps only the rest of the line
  // it cut, for the next write to begin with, and loses the lines after it.
  // (Kept apart from the usual write, which it would slow down.)
  [[gnu::noinline]] LineTicket settle(std::size_t written, Stop stop, std::span<const std::string_view> pieces,
                                      BodyMemory* memory) {
    if (written > 0) {
      retire(0, stop.at.whole);
      if (stop.outcome == Outcome::Done) return 0;
      Entry& cut = queue.front();
      cut.taken += stop.at.into;
      // The entry cut stays if its start is out (as the rest of a line cut
      // before is, which nobody waits for).
      const bool begun = cut.taken > 0 || cut.ticket <= out_.load(std::memory_order_relaxed);
      if (stop.outcome == Outcome::Failed) retire(begun ? 1 : 0, written - stop.at.whole);
      return 0;
    }
    const std::size_t into = stop.at.into;
    if (stop.outcome == Outcome::Failed) return into > 0 ? keepCut(pieces, into, memory) : 0;
    try {
      return enqueue(entryOf(pieces, into, memory));
    } catch (const std::exception&) {
      // No memory or thread to queue them: as lost as to a failed write.
      if (into > 0) keepCut(pieces, into, memory);
      throw;
    }
  }

  // Keeps the rest of a line that a failed write cut after `taken` bytes,
  // for the next write to begin with, with the mutex held. Nobody waits for
  // it: returns 0.
  LineTicket keepCut(std::span<const std::string_view> line, std::size_t taken, BodyMemory* memory) noexcept {
    Entry rest;
    try {
      rest = entryOf(line, taken, memory);
    } catch (const std::bad_alloc&) {
      // No memory to keep it: at least end the cut line, so that the next
      // one starts on a line of its own (fits the string's own room).
      rest.head.assign(1, '\n');
    }
    rest.ticket = queued;
    try {
      push(std::move(rest));
    } catch (const std::bad_alloc&) {
      // Not even room in the queue: the line stays cut.
    }
    return 0;
  }

  // Queues `e` with a ticket of its own, with the mutex held. Throws
  // std::bad_alloc or std::system_error (no thread to write it).
  [[gnu::noinline]] LineTicket enqueue(Entry&& e) {
    // The writer thread starts with the first queued line: a stream that
    // always takes its lines at once costs no thread (and a process that
    // forks before writing starts none it cannot keep).
    if (!writer.joinable()) writer = std::thread([this] { writerLoop(); });
    e.ticket = queued + 1;
    push(std::move(e));
    work.notify_one();
    return ++queued;
  }

  // Adds `e` to the queue, with the mutex held. Throws std::bad_alloc.
  void push(Entry&& e) {
    queue.push_back(std::move(e));
    queuedBytes.store(queuedBytes.load(std::memory_order_relaxed) + queue.back().size(), std::memory_order_relaxed);
  }

  // Takes queue[from, to) off the queue and marks the lines up to the last
  // of them out, with the mutex held.
  void retire(std::size_t from, std::size_t to) noexcept {
    if (to == 0) return;
    const LineTicket last = queue[to - 1].ticket;
    std::size_t bytes = 0;
    for (std::size_t k = from; k < to; ++k) bytes += queue[k].size();
    queuedBytes.store(queuedBytes.load(std::memory_order_relaxed) - bytes, std::memory_order_relaxed);
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(from), queue.begin() + static_cast<std::ptrdiff_t>(to));
    markOut(last);
  }

  // Marks the lines up to `ticket` out (written or lost) and wakes the loops
  // whose lines are now out, with the mutex held (so no loop goes away
  // meanwhile; a wake-up is one write to an eventfd).
  void markOut(LineTicket ticket) noexcept {
    if (ticket <= out_.load(std::memory_order_relaxed)) return;
    out_.store(ticket, std::memory_order_release);
    for (LinesWaiter** at = &waiters; *at != nullptr;) {
      LinesWaiter* w = *at;
      if (w->ticket > ticket) {
        at = &w->next;
        continue;
      }
      *at = w->next;
      w->listed = false;
      w->loop->wake();
    }
  }

  void writerLoop() {
    iovec iov[3 * kWriterBatch];
    std::size_t sizes[kWriterBatch];
    bool full = false;  // the last write found the stream full
    pollfd room{waitOut, POLLOUT, 0};
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [this] { return stopping || linesWait(); });
      // A wait for room (or an error to meet in the write) looks now and then
      // whether the stream is going, which waits for it: unlike a write under
      // way, it may end early, and must not meet a descriptor closed since.
      while (full && !stopping) {
        lock.unlock();
        full = ::poll(&room, 1, kStopCheckMs) == 0;
        lock.lock();
      }
      if (stopping) return;
      int count = 0;
      std::size_t entries = 0, bytes = 0;
      for (; entries < queue.size() && entries < kWriterBatch && bytes < kWriterBytes; ++entries) {
        count += queue[entries].unwritten(iov + count);
        bytes += sizes[entries] = queue[entries].size() - queue[entries].taken;
      }
      writing = true;
      lock.unlock();
      const Stop stop = write(iov, count, {sizes, entries}, bytes, true);
      lock.lock();
      writing = false;
      if (abandoned) break;
      settle(entries, stop, {}, nullptr);
      progress.notify_all();
      full = stop.outcome == Outcome::Blocked;
    }
    lock.unlock();
    delete this;
  }
};

OutputStream::OutputStream(int fd) : state_(new State(fd)), queuedBytes_(&state_->queuedBytes) {}

OutputStream::~OutputStream() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  if (state_->writing) {
    // Its write may wait as long as the stream does: the writer ends the
    // state once it is done.
    state_->abandoned = true;
    state_->writer.detach();
    return;
  }
  lock.unlock();
  state_->work.notify_one();
  if (state_->writer.joinable()) state_->writer.join();
  delete state_;
}

void OutputStream::hold(std::span<const std::string_view> pieces, BodyMemory* memory) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  HeldLines& held = heldLines();
  const bool holds = size <= kHeldLineLimit;
  if (held.bytes.size() > 0 && (held.stream != this || (holds && held.bytes.size() + size > kHeldBytesLimit)))
    flushHeldLines();
  held.stream = this;
  if (holds) {
    held.bytes.reserveExtra(size);
    for (std::string_view piece : pieces) held.bytes.appendFitting(piece);
    return;
  }
  // Too long to hold: written now, after the lines held before it, from
  // its own memory.
  std::string joined;
  std::string_view line[kMaxPieces + 1] = {held.bytes.view()};
  std::size_t count = 1;
  if (pieces.size() > static_cast<std::size_t>(kMaxPieces)) {
    for (std::string_view piece : pieces) joined.append(piece);
    line[count++] = joined;
  } else {
    for (std::string_view piece : pieces) line[count++] = piece;
  }
  std::lock_guard lock(state_->mutex);
  struct Clear {
    HeldLines& held;
    ~Clear() { held.bytes.clear(); }
  } clear{held};
  held.due(this, state_->submit({line, count}, memory));
}

void OutputStream::queue(std::span<const std::string_view> pieces, BodyMemory* memory) {
  flushHeldLines();
  std::lock_guard lock(state_->mutex);
  heldLines().due(this, state_->enqueue(entryOf(pieces, 0, memory)));
}

void prepareHeldLines() { heldLines().bytes.reserve(kHeldReserve); }

LinesDue flushHeldLines() noexcept {
  // A thread that never held a line has nothing to flush, and nothing is
  // made for it here.
  if (ThreadHeldLines::current() == nullptr) return LinesDue{};
  HeldLines& held = *ThreadHeldLines::current();
  if (held.bytes.size() > 0) {
    held.due(held.stream, held.stream->state_->handOver(held.bytes.view()));
    held.bytes.clear();
  }
  if (held.dueTicket != 0 && held.dueStream->isOut(held.dueTicket)) held.dueTicket = 0;
  return LinesDue{held.dueStream, held.dueTicket};
}

bool OutputStream::isOut(LineTicket ticket) const { return ticket <= state_->out_.load(std::memory_order_acquire); }

bool OutputStream::wakeWhenOut(LinesWaiter& waiter, LineTicket ticket) {
  std::lock_guard lock(state_->mutex);
  if (isOut(ticket)) return false;
  waiter.ticket = ticket;
  if (!waiter.listed) waiter.next = std::exchange(state_->waiters, &waiter);
  waiter.listed = true;
  return true;
}

void OutputStream::forget(LinesWaiter& waiter) noexcept {
  std::lock_guard lock(state_->mutex);
  LinesWaiter** at = &state_->waiters;
  while (*at != nullptr && *at != &waiter) at = &(*at)->next;
  if (*at != nullptr) *at = waiter.next;
  waiter.listed = false;
}

void OutputStream::write(std::string_view bytes) { state_->handOver(bytes); }

void OutputStream::writeAndWait(std::string_view bytes) {
  const LineTicket ticket = state_->handOver(bytes);
  std::unique_lock lock(state_->mutex);
  state_->progress.wait(lock, [&] { return isOut(ticket) || state_->stopping; });
}

void OutputStream::drain(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  state_->progress.wait_for(lock, timeout, [this] { return isOut(state_->queued) || state_->stopping; });
}


LineTicket OutputStream::lastQueued() const { return state_->queued.load(std::memory_order_relaxed); }

// Never destroyed: a writer blocked on a stream nobody reads must not hold up
// the process's exit.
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
