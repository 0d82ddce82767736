// Standard output and standard error: one write per line, serialised per
// stream, and never blocking an event-loop thread on a stream that can block.
#include "http_service/shell/stdio.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <ctime>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>

namespace http_service {

namespace {
// A write to a regular file or to /dev/null never waits for a reader, so it
// can be made on the calling thread without holding up anything else.
bool cannotBlock(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) return true;
  return false;
}

// Room for a line queued for the writer thread, with the handler that
// resumes its writer.
constexpr std::size_t kQueuedWriteSize = 128;

// Lines up to this size are held and gathered; longer ones are written at
// once rather than copied.
constexpr std::size_t kHeldLineLimit = 4096;

// Short lines written on this thread and not yet handed to their stream.
struct HeldLines {
  OutputStream* stream = nullptr;
  std::string bytes;
};

HeldLines& heldLines() {
  thread_local HeldLines held;
  return held;
}
}  // namespace

void flushHeldLines() noexcept {
  HeldLines& held = heldLines();
  if (held.bytes.empty()) return;
  held.stream->writeNow(held.bytes);
  held.bytes.clear();
}

OutputStream::OutputStream(int fd) : fd_(fd), direct_(cannotBlock(fd)) {
  if (!direct_) writer_ = std::thread([this] { writerLoop(); });
}

OutputStream::~OutputStream() {
  if (writer_.joinable()) {
    {
      std::lock_guard lock(queueMutex_);
      stopping_ = true;
    }
    queueReady_.notify_one();
    writer_.join();
  }
}

std::size_t OutputStream::writeVector(const struct iovec* iov, int count) {
  // One writev hands the whole batch over at once; the loop only continues a
  // write that the system cut short (the rest of a piece cut part-way goes
  // alone, so nothing is allocated), and gives up on any failure (a reader
  // that went away must not end the process or stall the stream).
  std::size_t written = 0;
  std::size_t offset = 0;  // bytes of iov[0] already out
  while (count > 0) {
    ssize_t n;
    if (offset > 0) {
      struct iovec rest{static_cast<char*>(iov->iov_base) + offset, iov->iov_len - offset};
      n = ::writev(fd_, &rest, 1);
    } else {
      n = ::writev(fd_, iov, count);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // A stream handed to us in non-blocking mode: wait until it takes
        // more rather than cut the line short.
        struct pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0) continue;
      }
      return written;
    }
    if (n == 0) return written;
    written += static_cast<std::size_t>(n);
    std::size_t done = offset + static_cast<std::size_t>(n);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    offset = done;
  }
  return written;
}

void OutputStream::writeAll(const struct iovec* iov, int count) {
  // A line that a failed write cut short is finished first: until it is,
  // new lines are dropped rather than written after half a line.
  if (!unfinished_.empty()) {
    struct iovec rest{unfinished_.data(), unfinished_.size()};
    std::size_t done = writeVector(&rest, 1);
    unfinished_.erase(0, done);
    if (!unfinished_.empty()) return;
  }
  std::size_t done = writeVector(iov, count);
  for (int i = 0; i < count; ++i) {
    if (done < iov[i].iov_len) {
      // Pieces not begun are lost; the rest of the one begun is kept.
      if (done == 0) return;
      try {
        unfinished_.assign(static_cast<const char*>(iov[i].iov_base) + done, iov[i].iov_len - done);
      } catch (const std::bad_alloc&) {
        // No memory to keep it: at least end the cut line, so that the next
        // one starts on a line of its own.
        unfinished_.assign(1, '\n');
      }
      return;
    }
    done -= iov[i].iov_len;
  }
}

void OutputStream::writeNow(std::string_view bytes) {
  struct iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  std::lock_guard lock(writeMutex_);
  writeAll(&iov, 1);
}

void OutputStream::enqueue(Pending* pending) {
  {
    std::lock_guard lock(queueMutex_);
    pending->next = nullptr;
    if (queueTail_ != nullptr)
      queueTail_->next = pending;
    else
      queueHead_ = pending;
    queueTail_ = pending;
    ++inFlight_;
  }
  queueReady_.notify_one();
}

void OutputStream::drain(std::chrono::milliseconds timeout) {
  if (direct_) return;
  std::unique_lock lock(queueMutex_);
  drained_.wait_for(lock, timeout, [this] { return inFlight_ == 0; });
}

void OutputStream::writerLoop() {
  std::vector<Pending*> batch;
  std::vector<struct iovec> iov;
  batch.reserve(IOV_MAX);
  iov.reserve(IOV_MAX);
  for (;;) {
    {
      std::unique_lock lock(queueMutex_);
      queueReady_.wait(lock, [this] { return stopping_ || queueHead_ != nullptr; });
      if (queueHead_ == nullptr) return;
      // Lines that queued up while the previous write ran go out together.
      while (queueHead_ != nullptr && batch.size() < IOV_MAX) {
        batch.push_back(queueHead_);
        queueHead_ = queueHead_->next;
      }
      if (queueHead_ == nullptr) queueTail_ = nullptr;
    }
    iov.clear();
    for (const Pending* p : batch) iov.push_back({const_cast<char*>(p->bytes.data()), p->bytes.size()});
    {
      std::lock_guard lock(writeMutex_);
      writeAll(iov.data(), static_cast<int>(iov.size()));
    }
    std::size_t written = batch.size();
    for (Pending* p : batch) p->complete(p);
    {
      std::lock_guard lock(queueMutex_);
      inFlight_ -= written;
    }
    drained_.notify_all();
    batch.clear();
  }
}

asio::awaitable<void> OutputStream::writeBeforeResponse(std::string_view bytes) {
  if (direct_) {
    holdLine(std::span<const std::string_view>(&bytes, 1));
    co_return;
  }
  flushHeldLines();
  co_await write(bytes);
}

void OutputStream::holdLine(std::span<const std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  HeldLines& held = heldLines();
  if (held.stream != this || size > kHeldLineLimit) flushHeldLines();
  if (size > kHeldLineLimit) {
    // Too long to hold: written now, after the lines held before it, as one
    // piece, so that a write cut short is finished as the whole line.
    std::string line;
    line.reserve(size);
    for (std::string_view piece : pieces) line.append(piece);
    writeNow(line);
    return;
  }
  held.stream = this;
  for (std::string_view piece : pieces) held.bytes.append(piece);
}

asio::awaitable<void> OutputStream::write(std::string_view bytes) {
  if (direct_) {
    writeNow(bytes);
    co_return;
  }
  // The queued write's memory is taken here, where running out of it throws
  // to the caller: Asio cannot pass on an exception thrown while it starts an
  // operation that a coroutine awaits, and ends the process instead.
  struct Storage {
    void* block;
    ~Storage() { ::operator delete(block); }
  } storage{::operator new(kQueuedWriteSize)};
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, bytes, &storage](auto handler) {
        using Handler = decltype(handler);
        struct Queued : Pending {
          Queued(std::string_view b, Handler&& h) : Pending{b, &Queued::done}, handler(std::move(h)) {}
          // On the writer thread, once the line is written: resumes the
          // writer of the line on its own executor.
          static void done(Pending* pending) {
            auto* queued = static_cast<Queued*>(pending);
            auto executor = asio::get_associated_executor(queued->handler);
            asio::post(executor, [queued]() {
              Handler local(std::move(queued->handler));
              queued->~Queued();
              ::operator delete(queued);
              std::move(local)();
            });
          }
          Handler handler;
        };
        static_assert(sizeof(Queued) <= kQueuedWriteSize && alignof(Queued) <= alignof(std::max_align_t));
        enqueue(new (std::exchange(storage.block, nullptr)) Queued(bytes, std::move(handler)));
      },
      asio::use_awaitable);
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
