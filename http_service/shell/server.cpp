// The listener and the accept loop, which hands each accepted connection to
// an event loop in turn, and the threads the loops run on.
#include "http_service/shell/server.hpp"

#include <arpa/inet.h>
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
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http_service/shell/memory_limit.hpp"
#include "http_service/shell/service_loop.hpp"
#include "http_service/shell/stdio.hpp"

namespace http_service {

namespace {

constexpr int kKeepAliveSeconds = 15;
constexpr auto kFirstAcceptRetryDelay = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptRetryDelay = std::chrono::milliseconds(1000);

std::error_code lastError() { return std::error_code(errno, std::system_category()); }

// Options for the connections the listener accepts. Set once on the listener:
// accepted sockets inherit them, which saves system calls per connection.
// A failure to set one is no reason not to serve.
void setConnectionOptions(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int seconds = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  // Receives report what the socket still holds, so that a connection whose
  // request left nothing behind waits for the next one without another read.
  ::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &on, sizeof on);
}

enum class AcceptFailure { Retry, Temporary, Fatal };

AcceptFailure classify(int error) {
  switch (error) {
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

bool canOpen(int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A socket address for `host` (empty: every address) and `port`.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t size = 0;
  int family() const { return address.ss_family; }
};

Endpoint anyAddress(int family, std::uint16_t port) {
  Endpoint e;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&e.address);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(port);
    e.size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&e.address);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(port);
    e.size = sizeof *a;
  }
  return e;
}

std::optional<Endpoint> hostAddress(const std::string& host, std::uint16_t port) {
  Endpoint e = anyAddress(AF_INET6, port);
  if (::inet_pton(AF_INET6, host.c_str(), &reinterpret_cast<sockaddr_in6*>(&e.address)->sin6_addr) == 1) return e;
  e = anyAddress(AF_INET, port);
  if (::inet_pton(AF_INET, host.c_str(), &reinterpret_cast<sockaddr_in*>(&e.address)->sin_addr) == 1) return e;
  return std::nullopt;
}

int openSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

}  // namespace

// Accepts on the first loop, whose thread runs it, and hands connections to
// the loops in turn. A failure that passes (out of descriptors or memory, ...)
// is logged, and accepting starts again after a delay that doubles with
// each failure in a row; any other ends the accept loop.
class AcceptLoop final : public Watcher, private Timer {
 public:
  AcceptLoop(int listener, const std::vector<ServiceLoop*>& loops, std::promise<std::error_code>& ended)
      : listener_(listener), loops_(loops), ended_(ended) {}

  void ready(std::uint32_t) noexcept override {
    if (!armed() && !over_) acceptAll();
  }

 private:
  void expired() noexcept override { acceptAll(); }

  void acceptAll() noexcept {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        delay_ = std::chrono::milliseconds(0);
        hand(fd);
        continue;
      }
      // Nothing queued: the listener reports the next connection.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      int error = errno;
      switch (classify(error)) {
        case AcceptFailure::Retry:
          continue;
        case AcceptFailure::Temporary:
          if (retryLater(error)) return;
          continue;
        case AcceptFailure::Fatal:
          over_ = true;
          ended_.set_value(std::error_code(error, std::system_category()));
          return;
      }
    }
  }

  void hand(int fd) noexcept {
    ServiceLoop* target = loops_[next_];
    next_ = (next_ + 1) % loops_.size();
    if (target == ServiceLoop::current())
      target->adopt(fd);
    else
      target->handOver(fd);
  }

  // Logs the failure and waits before accepting again; false when there was
  // no memory for the wait, after pausing in place instead.
  bool retryLater(int error) noexcept {
    delay_ = delay_.count() == 0 ? kFirstAcceptRetryDelay : std::min(delay_ * 2, kMaxAcceptRetryDelay);
    // Out of memory is one of the conditions that pass: without memory for
    // the line, the loop still waits and accepts again.
    try {
      standardError().write(formatLogLine("http: Accept error: " + std::error_code(error, std::system_category()).message() +
                                          "; retrying in " + formatDelay(delay_)));
    } catch (const std::bad_alloc&) {
    }
    try {
      ServiceLoop::current()->loop().arm(*this, Clock::now() + delay_);
      return true;
    } catch (const std::bad_alloc&) {
      std::this_thread::sleep_for(delay_);
      return false;
    }
  }

  const int listener_;
  const std::vector<ServiceLoop*>& loops_;
  std::promise<std::error_code>& ended_;
  std::chrono::milliseconds delay_{0};
  std::size_t next_ = 0;
  bool over_ = false;
};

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
      service_(std::make_unique<Service>(router, config_.path, config_.log)),
      acceptResult_(acceptEnded_.get_future()) {}

Server::~Server() {
  stop();
  if (listener_ >= 0) ::close(listener_);
}

std::error_code Server::listen() {
  std::string host;
  std::uint16_t port = 0;
  if (!parseAddress(config_.address, host, port)) return std::make_error_code(std::errc::invalid_argument);
  Endpoint endpoint;
  bool dualStack = false;
  if (host.empty()) {
    // Every local address: one IPv6 socket that also takes IPv4 clients as
    // mapped addresses, IPv4 alone where there is no IPv6, IPv6 alone where
    // there is no IPv4.
    bool ipv6 = canOpen(AF_INET6);
    endpoint = anyAddress(ipv6 ? AF_INET6 : AF_INET, port);
    dualStack = ipv6 && canOpen(AF_INET);
  } else {
    std::optional<Endpoint> given = hostAddress(host, port);
    if (!given) return std::make_error_code(std::errc::invalid_argument);
    endpoint = *given;
  }
  int fd = openSocket(endpoint.family());
  if (fd < 0) return lastError();
  if (endpoint.family() == AF_INET6 && host.empty()) {
    int v6only = dualStack ? 0 : 1;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0 && dualStack) {
      // No dual-stack socket on this machine: fall back to IPv4.
      ::close(fd);
      endpoint = anyAddress(AF_INET, port);
      fd = openSocket(AF_INET);
      if (fd < 0) return lastError();
    }
  }
  // Lets the service bind again at once beside connections of an earlier run
  // that linger in TIME_WAIT; a second listener on the port still fails.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setConnectionOptions(fd);
  // The kernel caps the backlog at its own maximum, so asking for the
  // largest value gets the largest allowed.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.size) != 0 ||
      ::listen(fd, INT_MAX) != 0) {
    std::error_code ec = lastError();
    ::close(fd);
    return ec;
  }
  listener_ = fd;
  return {};
}

std::uint16_t Server::port() const {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

const MemoryBudget& Server::budget() const { return service_->budget; }

void Server::start() {
  if (started_ || listener_ < 0) return;
  started_ = true;
  try {
    // The streams stop() drains exist from here on (the log stream since the
    // service was made): stop() runs in the destructor, where making them
    // could fail.
    standardError();
    // Each loop is made on its own thread, with the caches it keeps there;
    // start() waits for them all, so that a thread that cannot starts
    // nothing.
    const unsigned count = config_.threads > 0 ? config_.threads : usableCpuCount();
    const std::uint64_t limit = config_.memoryLimit > 0 ? config_.memoryLimit : readMemoryLimit().bytes;
    service_->budget.setLimit(budgetWithin(limit, count));
    service_->loops = count;
    loops_.assign(count, nullptr);
    std::vector<std::future<void>> prepared;
    for (unsigned i = 0; i < count; ++i) {
      std::promise<void> ready;
      prepared.push_back(ready.get_future());
      threads_.emplace_back([this, i, ready = std::move(ready)]() mutable {
        std::optional<ServiceLoop> loop;
        try {
          loop.emplace(*service_);
        } catch (...) {
          ready.set_exception(std::current_exception());
          return;
        }
        loops_[i] = &*loop;
        ready.set_value();
        loop->run();
        // The accept loop's deadline lives in the first loop: it goes first.
        if (i == 0) accept_.reset();
        // stop() may still be telling the loop to stop: it goes once that
        // is done.
        for (unsigned seen = released_.load(); seen <= i; seen = released_.load()) released_.wait(seen);
      });
    }
    // Every thread has made its loop, or failed to, before any is stopped.
    std::exception_ptr failed;
    for (auto& done : prepared) {
      try {
        done.get();
      } catch (...) {
        if (!failed) failed = std::current_exception();
      }
    }
    if (failed) std::rethrow_exception(failed);
    accept_ = std::make_unique<AcceptLoop>(listener_, loops_, acceptEnded_);
    if (!loops_[0]->loop().watch(listener_, *accept_)) throw std::system_error(lastError(), "epoll_ctl");
  } catch (...) {
    stop();
    throw;
  }
}

std::error_code Server::wait() { return acceptResult_.get(); }

void Server::stop() {
  if (!started_) return;
  started_ = false;
  // Lines still queued for the output streams hold up responses on these
  // loops: let them go out before the loops go away.
  service_->log.drain(std::chrono::seconds(5));
  standardError().drain(std::chrono::seconds(5));
  // The first loop accepts and hands connections to the others: it ends
  // before they do.
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    if (loops_[i] != nullptr) loops_[i]->stop();
    released_.store(static_cast<unsigned>(i + 1));
    released_.notify_all();
    if (i == 0) threads_[0].join();
  }
  for (std::size_t i = 1; i < threads_.size(); ++i) threads_[i].join();
  threads_.clear();
  loops_.clear();
  accept_.reset();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

}  // namespace http_service
