// Standard output and standard error: a line costs one write on the calling
// thread when the stream takes it at once; a line it will not take, and
// every line after it, is copied into one queue that a writer thread empties.
//
// Writes never wait on the calling thread, and the flags of the file
// description we share with our parent stay as they are:
// - a regular file or /dev/null never makes a write wait: written through
//   the descriptor itself (its shared offset and O_APPEND kept);
// - a pipe, FIFO, terminal or other character device: written through a
//   file description of our own, opened non-blocking from /proc/self/fd;
// - a stream socket: sendmsg with MSG_DONTWAIT, which needs no flag at all.
// Anything else, or a reopening that fails (no /proc), goes through the
// queue, whose writer thread may wait as long as the stream does.
//
// Whoever writes owns the stream: a calling thread, under the mutex, only
// while the queue is empty; the writer thread while it is not. So the queue
// is never overtaken, and writes never interleave.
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

#include "http_service/core/buffer.hpp"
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
// Queued writes the writer thread gathers into one system call.
constexpr int kWriterBatch = 256;
// How often a writer waiting for room looks whether its stream is being
// destroyed.
constexpr int kStopCheckMs = 100;

enum class Mode {
  Direct,    // regular file or /dev/null: writev on the descriptor
  Reopened,  // our own non-blocking description of it: writev
  Socket,    // sendmsg(MSG_DONTWAIT) on the descriptor
  Queued,    // every line through the writer thread, blocking writes
};

enum class Outcome { Done, Blocked, Failed };

struct WriteResult {
  std::size_t taken;
  Outcome outcome;
};

// Bytes to write, in runs of whole lines ("units"): a write that fails
// part-way keeps the rest of the unit it cut, and drops the units after it.
struct Batch {
  static constexpr int kCapacity = kMaxPieces + 2;
  iovec iov[kCapacity];
  int unitEnd[kCapacity];  // one past the last iovec of each unit
  int count = 0;
  int units = 0;
  std::size_t size = 0;

  void add(const char* data, std::size_t bytes) {
    if (bytes == 0) return;
    iov[count++] = iovec{const_cast<char*>(data), bytes};
    size += bytes;
  }
  void endUnit() {
    if (count > (units == 0 ? 0 : unitEnd[units - 1])) unitEnd[units++] = count;
  }
};

// The calling thread's held lines: its own (see ServiceLoop), or else ones
// made when it first holds a line, which live as long as the thread.
HeldLines& heldLines() {
  if (HeldLines* held = ThreadHeldLines::current()) return *held;
  thread_local ThreadHeldLines own;
  return *ThreadHeldLines::current();
}

Mode modeOf(int fd, int& out) {
  out = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) return Mode::Queued;
  if (S_ISREG(st.st_mode)) return Mode::Direct;
  if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) return Mode::Direct;
  if (S_ISSOCK(st.st_mode)) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) return Mode::Socket;
    return Mode::Queued;
  }
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int own = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own >= 0) {
      out = own;
      return Mode::Reopened;
    }
  }
  return Mode::Queued;
}

// The bytes of iov[from..count) past the first `skip`, appended to `to`.
void appendRest(std::string& to, const iovec* iov, int from, int count, std::size_t skip) {
  for (int k = from; k < count; ++k) {
    std::size_t cut = k == from ? skip : 0;
    to.append(static_cast<const char*>(iov[k].iov_base) + cut, iov[k].iov_len - cut);
  }
}

}  // namespace

struct OutputStream::State {
  explicit State(int descriptor) : fd(descriptor), mode(modeOf(descriptor, out)) {}

  const int fd;
  int out;  // the descriptor written: fd, or our own description of it
  const Mode mode;

  std::mutex mutex;
  std::condition_variable work;      // the queue got lines, or stopping
  std::condition_variable progress;  // lines left the queue
  // A queued write, of whole lines.
  struct Entry {
    std::string bytes;
    // Starts with the rest of a line whose beginning is out: if the stream
    // fails, it is finished first like any line a failed write cut.
    bool begun = false;
  };
  // Queued writes, in order. Elements stay where they are while others are
  // added, so the writer thread writes them without the mutex; only it
  // removes them.
  std::deque<Entry> queue;
  std::size_t frontTaken = 0;  // bytes of queue.front() already written
  LineTicket queued = 0;       // tickets handed out
  std::atomic<LineTicket> out_{0};
  // The rest of a line that a failed write cut short, written before
  // anything else; while it cannot be, new lines are dropped.
  std::string unfinished;
  LinesWaiter* waiters = nullptr;
  bool stopping = false;
  std::thread writer;

  // One system call; never waits. A file takes what it can, so the call is
  // repeated while it makes progress. A pipe, terminal or socket that takes
  // part is full: calling again at once would mostly contend with its reader
  // for the little room it frees, so that counts as blocked. `left` is the
  // size of the iovecs, which are the caller's scratch copy.
  WriteResult write(iovec* iov, int count, std::size_t left) {
    std::size_t taken = 0;
    while (count > 0) {
      ssize_t n;
      if (mode == Mode::Socket) {
        msghdr message{};
        message.msg_iov = iov;
        message.msg_iovlen = static_cast<std::size_t>(count);
        n = ::sendmsg(out, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      } else {
        n = ::writev(out, iov, count);
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {taken, Outcome::Blocked};
        return {taken, Outcome::Failed};
      }
      if (n == 0) return {taken, Outcome::Failed};
      taken += static_cast<std::size_t>(n);
      if (mode != Mode::Direct && static_cast<std::size_t>(n) < left) return {taken, Outcome::Blocked};
      left -= static_cast<std::size_t>(n);
      std::size_t done = static_cast<std::size_t>(n);
      while (count > 0 && done >= iov->iov_len) {
        done -= iov->iov_len;
        ++iov;
        --count;
      }
      if (count > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + done;
        iov->iov_len -= done;
      }
    }
    return {taken, Outcome::Done};
  }

  // The writer thread starts with the first queued write: a stream that
  // always takes its lines at once costs no thread (and a process that
  // forks before writing starts none it cannot keep).
  void startWriter() {
    if (!writer.joinable()) writer = std::thread([this] { writerLoop(); });
  }

  // Hands over `batch` from the calling thread, with the mutex held: written
  // at once while the queue is empty, as far as the stream takes it, and
  // the rest queued. Returns the ticket of what was queued, or 0. Throws
  // when there is no memory or thread to queue with (the lines are lost).
  LineTicket submit(const Batch& batch) {
    if (mode == Mode::Queued || !queue.empty()) return enqueue(batch.iov, batch.count, 0, 0, false);
    iovec iov[Batch::kCapacity + 1];
    int unitEnd[Batch::kCapacity + 1];
    int count = 0;
    int units = 0;
    if (!unfinished.empty()) {
      iov[count++] = iovec{unfinished.data(), unfinished.size()};
      unitEnd[units++] = count;
    }
    for (int i = 0, u = 0; i < batch.count; ++i) {
      iov[count++] = batch.iov[i];
      if (i + 1 == batch.unitEnd[u]) {
        unitEnd[units++] = count;
        ++u;
      }
    }
    if (count == 0) return 0;
    iovec scratch[Batch::kCapacity + 1];
    std::copy(iov, iov + count, scratch);
    WriteResult r = write(scratch, count, unfinished.size() + batch.size);
    if (r.outcome == Outcome::Done) {
      unfinished.clear();
      return 0;
    }
    return keepUntaken(iov, count, unitEnd, r);
  }

  // What submit() does with a write the stream did not take whole: of
  // iov[0..count), in units ending at unitEnd, the first r.taken bytes are
  // out. Kept apart from the usual path, which it would slow down.
  [[gnu::noinline]] LineTicket keepUntaken(const iovec* iov, int count, const int* unitEnd, WriteResult r) {
    const bool hadUnfinished = !unfinished.empty();
    // Find the unit and the byte the write stopped at.
    std::size_t skip = r.taken;
    int i = 0;
    while (i < count && skip >= iov[i].iov_len) skip -= iov[i++].iov_len;
    int unit = 0;
    while (unitEnd[unit] <= i) ++unit;
    int unitStart = unit == 0 ? 0 : unitEnd[unit - 1];
    std::size_t unitTaken = skip;
    for (int k = unitStart; k < i; ++k) unitTaken += iov[k].iov_len;

    // What a failed write leaves: the rest of the unit begun is finished
    // first, later; the units after it are lost.
    auto keepCut = [&] {
      if (hadUnfinished && unit == 0) {
        unfinished.erase(0, unitTaken);
      } else if (unitTaken > 0) {
        keepRest(iov, unitStart, unitEnd[unit], unitTaken);
      } else {
        unfinished.clear();
      }
    };
    if (r.outcome == Outcome::Failed) {
      keepCut();
      return 0;
    }
    // Blocked: the untaken rest waits in the queue as one write of whole
    // lines (the unfinished line, if any, is part of it).
    LineTicket ticket;
    try {
      ticket = enqueue(iov, count, i, skip, unitTaken > 0 || (hadUnfinished && unit == 0));
    } catch (const std::exception&) {
      // No memory or thread to queue it: as lost as to a failed write.
      keepCut();
      throw;
    }
    unfinished.clear();
    return ticket;
  }

  // Keeps the bytes of iov[start..end) past `taken` as the unfinished line.
  void keepRest(const iovec* iov, int start, int end, std::size_t taken) noexcept {
    std::string rest;
    try {
      int k = start;
      while (k < end && taken >= iov[k].iov_len) taken -= iov[k++].iov_len;
      appendRest(rest, iov, k, end, taken);
      unfinished = std::move(rest);
    } catch (const std::bad_alloc&) {
      // No memory to keep it: at least end the cut line, so that the next
      // one starts on a line of its own (fits the string's own room).
      unfinished.assign(1, '\n');
    }
  }

  // Queues a copy of the bytes of iov[from..count) past the first `skip` as
  // one write, with the mutex held. Throws std::bad_alloc or
  // std::system_error (no thread to write it).
  LineTicket enqueue(const iovec* iov, int count, int from, std::size_t skip, bool begun) {
    startWriter();
    Entry e;
    e.begun = begun;
    std::size_t size = 0;
    for (int k = from; k < count; ++k) size += iov[k].iov_len;
    e.bytes.reserve(size - skip);
    appendRest(e.bytes, iov, from, count, skip);
    queue.push_back(std::move(e));
    work.notify_one();
    return ++queued;
  }

  // Marks `n` queued writes out (written or lost) and wakes the loops whose
  // lines are now out, with the mutex held (so no loop goes away meanwhile;
  // a wake-up is one write to an eventfd).
  void advance(std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) queue.pop_front();
    LineTicket now = out_.load(std::memory_order_relaxed) + n;
    out_.store(now, std::memory_order_release);
    for (LinesWaiter** at = &waiters; *at != nullptr;) {
      LinesWaiter* w = *at;
      if (w->ticket <= now) {
        *at = w->next;
        w->listed = false;
        w->loop->wake();
      } else {
        at = &w->next;
      }
    }
  }

  // Waits until the stream may take more, or the stream is being
  // destroyed (false). The wait looks at `stopping` now and then rather
  // than take a descriptor of its own to be woken by.
  bool awaitRoom() {
    pollfd p{out, POLLOUT, 0};
    for (;;) {
      int n = ::poll(&p, 1, kStopCheckMs);
      if (n != 0) return true;  // room, an error to meet in the write, or EINTR
      std::lock_guard lock(mutex);
      if (stopping) return false;
    }
  }

  void writerLoop() {
    iovec iov[kWriterBatch + 1];
    iovec scratch[kWriterBatch + 1];
    for (;;) {
      int count = 0;
      std::size_t entries = 0;
      std::size_t size = 0;
      bool withUnfinished;
      {
        std::unique_lock lock(mutex);
        work.wait(lock, [this] { return stopping || !queue.empty(); });
        if (stopping) return;
        // The stream is the writer's only while the queue holds lines.
        withUnfinished = !unfinished.empty();
        if (withUnfinished) iov[count++] = iovec{unfinished.data(), unfinished.size()};
        size = withUnfinished ? unfinished.size() : 0;
        for (; entries < queue.size() && entries < kWriterBatch; ++entries) {
          std::size_t skip = entries == 0 ? frontTaken : 0;
          const std::string& bytes = queue[entries].bytes;
          iov[count++] = iovec{const_cast<char*>(bytes.data()) + skip, bytes.size() - skip};
          size += bytes.size() - skip;
        }
      }
      std::copy(iov, iov + count, scratch);
      WriteResult r = write(scratch, count, size);
      {
        std::lock_guard lock(mutex);
        advance(accountFor(r, withUnfinished, entries));
      }
      progress.notify_all();
      if (r.outcome == Outcome::Blocked && !awaitRoom()) return;
    }
  }

  // What a write of the writer thread took, accounted for in the queue:
  // returns how many of the `entries` written are out.
  std::size_t accountFor(WriteResult r, bool withUnfinished, std::size_t entries) {
    std::size_t taken = r.taken;
    if (withUnfinished) {
      std::size_t n = std::min(taken, unfinished.size());
      taken -= n;
      unfinished.erase(0, n);
      if (!unfinished.empty()) {
        // Still cut short: nothing queued was written. If the stream
        // failed, the lines of this batch are lost.
        if (r.outcome != Outcome::Failed) return 0;
        frontTaken = 0;
        return entries;
      }
    }
    std::size_t done = 0;
    for (; done < entries; ++done) {
      const Entry& e = queue[done];
      std::size_t skip = done == 0 ? frontTaken : 0;
      if (taken >= e.bytes.size() - skip) {
        taken -= e.bytes.size() - skip;
        frontTaken = 0;
        continue;
      }
      if (r.outcome == Outcome::Failed) {
        // The rest of the write begun is finished first; the writes after
        // it in this batch are lost.
        if (skip + taken > 0 || e.begun) {
          iovec whole{const_cast<char*>(e.bytes.data()), e.bytes.size()};
          keepRest(&whole, 0, 1, skip + taken);
        }
        frontTaken = 0;
        return entries;
      }
      frontTaken = skip + taken;
      break;
    }
    return done;
  }
};

OutputStream::OutputStream(int fd) : state_(new State(fd)) {}

OutputStream::~OutputStream() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->work.notify_one();
  if (state_->writer.joinable()) state_->writer.join();
  state_->progress.notify_all();
  if (state_->out != state_->fd) ::close(state_->out);
  delete state_;
}

void OutputStream::hold(std::span<const std::string_view> pieces) {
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
  Batch batch;
  batch.add(held.bytes.data(), held.bytes.size());
  batch.endUnit();
  if (pieces.size() > static_cast<std::size_t>(kMaxPieces)) {
    joined.reserve(size);
    for (std::string_view piece : pieces) joined.append(piece);
    batch.add(joined.data(), joined.size());
  } else {
    for (std::string_view piece : pieces) batch.add(piece.data(), piece.size());
  }
  batch.endUnit();
  LineTicket ticket;
  {
    std::lock_guard lock(state_->mutex);
    struct Clear {
      HeldLines& held;
      ~Clear() { held.bytes.clear(); }
    } clear{held};
    ticket = state_->submit(batch);
  }
  if (ticket != 0) {
    held.dueStream = this;
    held.dueTicket = ticket;
  }
}

void OutputStream::queue(std::span<const std::string_view> pieces) {
  flushHeldLines();
  std::string line;
  for (std::string_view piece : pieces) line.append(piece);
  iovec whole{line.data(), line.size()};
  std::lock_guard lock(state_->mutex);
  HeldLines& held = heldLines();
  held.dueStream = this;
  held.dueTicket = state_->enqueue(&whole, 1, 0, 0, false);
}

void prepareHeldLines() { heldLines().bytes.reserve(kHeldReserve); }

LinesDue flushHeldLines() noexcept {
  // A thread that never held a line has nothing to flush, and nothing is
  // made for it here.
  if (ThreadHeldLines::current() == nullptr) return LinesDue{};
  HeldLines& held = *ThreadHeldLines::current();
  if (held.bytes.size() > 0) {
    OutputStream* stream = held.stream;
    Batch batch;
    batch.add(held.bytes.data(), held.bytes.size());
    batch.endUnit();
    LineTicket ticket = 0;
    {
      std::lock_guard lock(stream->state_->mutex);
      try {
        ticket = stream->state_->submit(batch);
      } catch (const std::exception&) {
        // No memory or thread to queue them with: the lines are lost.
      }
    }
    held.bytes.clear();
    if (ticket != 0) {
      held.dueStream = stream;
      held.dueTicket = ticket;
    }
  }
  if (held.dueTicket != 0) {
    if (!held.dueStream->isOut(held.dueTicket)) return LinesDue{held.dueStream, held.dueTicket};
    held.dueTicket = 0;
  }
  return LinesDue{};
}

bool OutputStream::isOut(LineTicket ticket) const {
  return ticket <= state_->out_.load(std::memory_order_acquire);
}

bool OutputStream::wakeWhenOut(LinesWaiter& waiter, LineTicket ticket) {
  std::lock_guard lock(state_->mutex);
  if (isOut(ticket)) return false;
  waiter.ticket = ticket;
  if (!waiter.listed) {
    waiter.next = state_->waiters;
    state_->waiters = &waiter;
    waiter.listed = true;
  }
  return true;
}

void OutputStream::forget(LinesWaiter& waiter) noexcept {
  std::lock_guard lock(state_->mutex);
  for (LinesWaiter** at = &state_->waiters; *at != nullptr; at = &(*at)->next) {
    if (*at == &waiter) {
      *at = waiter.next;
      break;
    }
  }
  waiter.listed = false;
}

void OutputStream::write(std::string_view bytes) {
  Batch batch;
  batch.add(bytes.data(), bytes.size());
  batch.endUnit();
  std::lock_guard lock(state_->mutex);
  try {
    state_->submit(batch);
  } catch (const std::exception&) {
    // No memory or thread to queue it with: the line is lost.
  }
}

void OutputStream::writeAndWait(std::string_view bytes) {
  Batch batch;
  batch.add(bytes.data(), bytes.size());
  batch.endUnit();
  std::unique_lock lock(state_->mutex);
  LineTicket ticket;
  try {
    ticket = state_->submit(batch);
  } catch (const std::exception&) {
    return;
  }
  if (ticket == 0) return;
  state_->progress.wait(lock, [&] { return isOut(ticket) || state_->stopping; });
}

void OutputStream::drain(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  state_->progress.wait_for(lock, timeout, [this] { return isOut(state_->queued) || state_->stopping; });
}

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
