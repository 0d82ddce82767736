// The listener, the accept loop and the connection coroutine.
#include "http_service/server.hpp"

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
#include <string>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http_service/arrival.hpp"
#include "http_service/connection.hpp"
#include "http_service/output.hpp"
#include "http_service/request_head.hpp"
#include "http_service/response.hpp"

namespace http_service {

namespace {
using asio::ip::tcp;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// Bytes a request head may take from the socket: 1 MiB plus one read buffer.
constexpr std::size_t kHeadAllowance = (1u << 20) + 4096;
// How long a closing connection keeps its receiving side open after it has
// half-closed, so the client reads the response before any reset arrives.
constexpr auto kGracefulCloseDelay = std::chrono::milliseconds(500);
constexpr int kKeepAliveSeconds = 15;
constexpr auto kFirstAcceptRetryDelay = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptRetryDelay = std::chrono::milliseconds(1000);

// A head parser lent from a per-thread cache, so that a connection holds one
// only while it has a request on hand and busy connections do not allocate
// one per request.
class ParserLease {
 public:
  ParserLease() {
    auto& pool = cache();
    if (pool.empty()) {
      parser_ = std::make_unique<RequestHeadParser>();
    } else {
      parser_ = std::move(pool.back());
      pool.pop_back();
    }
    parser_->reset();
  }
  ~ParserLease() {
    auto& pool = cache();
    // A parser that took a huge head keeps its memory: let it go.
    if (pool.size() < kMaxCachedParsers && !parser_->holdsLargeBuffers()) pool.push_back(std::move(parser_));
  }
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;
  RequestHeadParser* operator->() { return parser_.get(); }

 private:
  static constexpr std::size_t kMaxCachedParsers = 64;
  static std::vector<std::unique_ptr<RequestHeadParser>>& cache() {
    thread_local std::vector<std::unique_ptr<RequestHeadParser>> pool;
    return pool;
  }
  std::unique_ptr<RequestHeadParser> parser_;
};

asio::awaitable<void> sleepFor(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(kNoThrow);
}

// Closes after a half-close and a pause, so that a client still sending its
// request receives the response instead of a reset.
asio::awaitable<void> closeGracefully(Connection& conn) {
  co_await conn.flush();
  conn.shutdownSend();
  co_await sleepFor(kGracefulCloseDelay);
  conn.close();
}

enum class Turn { Continue, Close };

// Reads, routes and answers one request. `lastWasPost` carries over between
// turns. `freshBytes` of the buffered bytes were received for this request
// and count against its head allowance; bytes left over from an earlier
// request do not.
asio::awaitable<Turn> serveOneRequest(Connection& conn, const Router& router, bool& lastWasPost,
                                      std::size_t freshBytes) {
  std::size_t allowance = kHeadAllowance - freshBytes;
  bool eof = false;
  bool readFailed = false;

  auto readMore = [&]() -> asio::awaitable<void> {
    if (allowance == 0) {
      eof = true;  // the allowance used up reads as the end of the stream
      co_return;
    }
    ReadOutcome outcome = co_await conn.fill(allowance, /*grow=*/true);
    allowance -= outcome.bytes;
    if (outcome.eof) eof = true;
    if (outcome.failed) readFailed = true;
  };

  // Old clients put a stray CRLF after a POST body: skip up to four bytes of it.
  if (lastWasPost) {
    while (conn.buffered().size() < 4 && !eof && !readFailed) co_await readMore();
    std::string_view peek = conn.buffered().substr(0, 4);
    std::size_t skip = 0;
    while (skip < peek.size() && (peek[skip] == '\r' || peek[skip] == '\n')) ++skip;
    conn.consume(skip);
  }

  ParserLease parser;
  ParseResult parsed;
  for (;;) {
    if (!conn.buffered().empty()) {
      parsed = parser->parse(conn.bufferedData(), conn.buffered().size());
      if (parsed.status != ParseStatus::NeedMore) break;
    }
    if (eof || readFailed) {
      if (allowance == 0) {
        co_await conn.write(kHeadTooLargeReply);
        co_await closeGracefully(conn);
      } else if (!readFailed && !conn.buffered().empty()) {
        // Part of a head, then the end of the stream.
        co_await conn.write(headErrorReply(HeadError::BadRequest));
        co_await conn.flush();
        conn.close();
      } else {
        // Responses held back for earlier pipelined requests still leave.
        co_await conn.flush();
        conn.close();
      }
      co_return Turn::Close;
    }
    co_await readMore();
  }

  if (parsed.status == ParseStatus::Invalid) {
    if (allowance == 0) {
      co_await conn.write(kHeadTooLargeReply);
      co_await closeGracefully(conn);
    } else {
      co_await conn.write(headErrorReply(parsed.error));
      co_await conn.flush();
      conn.close();
    }
    co_return Turn::Close;
  }

  // The head stays where it was parsed while the request is served; the
  // bytes after it move to a fresh read buffer.
  std::size_t headCapacity = 0;
  char* headBlock = conn.detachHead(parsed.consumed, headCapacity);
  struct HeadRelease {
    char* block;
    std::size_t capacity;
    ~HeadRelease() { Connection::releaseHead(block, capacity); }
  } headRelease{headBlock, headCapacity};

  const RequestHead& head = parser->head();
  lastWasPost = head.method == "POST";
  RequestBody body(conn, head);
  Request request(head, body);
  ResponseWriter writer(conn, request);

  // An unmet expectation skips the handler; its 417 still ends like any
  // response, so a body too big to skip closes the connection gracefully.
  if (head.expectFailed) {
    writer.header().set("Connection", "close");
    writer.setStatus(417);
  } else {
    co_await router.serve(writer, request);
  }
  co_await writer.finish();
  if (writer.reuseConnection()) co_return Turn::Continue;
  if (writer.closeGracefully())
    co_await closeGracefully(conn);
  else
    conn.close();
  co_return Turn::Close;
}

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

void serveAccepted(Socket socket, const Router& router);

asio::awaitable<std::error_code> acceptLoop(tcp::acceptor& acceptor,
                                            std::vector<std::unique_ptr<asio::io_context>>& contexts,
                                            const Router& router) {
  std::chrono::milliseconds delay{0};
  std::size_t next = 0;
  // Made before any failure: setting up timers later, when descriptors or
  // memory have run out, is exactly what must not be needed.
  asio::steady_timer retryTimer(acceptor.get_executor());
  for (;;) {
    asio::io_context& target = *contexts[next];
    auto [ec, accepted] = co_await acceptor.async_accept(target, kNoThrow);
    if (!ec) {
      delay = std::chrono::milliseconds(0);
      next = (next + 1) % contexts.size();
      try {
        // The accept's completion resumes this coroutine directly, so a
        // socket for this thread's own loop was registered with its reactor
        // within the current handler: the reactor has not run since.
        if (target.get_executor().running_in_this_thread())
          serveAccepted(std::move(accepted), router);
        else
          serveConnection(std::move(accepted), router);
      } catch (const std::exception&) {
        // No memory to start serving it: this connection is dropped, the
        // listener carries on.
      }
      continue;
    }
    switch (classify(ec)) {
      case AcceptFailure::Retry:
        continue;
      case AcceptFailure::Temporary: {
        delay = delay.count() == 0 ? kFirstAcceptRetryDelay : std::min(delay * 2, kMaxAcceptRetryDelay);
        // Out of memory is one of the conditions that pass: without memory
        // for the line, the loop still waits and accepts again.
        try {
          std::string line = formatLogLine("http: Accept error: " + ec.message() + "; retrying in " +
                                           formatDelay(delay));
          co_await standardError().write(line);
        } catch (const std::bad_alloc&) {
        }
        retryTimer.expires_after(delay);
        co_await retryTimer.async_wait(kNoThrow);
        continue;
      }
      case AcceptFailure::Fatal: {
        std::error_code ignored;
        acceptor.close(ignored);
        co_return ec;
      }
    }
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

// One event loop per thread. Asio's per-socket locking stays on: the accept
// loop registers new sockets with every loop from its own thread, and a
// loop's thread may still be finishing an event for a closed socket whose
// state the registration reuses.
std::unique_ptr<asio::io_context> makeLoop() { return std::make_unique<asio::io_context>(1); }

bool canOpen(int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void awaitNextRequest(Socket socket, const Router& router, bool lastWasPost, bool justRegistered = false);

// Serves requests for as long as bytes of the next one are on hand, then
// leaves the connection waiting for its next request and ends.
asio::awaitable<void> serveArrived(Socket socket, const Router& router, bool lastWasPost, PoolBlock block,
                                   std::size_t bytes, bool drained) {
  Connection conn(std::move(socket), std::move(block), bytes, drained);
  // Lines logged on this turn are out by its end, whatever ends it.
  struct FlushLines {
    ~FlushLines() { flushHeldLines(); }
  } flushLines;
  try {
    std::size_t fresh = bytes;
    for (;;) {
      do {
        if (co_await serveOneRequest(conn, router, lastWasPost, std::exchange(fresh, 0)) == Turn::Close) co_return;
      } while (!conn.buffered().empty());
      // Responses held back for pipelined requests leave now.
      // A peer that failed a send or closed its side sends no next request.
      if (!co_await conn.flush() || conn.readEnded()) {
        conn.close();
        co_return;
      }
      if (!conn.receivePending()) break;
      fresh = conn.buffered().size();
    }
  } catch (const std::exception&) {
    // Out of memory for a body, most likely: this connection fails alone.
    conn.close();
    co_return;
  }
  conn.releaseReadBuffer();
  try {
    awaitNextRequest(std::move(conn.socket()), router, lastWasPost);
  } catch (const std::bad_alloc&) {
    // No memory to wait on: the connection is dropped.
  }
}

// What a connection's wait calls with its first bytes: starts the coroutine
// that serves them.
struct StartServing {
  const Router* router;
  bool lastWasPost;
  void operator()(Socket socket, PoolBlock block, std::size_t bytes, bool drained) const {
    try {
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serveArrived(std::move(socket), *router, lastWasPost, std::move(block), bytes, drained),
                     asio::detached);
    } catch (const std::exception&) {
      // No memory to start serving: the connection is dropped.
    }
  }
};

// Between requests a connection is only its socket and the wait for its
// next bytes: no coroutine, no buffer. The bytes that end the wait start the
// coroutine that serves them.
void awaitNextRequest(Socket socket, const Router& router, bool lastWasPost, bool justRegistered) {
  awaitArrival(std::move(socket), StartServing{&router, lastWasPost}, justRegistered);
}

// A connection the accept loop just took for its own loop: its request has
// rarely arrived yet, and the reactor will report it, so the wait starts
// without a receive that would find nothing.
void serveAccepted(Socket socket, const Router& router) {
  markSoleDescriptor(socket);
  awaitNextRequest(std::move(socket), router, /*lastWasPost=*/false, /*justRegistered=*/true);
}
}  // namespace

void serveConnection(Socket socket, const Router& router) {
  markSoleDescriptor(socket);
  // The wait starts on the connection's own loop, as it must. Its record is
  // then also made and freed by one thread, whose allocator reuses the memory
  // for the next one, instead of leaving holes between the accepting thread's
  // long-lived allocations.
  auto executor = socket.get_executor();
  asio::dispatch(executor, [socket = std::move(socket), &router]() mutable {
    try {
      awaitNextRequest(std::move(socket), router, /*lastWasPost=*/false);
    } catch (const std::bad_alloc&) {
      // No memory to wait on: the connection is dropped.
    }
  });
}

namespace {
// Makes the thread's own caches before it serves. The C library registers
// the destructor of a thread's variable when the thread first touches it,
// and ends the process when that registration finds no memory: the first
// request a loop serves under memory pressure must not be where that
// happens.
void prepareLoopThread() {
  releaseBlock(tryAcquireBlock());
  flushHeldLines();
  { ParserLease lease; }
  prepareResponseThread();
  prepareArrivalThread<StartServing>();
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
    : router_(router), config_(std::move(config)), acceptResult_(acceptEnded_.get_future()) {
  unsigned threads = config_.threads > 0 ? config_.threads : usableCpuCount();
  for (unsigned i = 0; i < threads; ++i) contexts_.push_back(makeLoop());
}

Server::~Server() { stop(); }

std::error_code Server::listen() {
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
  acceptor_ = std::move(acceptor);
  return {};
}

std::uint16_t Server::port() const { return acceptor_ ? acceptor_->local_endpoint().port() : 0; }

void Server::start() {
  if (started_ || !acceptor_) return;
  started_ = true;
  asio::co_spawn(*contexts_[0], acceptLoop(*acceptor_, contexts_, router_),
                 [this](std::exception_ptr, std::error_code ec) { acceptEnded_.set_value(ec); });
  for (auto& context : contexts_) {
    threads_.emplace_back([ctx = context.get()] {
      prepareLoopThread();
      auto guard = asio::make_work_guard(*ctx);
      ctx->run();
    });
  }
}

std::error_code Server::wait() { return acceptResult_.get(); }

void Server::stop() {
  if (!started_) return;
  started_ = false;
  // Lines still queued for the output streams complete on these loops: let
  // them finish before the loops go away.
  standardOutput().drain(std::chrono::seconds(5));
  standardError().drain(std::chrono::seconds(5));
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  acceptor_.reset();
  // Dropping the loops destroys the connections they still held.
  for (auto& context : contexts_) context = makeLoop();
}

}  // namespace http_service
