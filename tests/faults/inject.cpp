// A fault injector for tests, loaded into serv with LD_PRELOAD: it makes the
// system calls and allocations the service depends on fail now and then, in
// the ways their manuals allow.
//
// Configured by the environment variable SERV_FAULTS, a list of key=value
// pairs separated by commas:
//   seed=N         the seed (default 1)
//   rate=R         the probability that an eligible system call fails
//                  (default 0)
//   CALL=R         the rate for one kind of call, overriding `rate`: recv,
//                  recvmsg, send, sendmsg, writev, accept, epoll_wait, stdout,
//                  setsockopt; and for allocations, which fail only when
//                  named: malloc (malloc, calloc, realloc), aligned
//                  (aligned_alloc, posix_memalign, memalign), new, mmap
//                  (anonymous mappings, and growing them with mremap)
//   threads_from_start=0|1  1: allocations fail from the start, before any
//                  connection (on the threads the process starts): a
//                  start-up that fails.
//   main_too=0|1   1: the main thread's allocations may fail as well, from
//                  the first line of main (its static set-up before main is
//                  left alone).
//   armed=0|1      whether injection starts at once (default 1); SIGUSR1
//                  switches it on and off
//   report=PATH    where SIGUSR2 writes the counters (default stderr)
//
// Whether a call fails, and how, depends only on the seed, the kind of call
// and how many calls of that kind came before it: the same seed gives the
// same sequence of faults per kind. (Which request meets the n-th receive
// still depends on how the threads interleave.)
//
// What each kind does when it fails:
// - recv, recvmsg: EINTR, EAGAIN, ECONNRESET or ENOMEM without receiving, or
//   a short read (the real call with a smaller size).
// - send, sendmsg, writev on a socket: EINTR, EAGAIN, EPIPE, ECONNRESET or
//   ENOBUFS without sending, or a short write.
// - accept, accept4: every errno of the service's accept loop. The ones that
//   report a connection that died in the queue (ECONNABORTED, EPROTO,
//   ECONNRESET, the network errors) really take the pending connection and
//   close it, as the kernel does; the others leave it queued.
// - epoll_wait: EINTR.
// - write, writev on standard output: EINTR, EAGAIN, ENOSPC, or a short write.
//   Standard output is descriptor 1, and the descriptions of it that the
//   service opens for itself through /proc/self/fd/1 (seen through open: one
//   for writes that must not wait, one for its writer thread); sendmsg on
//   descriptor 1 (a socket) counts as standard output too.
// - setsockopt: ENOMEM, ENOBUFS, ENOPROTOOPT.
// - malloc, calloc, realloc, aligned_alloc, posix_memalign, memalign: null;
//   operator new in all its forms: std::bad_alloc (nullptr for the nothrow
//   forms). On every thread the process starts (event loops, the accept
//   loop, the standard output writer, ...) once its own code runs (a
//   sanitizer's start-up of the thread is left alone), but only once a
//   connection has been accepted: start-up allocates freely. The main thread,
//   which starts the service and then only waits, is left alone too, unless
//   main_too=1. mmap and mremap fail with ENOMEM for anonymous mappings
//   (the memory of request bodies), the same way.
//
// Tests that run in-process with the injector preloaded make allocations
// fail on demand through the functions declared in
// tests/support/allocation_faults.hpp, whatever the settings above.
//
// A spurious EAGAIN, or a short read or write on a socket that still has
// bytes or room, is only allowed when the caller learns of new readiness: an
// edge-triggered caller takes either as "drained" or "full" and waits for
// the next event, which would never come. So after such a fault the
// descriptor is re-armed in the epoll set that holds it (the registration
// seen through epoll_ctl), which raises a new event when it is ready, as if
// the bytes or the room had come just after the call; descriptors outside
// any epoll set get no such faults.
//
// On SIGUSR2 it writes one line per call kind ("calls KIND N": calls seen,
// "eligible KIND N": calls that could have failed) and one per kind and
// fault that happened ("fault KIND ERRNO N"), then the allocation failures
// on event-loop threads and on the others ("allocation-faults loop N",
// "allocation-faults other N") and the live allocation count
// ("live-allocations N"), to the report file.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

namespace {

enum Kind { kRecv, kRecvmsg, kSend, kSendmsg, kWritev, kAccept, kEpollWait, kStdout, kSetsockopt, kMalloc,
            kAligned, kNew, kMapped, kKinds };
const char* const kKindNames[kKinds] = {"recv",   "recvmsg",    "send",   "sendmsg", "writev",  "accept",
                                        "epoll_wait", "stdout", "setsockopt", "malloc", "aligned", "new",
                                        "mmap"};

// A fault: an errno, or 0 for a short read or write.
constexpr int kShort = 0;
constexpr int kMaxFaults = 17;
struct FaultSet {
  int count;
  int errnos[kMaxFaults];
};
const FaultSet kFaults[kKinds] = {
    {5, {EINTR, EAGAIN, ECONNRESET, ENOMEM, kShort}},
    {5, {EINTR, EAGAIN, ECONNRESET, ENOMEM, kShort}},
    {6, {EINTR, EAGAIN, EPIPE, ECONNRESET, ENOBUFS, kShort}},
    {6, {EINTR, EAGAIN, EPIPE, ECONNRESET, ENOBUFS, kShort}},
    {6, {EINTR, EAGAIN, EPIPE, ECONNRESET, ENOBUFS, kShort}},
    {17, {ECONNABORTED, EPROTO, ENETDOWN, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH,
          EINTR, EMFILE, ENFILE, ENOBUFS, ENOMEM, EAGAIN, ETIMEDOUT, ECONNRESET}},
    {1, {EINTR}},
    {4, {EINTR, EAGAIN, ENOSPC, kShort}},
    {3, {ENOMEM, ENOBUFS, ENOPROTOOPT}},
    {1, {ENOMEM}},
    {1, {ENOMEM}},
    {1, {ENOMEM}},
    {1, {ENOMEM}},
};

struct Config {
  std::uint64_t seed = 1;
  std::uint32_t threshold[kKinds] = {};  // out of 2^32
  bool threadsFromStart = false;
  bool mainToo = false;
  char report[256] = {};
};
Config config;
std::atomic<bool> armed{true};
std::atomic<bool> accepted{false};
// Allocation kinds that fail on every thread not exempted, asked for by an
// in-process test: 1 malloc, 2 aligned, 4 new.
std::atomic<unsigned> failingOnDemand{0};
std::atomic<std::uint64_t> allocationFaults[2];  // on other threads, on event-loop threads

std::atomic<std::uint64_t> calls[kKinds];
std::atomic<std::uint64_t> eligible[kKinds];
std::atomic<std::uint64_t> faultCounts[kKinds][kMaxFaults];
std::atomic<std::int64_t> liveAllocations{0};

// Per thread: whether it runs an event loop, whether the injector is inside
// an allocation of its own (operator new calling malloc), and whether an
// in-process test exempted it from failures on demand.
__thread bool loopThread __attribute__((tls_model("initial-exec"))) = false;
__thread bool inAllocation __attribute__((tls_model("initial-exec"))) = false;
__thread bool exempt __attribute__((tls_model("initial-exec"))) = false;
// Whether the thread's own code runs: set once a thread the process started
// enters its start routine; never on the main thread.
__thread bool running __attribute__((tls_model("initial-exec"))) = false;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// What the next eligible call of `kind` does: -1 nothing, otherwise the index
// of its fault; `extra` gets more random bits (the length of a short call).
int decide(Kind kind, std::uint64_t& extra) {
  if (!armed.load(std::memory_order_relaxed) || config.threshold[kind] == 0) return -1;
  std::uint64_t n = eligible[kind].fetch_add(1, std::memory_order_relaxed);
  std::uint64_t h = mix(config.seed ^ mix(static_cast<std::uint64_t>(kind) << 56 ^ n));
  if (static_cast<std::uint32_t>(h) >= config.threshold[kind]) return -1;
  extra = mix(h);
  return static_cast<int>((h >> 32) % static_cast<std::uint64_t>(kFaults[kind].count));
}

void count(Kind kind, int fault) { faultCounts[kind][fault].fetch_add(1, std::memory_order_relaxed); }

int fail(Kind kind, int fault) {
  count(kind, fault);
  errno = kFaults[kind].errnos[fault];
  return -1;
}

// The real functions, found after this library.
template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
#define REAL(name) \
  static auto real = next<decltype(&::name)>(#name); \
  (void)real

// --- epoll registrations, for re-arming after a spurious EAGAIN ------------

constexpr int kMaxTracked = 1 << 16;
// Per descriptor: the epoll set (high 32 bits, +1 so that 0 means none) and
// the events (low 32 bits); and the event's data.
std::atomic<std::uint64_t> epollSet[kMaxTracked];
std::atomic<std::uint64_t> epollData[kMaxTracked];

void rearm(int fd) {
  if (fd < 0 || fd >= kMaxTracked) return;
  std::uint64_t set = epollSet[fd].load(std::memory_order_acquire);
  if (set == 0) return;
  epoll_event ev{};
  ev.events = static_cast<std::uint32_t>(set);
  ev.data.u64 = epollData[fd].load(std::memory_order_acquire);
  syscall(SYS_epoll_ctl, static_cast<int>(set >> 32) - 1, EPOLL_CTL_MOD, fd, &ev);
}

bool rearmable(int fd) { return fd >= 0 && fd < kMaxTracked && epollSet[fd].load(std::memory_order_acquire) != 0; }

// Whether a fault that took nothing may be returned on `fd`: EAGAIN only
// where the descriptor can be re-armed.
bool allowed(int fd, int err) { return err != EAGAIN || rearmable(fd); }

// A short read or write on a socket tells the caller that the socket is
// drained or full, and an edge-triggered caller then waits for the next
// event. The socket cut short by the injector may still have bytes or room,
// so it is re-armed, as if they had come just after the call.
ssize_t shortCall(int fd, ssize_t result) {
  int saved = errno;
  rearm(fd);
  errno = saved;
  return result;
}

int failRearmed(Kind kind, int fault, int fd) {
  int err = kFaults[kind].errnos[fault];
  fail(kind, fault);
  if (err == EAGAIN || err == ECONNABORTED || err == EPROTO) rearm(fd);
  errno = err;
  return -1;
}

// --- the report --------------------------------------------------------------

void put(char*& out, const char* text) {
  while (*text) *out++ = *text++;
}
void putNumber(char*& out, std::int64_t value) {
  if (value < 0) {
    *out++ = '-';
    value = -value;
  }
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
}

const char* errnoName(int err) {
  switch (err) {
    case kShort: return "short";
    case EINTR: return "EINTR";
    case EAGAIN: return "EAGAIN";
    case ECONNRESET: return "ECONNRESET";
    case ENOMEM: return "ENOMEM";
    case EPIPE: return "EPIPE";
    case ENOBUFS: return "ENOBUFS";
    case ECONNABORTED: return "ECONNABORTED";
    case EPROTO: return "EPROTO";
    case ENETDOWN: return "ENETDOWN";
    case ENOPROTOOPT: return "ENOPROTOOPT";
    case EHOSTDOWN: return "EHOSTDOWN";
    case ENONET: return "ENONET";
    case EHOSTUNREACH: return "EHOSTUNREACH";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    case ENETUNREACH: return "ENETUNREACH";
    case EMFILE: return "EMFILE";
    case ENFILE: return "ENFILE";
    case ETIMEDOUT: return "ETIMEDOUT";
    case ENOSPC: return "ENOSPC";
  }
  return "?";
}

// Async-signal-safe: formats into a static buffer and writes it with raw
// system calls.
void writeReport() {
  static char text[16384];
  char* out = text;
  for (int k = 0; k < kKinds; ++k) {
    put(out, "calls ");
    put(out, kKindNames[k]);
    put(out, " ");
    putNumber(out, static_cast<std::int64_t>(calls[k].load()));
    put(out, "\neligible ");
    put(out, kKindNames[k]);
    put(out, " ");
    putNumber(out, static_cast<std::int64_t>(eligible[k].load()));
    put(out, "\n");
    for (int f = 0; f < kFaults[k].count; ++f) {
      std::uint64_t n = faultCounts[k][f].load();
      if (n == 0) continue;
      put(out, "fault ");
      put(out, kKindNames[k]);
      put(out, " ");
      put(out, errnoName(kFaults[k].errnos[f]));
      put(out, " ");
      putNumber(out, static_cast<std::int64_t>(n));
      put(out, "\n");
    }
  }
  put(out, "allocation-faults loop ");
  putNumber(out, static_cast<std::int64_t>(allocationFaults[1].load()));
  put(out, "\nallocation-faults other ");
  putNumber(out, static_cast<std::int64_t>(allocationFaults[0].load()));
  put(out, "\nlive-allocations ");
  putNumber(out, liveAllocations.load());
  put(out, "\narmed ");
  putNumber(out, armed.load() ? 1 : 0);
  put(out, "\nend\n");
  int fd = 2;
  if (config.report[0] != '\0')
    fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, config.report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd < 0) return;
  const char* p = text;
  while (p < out) {
    long n = syscall(SYS_write, fd, p, static_cast<std::size_t>(out - p));
    if (n <= 0) break;
    p += n;
  }
  if (fd != 2) syscall(SYS_close, fd);
}

void onToggle(int) {
  int saved = errno;
  armed.store(!armed.load());
  errno = saved;
}
void onReport(int) {
  int saved = errno;
  writeReport();
  errno = saved;
}

// --- configuration -------------------------------------------------------------

std::uint32_t toThreshold(const char* text) {
  double rate = std::strtod(text, nullptr);
  if (rate <= 0) return 0;
  if (rate >= 1) return 0xffffffffu;
  return static_cast<std::uint32_t>(rate * 4294967296.0);
}

void configure() {
  const char* env = getenv("SERV_FAULTS");
  if (env == nullptr) return;
  char settings[1024];
  std::strncpy(settings, env, sizeof settings - 1);
  settings[sizeof settings - 1] = '\0';
  std::uint32_t perKind[kKinds];
  bool set[kKinds] = {};
  std::uint32_t defaultThreshold = 0;
  for (char* item = std::strtok(settings, ","); item != nullptr; item = std::strtok(nullptr, ",")) {
    char* eq = std::strchr(item, '=');
    if (eq == nullptr) continue;
    *eq = '\0';
    const char* value = eq + 1;
    if (std::strcmp(item, "seed") == 0) {
      config.seed = std::strtoull(value, nullptr, 10);
    } else if (std::strcmp(item, "rate") == 0) {
      defaultThreshold = toThreshold(value);
    } else if (std::strcmp(item, "threads_from_start") == 0) {
      config.threadsFromStart = std::strcmp(value, "0") != 0;
    } else if (std::strcmp(item, "main_too") == 0) {
      config.mainToo = std::strcmp(value, "0") != 0;
    } else if (std::strcmp(item, "armed") == 0) {
      armed.store(std::strcmp(value, "0") != 0);
    } else if (std::strcmp(item, "report") == 0) {
      std::strncpy(config.report, value, sizeof config.report - 1);
    } else {
      for (int k = 0; k < kKinds; ++k)
        if (std::strcmp(item, kKindNames[k]) == 0) {
          perKind[k] = toThreshold(value);
          set[k] = true;
        }
    }
  }
  // Allocations fail only where asked for by name.
  for (int k = 0; k < kKinds; ++k)
    config.threshold[k] = set[k] ? perKind[k] : k == kMalloc || k == kAligned || k == kNew || k == kMapped ? 0 : defaultThreshold;
}

__attribute__((constructor)) void start() {
  configure();
  struct sigaction sa {};
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = onToggle;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = onReport;
  sigaction(SIGUSR2, &sa, nullptr);
}

// --- helpers for short calls -----------------------------------------------------

std::size_t shorter(std::size_t len, std::uint64_t extra) { return 1 + static_cast<std::size_t>(extra % (len - 1)); }

std::size_t iovTotal(const iovec* iov, std::size_t count) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += iov[i].iov_len;
  return total;
}

// Copies `iov` into `out` cut to `limit` bytes; returns the new count.
std::size_t cutIov(const iovec* iov, std::size_t count, std::size_t limit, iovec* out, std::size_t room) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < count && n < room && limit > 0; ++i) {
    out[n] = iov[i];
    if (out[n].iov_len > limit) out[n].iov_len = limit;
    limit -= out[n].iov_len;
    ++n;
  }
  return n;
}

constexpr std::size_t kMaxIov = 64;

}  // namespace

// --- receives ------------------------------------------------------------------

extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
  REAL(recv);
  calls[kRecv].fetch_add(1, std::memory_order_relaxed);
  std::uint64_t extra = 0;
  int f = decide(kRecv, extra);
  if (f < 0) return real(fd, buf, len, flags);
  int err = kFaults[kRecv].errnos[f];
  if (err == kShort) {
    if (len < 2 || !rearmable(fd)) return real(fd, buf, len, flags);
    count(kRecv, f);
    return shortCall(fd, real(fd, buf, shorter(len, extra), flags));
  }
  if (!allowed(fd, err)) return real(fd, buf, len, flags);
  return failRearmed(kRecv, f, fd);
}

extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags) {
  REAL(recvmsg);
  calls[kRecvmsg].fetch_add(1, std::memory_order_relaxed);
  std::uint64_t extra = 0;
  int f = decide(kRecvmsg, extra);
  if (f < 0) return real(fd, msg, flags);
  int err = kFaults[kRecvmsg].errnos[f];
  if (err == kShort) {
    std::size_t total = iovTotal(msg->msg_iov, msg->msg_iovlen);
    if (total < 2 || msg->msg_iovlen > kMaxIov || !rearmable(fd)) return real(fd, msg, flags);
    count(kRecvmsg, f);
    iovec cut[kMaxIov];
    iovec* original = msg->msg_iov;
    std::size_t originalLen = msg->msg_iovlen;
    msg->msg_iovlen = cutIov(original, originalLen, shorter(total, extra), cut, kMaxIov);
    msg->msg_iov = cut;
    ssize_t n = real(fd, msg, flags);
    msg->msg_iov = original;
    msg->msg_iovlen = originalLen;
    return shortCall(fd, n);
  }
  if (!allowed(fd, err)) return real(fd, msg, flags);
  return failRearmed(kRecvmsg, f, fd);
}

// --- sends ----------------------------------------------------------------------

extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
  REAL(send);
  calls[kSend].fetch_add(1, std::memory_order_relaxed);
  std::uint64_t extra = 0;
  int f = decide(kSend, extra);
  if (f < 0) return real(fd, buf, len, flags);
  int err = kFaults[kSend].errnos[f];
  if (err == kShort) {
    if (len < 2 || !rearmable(fd)) return real(fd, buf, len, flags);
    count(kSend, f);
    return shortCall(fd, real(fd, buf, shorter(len, extra), flags));
  }
  if (!allowed(fd, err)) return real(fd, buf, len, flags);
  return failRearmed(kSend, f, fd);
}

extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  REAL(sendmsg);
  if (fd == STDOUT_FILENO) {
    // Standard output on a stream socket: the faults of standard output.
    calls[kStdout].fetch_add(1, std::memory_order_relaxed);
    std::uint64_t extra = 0;
    int f = decide(kStdout, extra);
    if (f < 0) return real(fd, msg, flags);
    if (kFaults[kStdout].errnos[f] == kShort) {
      std::size_t total = iovTotal(msg->msg_iov, msg->msg_iovlen);
      if (total < 2 || msg->msg_iovlen > kMaxIov) return real(fd, msg, flags);
      count(kStdout, f);
      iovec cut[kMaxIov];
      msghdr shortened = *msg;
      shortened.msg_iovlen = cutIov(msg->msg_iov, msg->msg_iovlen, shorter(total, extra), cut, kMaxIov);
      shortened.msg_iov = cut;
      return real(fd, &shortened, flags);
    }
    return fail(kStdout, f);
  }
  calls[kSendmsg].fetch_add(1, std::memory_order_relaxed);
  std::uint64_t extra = 0;
  int f = decide(kSendmsg, extra);
  if (f < 0) return real(fd, msg, flags);
  int err = kFaults[kSendmsg].errnos[f];
  if (err == kShort) {
    std::size_t total = iovTotal(msg->msg_iov, msg->msg_iovlen);
    if (total < 2 || msg->msg_iovlen > kMaxIov || !rearmable(fd)) return real(fd, msg, flags);
    count(kSendmsg, f);
    iovec cut[kMaxIov];
    msghdr shortened = *msg;
    shortened.msg_iovlen = cutIov(msg->msg_iov, msg->msg_iovlen, shorter(total, extra), cut, kMaxIov);
    shortened.msg_iov = cut;
    return shortCall(fd, real(fd, &shortened, flags));
  }
  if (!allowed(fd, err)) return real(fd, msg, flags);
  return failRearmed(kSendmsg, f, fd);
}

// Standard output: a line cut short or lost, as a full disk or a slow reader
// would.
namespace {
// The descriptors the service opened on /proc/self/fd/1, or -1.
std::atomic<int> stdoutCopies[2] = {-1, -1};

bool isStdout(int fd) {
  return fd == STDOUT_FILENO || (fd >= 0 && (fd == stdoutCopies[0].load(std::memory_order_relaxed) ||
                                             fd == stdoutCopies[1].load(std::memory_order_relaxed)));
}

ssize_t outputFault(int fd, int f, std::uint64_t extra, const iovec* iov, int count, bool& handled) {
  int err = kFaults[kStdout].errnos[f];
  handled = true;
  if (err == kShort) {
    std::size_t total = iovTotal(iov, static_cast<std::size_t>(count));
    if (total < 2 || count > static_cast<int>(kMaxIov)) {
      handled = false;
      return 0;
    }
    ::count(kStdout, f);
    iovec cut[kMaxIov];
    std::size_t n = cutIov(iov, static_cast<std::size_t>(count), shorter(total, extra), cut, kMaxIov);
    return syscall(SYS_writev, fd, cut, n);
  }
  return fail(kStdout, f);
}
}  // namespace

extern "C" ssize_t writev(int fd, const iovec* iov, int iovcnt) {
  REAL(writev);
  // Standard error carries the accept loop's retry line: left alone.
  if (fd == STDERR_FILENO) return real(fd, iov, iovcnt);
  Kind kind = isStdout(fd) ? kStdout : kWritev;
  calls[kind].fetch_add(1, std::memory_order_relaxed);
  std::uint64_t extra = 0;
  int f = decide(kind, extra);
  if (f < 0) return real(fd, iov, iovcnt);
  if (kind == kStdout) {
    bool handled = false;
    ssize_t n = outputFault(fd, f, extra, iov, iovcnt, handled);
    return handled ? n : real(fd, iov, iovcnt);
  }
  int err = kFaults[kWritev].errnos[f];
  if (err == kShort) {
    std::size_t total = iovTotal(iov, static_cast<std::size_t>(iovcnt));
    if (total < 2 || iovcnt > static_cast<int>(kMaxIov) || !rearmable(fd)) return real(fd, iov, iovcnt);
    count(kWritev, f);
    iovec cut[kMaxIov];
    std::size_t n = cutIov(iov, static_cast<std::size_t>(iovcnt), shorter(total, extra), cut, kMaxIov);
    return shortCall(fd, real(fd, cut, static_cast<int>(n)));
  }
  if (!allowed(fd, err)) return real(fd, iov, iovcnt);
  return failRearmed(kWritev, f, fd);
}

extern "C" ssize_t write(int fd, const void* buf, size_t len) {
  REAL(write);
  if (!isStdout(fd)) return real(fd, buf, len);
  calls[kStdout].fetch_add(1, std::memory_order_relaxed);
  std::uint64_t extra = 0;
  int f = decide(kStdout, extra);
  if (f < 0) return real(fd, buf, len);
  iovec iov{const_cast<void*>(buf), len};
  bool handled = false;
  ssize_t n = outputFault(fd, f, extra, &iov, 1, handled);
  return handled ? n : real(fd, buf, len);
}

// --- opening ---------------------------------------------------------------------
//
// The service may write standard output through descriptions of its own,
// opened through /proc/self/fd/1: those descriptors are standard output too.

namespace {
template <typename Open>
int noteOpen(const char* path, int flags, mode_t mode, Open realOpen) {
  int fd = realOpen(path, flags, mode);
  if (fd >= 0 && path != nullptr && std::strcmp(path, "/proc/self/fd/1") == 0) {
    int none = -1;
    if (!stdoutCopies[0].compare_exchange_strong(none, fd, std::memory_order_relaxed))
      stdoutCopies[1].store(fd, std::memory_order_relaxed);
  }
  return fd;
}

mode_t modeArgument(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}
}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  REAL(open);
  va_list args;
  va_start(args, flags);
  mode_t mode = modeArgument(flags, args);
  va_end(args);
  return noteOpen(path, flags, mode, [&](const char* p, int f, mode_t m) { return real(p, f, m); });
}

extern "C" int open64(const char* path, int flags, ...) {
  REAL(open64);
  va_list args;
  va_start(args, flags);
  mode_t mode = modeArgument(flags, args);
  va_end(args);
  return noteOpen(path, flags, mode, [&](const char* p, int f, mode_t m) { return real(p, f, m); });
}

// --- accepting --------------------------------------------------------------------

namespace {
// The errors that report a connection that died in the queue: the kernel
// takes it off the queue with them.
bool takesConnection(int err) {
  switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case ECONNRESET:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
  }
  return false;
}

template <typename Accept>
int acceptWithFaults(int fd, Accept realAccept) {
  calls[kAccept].fetch_add(1, std::memory_order_relaxed);
  std::uint64_t extra = 0;
  int f = decide(kAccept, extra);
  if (f >= 0) {
    int err = kFaults[kAccept].errnos[f];
    if (allowed(fd, err)) {
      if (takesConnection(err)) {
        int taken = realAccept();
        // Nothing was queued: report what the kernel said.
        if (taken < 0) return -1;
        syscall(SYS_close, taken);
      }
      return failRearmed(kAccept, f, fd);
    }
  }
  int result = realAccept();
  if (result >= 0) accepted.store(true, std::memory_order_relaxed);
  return result;
}
}  // namespace

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
  REAL(accept);
  return acceptWithFaults(fd, [&] { return real(fd, addr, len); });
}

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  REAL(accept4);
  return acceptWithFaults(fd, [&] { return real(fd, addr, len, flags); });
}

// --- the event loop ---------------------------------------------------------------

extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
  REAL(epoll_ctl);
  int result = real(epfd, op, fd, event);
  if (result == 0 && fd >= 0 && fd < kMaxTracked) {
    if (op == EPOLL_CTL_DEL) {
      epollSet[fd].store(0, std::memory_order_release);
    } else if (event != nullptr) {
      epollData[fd].store(event->data.u64, std::memory_order_release);
      epollSet[fd].store((static_cast<std::uint64_t>(epfd) + 1) << 32 | event->events, std::memory_order_release);
    }
  }
  return result;
}

extern "C" int epoll_wait(int epfd, epoll_event* events, int maxevents, int timeout) {
  REAL(epoll_wait);
  loopThread = true;
  calls[kEpollWait].fetch_add(1, std::memory_order_relaxed);
  std::uint64_t extra = 0;
  int f = decide(kEpollWait, extra);
  if (f >= 0) return fail(kEpollWait, f);
  return real(epfd, events, maxevents, timeout);
}

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  REAL(setsockopt);
  calls[kSetsockopt].fetch_add(1, std::memory_order_relaxed);
  std::uint64_t extra = 0;
  int f = decide(kSetsockopt, extra);
  if (f >= 0) return fail(kSetsockopt, f);
  return real(fd, level, name, value, len);
}

// --- allocation -------------------------------------------------------------------
//
// dlsym itself may allocate before the real functions are known: those
// requests are served from a small static arena and never freed.

namespace {
alignas(64) char arena[64 * 1024];
std::atomic<std::size_t> arenaUsed{0};

bool inArena(const void* p) { return p >= arena && p < arena + sizeof arena; }

void* arenaAlloc(std::size_t size) {
  std::size_t rounded = (size + 63) & ~std::size_t{63};
  std::size_t at = arenaUsed.fetch_add(rounded);
  if (at + rounded > sizeof arena) return nullptr;
  return arena + at;
}

using MallocFn = void* (*)(std::size_t);
using FreeFn = void (*)(void*);
using CallocFn = void* (*)(std::size_t, std::size_t);
using ReallocFn = void* (*)(void*, std::size_t);
using AlignedFn = void* (*)(std::size_t, std::size_t);
using PosixMemalignFn = int (*)(void**, std::size_t, std::size_t);

struct Allocator {
  MallocFn malloc = nullptr;
  FreeFn free = nullptr;
  CallocFn calloc = nullptr;
  ReallocFn realloc = nullptr;
  AlignedFn alignedAlloc = nullptr;
  AlignedFn memalign = nullptr;
  PosixMemalignFn posixMemalign = nullptr;
};
Allocator realAlloc;
__thread bool resolving __attribute__((tls_model("initial-exec"))) = false;

bool resolve() {
  if (realAlloc.free != nullptr) return true;
  if (resolving) return false;
  resolving = true;
  Allocator a;
  a.malloc = next<MallocFn>("malloc");
  a.calloc = next<CallocFn>("calloc");
  a.realloc = next<ReallocFn>("realloc");
  a.alignedAlloc = next<AlignedFn>("aligned_alloc");
  a.memalign = next<AlignedFn>("memalign");
  a.posixMemalign = next<PosixMemalignFn>("posix_memalign");
  a.free = next<FreeFn>("free");
  realAlloc = a;
  resolving = false;
  return true;
}

// Whether this allocation fails: on demand, or once serving has begun on
// any thread; never inside the injector's own operator new.
bool allocationFails(Kind kind) {
  calls[kind].fetch_add(1, std::memory_order_relaxed);
  if (inAllocation || !running) return false;
  bool fails;
  unsigned onDemand = kind == kMalloc ? 1u : kind == kAligned ? 2u : kind == kNew ? 4u : 8u;
  if ((failingOnDemand.load(std::memory_order_relaxed) & onDemand) != 0) {
    fails = !exempt;
  } else {
    if (!config.threadsFromStart && !accepted.load(std::memory_order_relaxed)) return false;
    std::uint64_t extra = 0;
    fails = decide(kind, extra) >= 0;
  }
  if (!fails) return false;
  count(kind, 0);
  allocationFaults[loopThread ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
  return true;
}

void* allocated(void* p) {
  if (p != nullptr) liveAllocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}
}  // namespace

extern "C" void* malloc(size_t size) {
  if (!resolve()) return arenaAlloc(size);
  if (allocationFails(kMalloc)) {
    errno = ENOMEM;
    return nullptr;
  }
  return allocated(realAlloc.malloc(size));
}

extern "C" void free(void* p) {
  if (p == nullptr || inArena(p)) return;
  liveAllocations.fetch_sub(1, std::memory_order_relaxed);
  if (resolve()) realAlloc.free(p);
}

extern "C" void* calloc(size_t n, size_t size) {
  if (!resolve()) {
    // The arena is zeroed static memory, never reused.
    if (size != 0 && n > SIZE_MAX / size) return nullptr;
    return arenaAlloc(n * size);
  }
  if (allocationFails(kMalloc)) {
    errno = ENOMEM;
    return nullptr;
  }
  return allocated(realAlloc.calloc(n, size));
}

extern "C" void* realloc(void* p, size_t size) {
  if (inArena(p)) {
    // Move out of the arena into real memory.
    void* moved = malloc(size);
    if (moved != nullptr) {
      std::size_t room = static_cast<std::size_t>(arena + sizeof arena - static_cast<char*>(p));
      std::memcpy(moved, p, size < room ? size : room);
    }
    return moved;
  }
  if (!resolve()) return arenaAlloc(size);
  if (allocationFails(kMalloc)) {
    errno = ENOMEM;
    return nullptr;
  }
  void* result = realAlloc.realloc(p, size);
  if (p == nullptr && result != nullptr) liveAllocations.fetch_add(1, std::memory_order_relaxed);
  if (p != nullptr && size == 0 && result == nullptr) liveAllocations.fetch_sub(1, std::memory_order_relaxed);
  return result;
}

extern "C" void* aligned_alloc(size_t alignment, size_t size) {
  if (!resolve()) return arenaAlloc(size);
  if (allocationFails(kAligned)) {
    errno = ENOMEM;
    return nullptr;
  }
  return allocated(realAlloc.alignedAlloc(alignment, size));
}

extern "C" void* memalign(size_t alignment, size_t size) {
  if (!resolve()) return arenaAlloc(size);
  if (allocationFails(kAligned)) {
    errno = ENOMEM;
    return nullptr;
  }
  return allocated(realAlloc.memalign(alignment, size));
}

extern "C" int posix_memalign(void** out, size_t alignment, size_t size) {
  if (!resolve()) {
    *out = arenaAlloc(size);
    return *out != nullptr ? 0 : ENOMEM;
  }
  if (allocationFails(kAligned)) return ENOMEM;
  int result = realAlloc.posixMemalign(out, alignment, size);
  if (result == 0) allocated(*out);
  return result;
}

// Anonymous mappings (the memory of request bodies) and their growth. The
// allocator's own mappings do not come through here: it calls the kernel
// directly.
extern "C" void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  REAL(mmap);
  if ((flags & MAP_ANONYMOUS) != 0 && allocationFails(kMapped)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return real(addr, length, prot, flags, fd, offset);
}

extern "C" void* mremap(void* old, size_t oldSize, size_t newSize, int flags, ...) {
  REAL(mremap);
  void* target = nullptr;
  if ((flags & MREMAP_FIXED) != 0) {
    va_list args;
    va_start(args, flags);
    target = va_arg(args, void*);
    va_end(args);
  }
  if (newSize > oldSize && allocationFails(kMapped)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return real(old, oldSize, newSize, flags, target);
}

// operator new: forwarded to the next definition (the C++ runtime's, or a
// sanitizer's, which pairs it with its operator delete), failing as the
// standard says. Its own call to malloc is not counted as a second chance.
namespace {
struct InAllocation {
  InAllocation() { inAllocation = true; }
  ~InAllocation() { inAllocation = false; }
};

// Fails as the form must (an exception, or null for a nothrow form), or
// calls the real one.
template <typename Real, typename... Args>
void* forwardNew(Real real, bool nothrow, Args... args) {
  if (allocationFails(kNew)) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  InAllocation guard;
  return real(args...);
}
}  // namespace

using Align = std::align_val_t;
using NoThrow = const std::nothrow_t&;

void* operator new(std::size_t size) {
  static auto real = next<void* (*)(std::size_t)>("_Znwm");
  return forwardNew(real, false, size);
}
void* operator new[](std::size_t size) {
  static auto real = next<void* (*)(std::size_t)>("_Znam");
  return forwardNew(real, false, size);
}
void* operator new(std::size_t size, NoThrow tag) noexcept {
  static auto real = next<void* (*)(std::size_t, NoThrow)>("_ZnwmRKSt9nothrow_t");
  return forwardNew(real, true, size, std::cref(tag));
}
void* operator new[](std::size_t size, NoThrow tag) noexcept {
  static auto real = next<void* (*)(std::size_t, NoThrow)>("_ZnamRKSt9nothrow_t");
  return forwardNew(real, true, size, std::cref(tag));
}
void* operator new(std::size_t size, Align align) {
  static auto real = next<void* (*)(std::size_t, Align)>("_ZnwmSt11align_val_t");
  return forwardNew(real, false, size, align);
}
void* operator new[](std::size_t size, Align align) {
  static auto real = next<void* (*)(std::size_t, Align)>("_ZnamSt11align_val_t");
  return forwardNew(real, false, size, align);
}
void* operator new(std::size_t size, Align align, NoThrow tag) noexcept {
  static auto real = next<void* (*)(std::size_t, Align, NoThrow)>("_ZnwmSt11align_val_tRKSt9nothrow_t");
  return forwardNew(real, true, size, align, std::cref(tag));
}
void* operator new[](std::size_t size, Align align, NoThrow tag) noexcept {
  static auto real = next<void* (*)(std::size_t, Align, NoThrow)>("_ZnamSt11align_val_tRKSt9nothrow_t");
  return forwardNew(real, true, size, align, std::cref(tag));
}

// --- threads ------------------------------------------------------------------------
//
// A thread's allocations may fail once its start routine runs: what runs
// before (a sanitizer's start-up of the thread) must not meet a failure it
// was never meant to handle.

namespace {
struct ThreadStart {
  void* (*routine)(void*);
  void* arg;
};

void* startRoutine(void* start) {
  ThreadStart s = *static_cast<ThreadStart*>(start);
  realAlloc.free(start);
  running = true;
  return s.routine(s.arg);
}
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
  REAL(pthread_create);
  // The injector's own record, taken past the failures and the counts.
  resolve();
  auto* start = static_cast<ThreadStart*>(realAlloc.malloc(sizeof(ThreadStart)));
  if (start == nullptr) return EAGAIN;
  *start = ThreadStart{routine, arg};
  int result = real(thread, attr, startRoutine, start);
  if (result != 0) realAlloc.free(start);
  return result;
}

// --- the main thread, with main_too=1 ------------------------------------------

namespace {
using Main = int (*)(int, char**, char**);
Main realMain = nullptr;

int mainWithFaults(int argc, char** argv, char** envp) {
  running = true;
  return realMain(argc, argv, envp);
}
}  // namespace

extern "C" int __libc_start_main(Main main, int argc, char** argv, void (*init)(), void (*fini)(),
                                 void (*rtldFini)(), void* stackEnd) {
  using Start = int (*)(Main, int, char**, void (*)(), void (*)(), void (*)(), void*);
  static auto real = next<Start>("__libc_start_main");
  if (config.mainToo) {
    realMain = main;
    main = mainWithFaults;
  }
  return real(main, argc, argv, init, fini, rtldFini, stackEnd);
}

// --- for in-process tests (see tests/support/allocation_faults.hpp) -----------

extern "C" void serv_faults_fail_allocations(unsigned kinds) {
  failingOnDemand.store(kinds, std::memory_order_relaxed);
}
extern "C" void serv_faults_exempt_this_thread() { exempt = true; }
extern "C" unsigned long long serv_faults_allocation_failures() {
  return allocationFaults[0].load() + allocationFaults[1].load();
}
