// The listener and the accept loop, which hands each accepted connection to
// an event loop in turn, and the event loops themselves.
#include "http_service/shell/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/bind_allocator.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "http_service/shell/connection_turn.hpp"
#include "http_service/shell/stdio.hpp"
#include "http_service/shell/task.hpp"

namespace http_service {

namespace {
using asio::ip::tcp;

constexpr int kKeepAliveSeconds = 15;
constexpr auto kFirstAcceptRetryDelay = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptRetryDelay = std::chrono::milliseconds(1000);

// Options for the connections the listener accepts. Set once on the listener:
// accepted sockets inherit them, which saves system calls per connection.
void setConnectionOptions(tcp::acceptor& acceptor) {
  std::error_code ignored;
  acceptor.set_option(tcp::no_delay(true), ignored);
  acceptor.set_option(asio::socket_base::keep_alive(true), ignored);
  int fd = acceptor.native_handle();
  int seconds = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  // Receives report what the socket still holds, so that a connection whose
  // request left nothing behind waits for the next one without another read.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &on, sizeof on);
}

enum class AcceptFailure { Retry, Temporary, Fatal };

AcceptFailure classify(const std::error_code& ec) {
  switch (ec.value()) {
    // The connection died in the queue before it was accepted, or carries a
    // network error that belongs to it alone: take the next one.
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptFailure::Retry;
    // Conditions that pass: out of descriptors or memory, interrupted, timed out.
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
    case ETIMEDOUT:
    case ECONNRESET:
      return AcceptFailure::Temporary;
    default:
      return AcceptFailure::Fatal;
  }
}

std::string formatDelay(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

// Owns an accepted descriptor on its way to the loop that serves it, and
// closes it if it never gets there (the loop went away first).
class HandedDescriptor {
 public:
  explicit HandedDescriptor(int fd) : fd_(fd) {}
  HandedDescriptor(HandedDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HandedDescriptor& operator=(HandedDescriptor&&) = delete;
  ~HandedDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Runs on the loop that serves the connection: it registers the socket with
// its own reactor, on its own thread, and starts the wait within this
// handler, so the wait needs no first receive.
void adopt(HandedDescriptor fd, const tcp& protocol, asio::io_context& loop, const Service& service) {
  // Registering takes memory for the descriptor's reactor state, and waiting
  // for a record: without it the connection is dropped (the descriptor
  // closed), and the loop, whose handler this is, carries on.
  try {
    Socket socket(loop);
    std::error_code ec;
    socket.assign(protocol, fd.get(), ec);
    if (ec) return;  // not registered: the descriptor is closed, the connection dropped
    fd.release();
    serveAccepted(std::move(socket), service);
  } catch (const std::exception&) {
  }
}

// Hands an accepted connection to another loop, which adopts it on its own
// thread. Throws std::bad_alloc (closing the descriptor) when there is no
// memory to hand it over.
void handOver(HandedDescriptor fd, const tcp& protocol, asio::io_context& target, const Service& service) {
  asio::post(target, [fd = std::move(fd), protocol, &target, &service]() mutable {
    adopt(std::move(fd), protocol, target, service);
  });
}

// Memory for the one operation the accept loop waits on at a time (for the
// listener, or for its retry timer), taken with the loop: its waits need none
// of their own, so that with no memory left it still waits, and the loop it
// shares serves its connections meanwhile.
class ReservedOperation {
 public:
  template <typename T>
  class Allocator {
   public:
    using value_type = T;
    explicit Allocator(ReservedOperation& reserve) : reserve_(&reserve) {}
    template <typename U>
    Allocator(const Allocator<U>& other) : reserve_(other.reserve_) {}
    T* allocate(std::size_t n) {
      static_assert(sizeof(T) <= kSize && alignof(T) <= alignof(std::max_align_t));
      if (n != 1 || reserve_->taken_) throw std::bad_alloc();
      reserve_->taken_ = true;
      return reinterpret_cast<T*>(reserve_->bytes_);
    }
    void deallocate(T*, std::size_t) noexcept { reserve_->taken_ = false; }
    template <typename U>
    bool operator==(const Allocator<U>& other) const noexcept {
      return reserve_ == other.reserve_;
    }

   private:
    template <typename U>
    friend class Allocator;
    ReservedOperation* reserve_;
  };

  template <typename Handler>
  auto bind(Handler&& handler) {
    return asio::bind_allocator(Allocator<void>(*this), std::forward<Handler>(handler));
  }

 private:
  static constexpr std::size_t kSize = 256;
  alignas(std::max_align_t) unsigned char bytes_[kSize];
  bool taken_ = false;
};

// Accepts on the first loop, whose thread runs it, and hands connections to
// the loops in turn. It accepts with the system call itself and registers
// each connection with its loop in code of its own, where running out of
// memory drops that connection and nothing else (Asio's accept registers
// the socket inside its completion, where a failure would end this
// coroutine without a word). Running out of memory in its own work is a
// condition that passes, like ENOMEM from accept.
Task<std::error_code> acceptLoop(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& contexts,
                                 const Service& service) {
  std::chrono::milliseconds delay{0};
  std::size_t next = 0;
  asio::io_context& own = *contexts[0];
  std::error_code ignored;
  const tcp protocol = acceptor.local_endpoint(ignored).protocol();
  // Made before any failure: setting up timers later, when descriptors or
  // memory have run out, is exactly what must not be needed.
  asio::steady_timer retryTimer(acceptor.get_executor());
  ReservedOperation reserve;
  for (;;) {
    std::error_code ec;
    try {
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        delay = std::chrono::milliseconds(0);
        HandedDescriptor accepted(fd);
        asio::io_context& target = *contexts[next];
        next = (next + 1) % contexts.size();
        // Registered with this loop's reactor within the current handler:
        // the reactor has not run since, as serveAccepted needs.
        if (&target == &own)
          adopt(std::move(accepted), protocol, own, service);
        else
          handOver(std::move(accepted), protocol, target, service);
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = std::error_code(errno, std::system_category());
      } else {
        // Nothing queued: wait until a connection is.
        auto [waitEc] = co_await untilDone<std::error_code>(
            [&](auto handler) { acceptor.async_wait(tcp::acceptor::wait_read, reserve.bind(std::move(handler))); });
        if (!waitEc) continue;
        ec = waitEc;
      }
    } catch (const std::bad_alloc&) {
      // A connection handed over is dropped with it (its descriptor closed).
      ec = std::make_error_code(std::errc::not_enough_memory);
    }
    switch (classify(ec)) {
      case AcceptFailure::Retry:
        continue;
      case AcceptFailure::Temporary: {
        delay = delay.count() == 0 ? kFirstAcceptRetryDelay : std::min(delay * 2, kMaxAcceptRetryDelay);
        // Out of memory is one of the conditions that pass: without memory
        // for the line, the loop still waits and accepts again.
        try {
          std::string line =
              formatLogLine("http: Accept error: " + ec.message() + "; retrying in " + formatDelay(delay));
          std::string_view piece = line;
          standardError().hold(std::span<const std::string_view>(&piece, 1));
          // The line may wait for a standard error that is backed up; the
          // loop's thread never does.
          if (LinesDue due = flushHeldLines()) co_await due.stream->awaitOut(due.ticket, own.get_executor());
        } catch (const std::bad_alloc&) {
        }
        retryTimer.expires_after(delay);
        try {
          co_await untilDone<std::error_code>(
              [&](auto handler) { retryTimer.async_wait(reserve.bind(std::move(handler))); });
        } catch (const std::bad_alloc&) {
          // No memory for the timer's place in its queue: the thread
          // pauses in place rather than spin.
          std::this_thread::sleep_for(delay);
        }
        continue;
      }
      case AcceptFailure::Fatal: {
        acceptor.close(ignored);
        co_return ec;
      }
    }
  }
}

// Runs the accept loop on the first loop's thread. The loop ends only with a
// failure: an exception out of it is one too, and is passed on as such.
Detached runAcceptLoop(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& contexts,
                       const Service& service, std::promise<std::error_code>& ended) {
  try {
    ended.set_value(co_await acceptLoop(acceptor, contexts, service));
  } catch (...) {
    ended.set_exception(std::current_exception());
  }
}

bool parseAddress(const std::string& address, std::string& host, std::uint16_t& port) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string_view digits(address.data() + colon + 1, address.size() - colon - 1);
  unsigned value = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (err != std::errc() || end != digits.data() + digits.size() || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// One event loop per thread. Every loop registers its sockets on its own
// thread (the accept loop hands the others a bare descriptor), so a socket's
// reactor state is only ever touched by its loop's thread and Asio's
// per-socket locking is left out. The scheduler keeps its locking: other
// threads post to the loop.
//
// A loop's reactor (with its epoll, eventfd and timer descriptors) is made
// here, by making a socket, instead of with the loop's first connection: a
// loop that adopts a descriptor must not fail for want of descriptors then.
std::unique_ptr<asio::io_context> makeLoop() {
  auto loop = std::make_unique<asio::io_context>(ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  Socket{*loop};
  return loop;
}

bool canOpen(int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
}  // namespace

unsigned usableCpuCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

Server::Server(const Router& router, ServerConfig config)
    : config_(std::move(config)),
      service_{router, config_.path},
      acceptResult_(acceptEnded_.get_future()) {
  unsigned threads = config_.threads > 0 ? config_.threads : usableCpuCount();
  for (unsigned i = 0; i < threads; ++i) contexts_.push_back(makeLoop());
}

Server::~Server() { stop(); }

std::error_code Server::listen() {
  if (contexts_.empty()) return std::make_error_code(std::errc::operation_not_permitted);
  std::string host;
  std::uint16_t port = 0;
  if (!parseAddress(config_.address, host, port)) return std::make_error_code(std::errc::invalid_argument);
  std::error_code ec;
  tcp::endpoint endpoint;
  bool dualStack = false;
  if (host.empty()) {
    // Every local address: one IPv6 socket that also takes IPv4 clients as
    // mapped addresses, IPv4 alone where there is no IPv6, IPv6 alone where
    // there is no IPv4.
    bool ipv4 = canOpen(AF_INET);
    bool ipv6 = canOpen(AF_INET6);
    if (ipv6) {
      endpoint = tcp::endpoint(asio::ip::address_v6::any(), port);
      dualStack = ipv4;
    } else {
      endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
    }
  } else {
    asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec) return ec;
    endpoint = tcp::endpoint(address, port);
  }

  auto acceptor = std::make_unique<tcp::acceptor>(*contexts_[0]);
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return ec;
  int fd = acceptor->native_handle();
  // The listener is not handed down to child processes.
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  if (endpoint.protocol() == tcp::v6()) {
    std::error_code v6onlyError;
    acceptor->set_option(asio::ip::v6_only(!dualStack), v6onlyError);
    if (v6onlyError && dualStack) {
      // No dual-stack socket on this machine: fall back to IPv4.
      endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
      acceptor = std::make_unique<tcp::acceptor>(*contexts_[0]);
      acceptor->open(endpoint.protocol(), ec);
      if (ec) return ec;
      fd = acceptor->native_handle();
      ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
  }
  // Lets the service bind again at once beside connections of an earlier run
  // that linger in TIME_WAIT; a second listener on the port still fails.
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  setConnectionOptions(*acceptor);
  acceptor->bind(endpoint, ec);
  if (ec) return ec;
  // The kernel caps the backlog at its own maximum, so asking for the
  // largest value gets the largest allowed.
  acceptor->listen(INT_MAX, ec);
  if (ec) return ec;
  // The accept loop tries accept itself and waits only when nothing is queued.
  acceptor->non_blocking(true, ec);
  if (ec) return ec;
  acceptor_ = std::move(acceptor);
  return {};
}

std::uint16_t Server::port() const { return acceptor_ ? acceptor_->local_endpoint().port() : 0; }

void runLoop(asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
      // Asio allows run() to be called again after an exception.
    }
  }
}

void Server::start() {
  if (started_ || !acceptor_) return;
  started_ = true;
  // Each loop thread makes its own caches before it runs its loop; start()
  // waits for them all, so that a thread that cannot starts nothing.
  try {
    // The streams stop() drains exist from here on: stop() runs in the
    // destructor, where making them could fail.
    standardOutput();
    standardError();
    std::vector<std::future<void>> prepared;
    for (auto& context : contexts_) {
      std::promise<void> ready;
      prepared.push_back(ready.get_future());
      threads_.emplace_back([ctx = context.get(), ready = std::move(ready)]() mutable {
        std::optional<TurnThread> turnThread;
        try {
          turnThread.emplace(*ctx);
        } catch (...) {
          ready.set_exception(std::current_exception());
          return;
        }
        ready.set_value();
        auto guard = asio::make_work_guard(*ctx);
        runLoop(*ctx);
      });
    }
    for (auto& done : prepared) done.get();
    asio::post(*contexts_[0], [this] {
      try {
        runAcceptLoop(*acceptor_, contexts_, service_, acceptEnded_);
      } catch (...) {
        acceptEnded_.set_exception(std::current_exception());
      }
    });
  } catch (...) {
    stop();
    throw;
  }
}

std::error_code Server::wait() { return acceptResult_.get(); }

void Server::stop() {
  if (!started_) return;
  started_ = false;
  // Lines still queued for the output streams complete on these loops: let
  // them finish before the loops go away. (Loop threads that never ran
  // their loop are already done.)
  standardOutput().drain(std::chrono::seconds(5));
  standardError().drain(std::chrono::seconds(5));
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  acceptor_.reset();
  // Dropping the loops destroys the connections they still held, on this
  // thread, which has none of the loop threads' caches: what they held goes
  // back to the heap.
  contexts_.clear();
}

}  // namespace http_service
