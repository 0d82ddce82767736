// A connection's turn: read a request, parse it, dispatch it, finish its
// response, then serve the next one already on hand or leave the connection
// waiting idle for its next bytes.
#include "http_service/connection_turn.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http_service/connection.hpp"
#include "http_service/idle_wait.hpp"
#include "http_service/output.hpp"
#include "http_service/request_head.hpp"
#include "http_service/server.hpp"

namespace http_service {

namespace {
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// Bytes a request head may take from the socket: 1 MiB plus one read buffer.
constexpr std::size_t kHeadAllowance = (1u << 20) + 4096;
// How long a closing connection keeps its receiving side open after it has
// half-closed, so the client reads the response before any reset arrives.
constexpr auto kGracefulCloseDelay = std::chrono::milliseconds(500);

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
  switch (writer.fate()) {
    case ConnectionFate::Reuse: co_return Turn::Continue;
    case ConnectionFate::CloseGracefully: co_await closeGracefully(conn); break;
    case ConnectionFate::Close: conn.close(); break;
  }
  co_return Turn::Close;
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

// Starts the coroutine that serves an idle connection's first bytes.
void resumeArrived(const void* router, bool lastWasPost, Socket socket, PoolBlock block, std::size_t bytes,
                   bool drained) noexcept {
  try {
    auto executor = socket.get_executor();
    asio::co_spawn(executor,
                   serveArrived(std::move(socket), *static_cast<const Router*>(router), lastWasPost,
                                std::move(block), bytes, drained),
                   asio::detached);
  } catch (const std::exception&) {
    // No memory to start serving: the connection is dropped.
  }
}

// Between requests a connection is only its socket and the wait for its
// next bytes: no coroutine, no buffer. The bytes that end the wait start the
// coroutine that serves them.
void awaitNextRequest(Socket socket, const Router& router, bool lastWasPost, bool justRegistered) {
  awaitArrival(std::move(socket), ArrivalHandler{&resumeArrived, &router, lastWasPost}, justRegistered);
}
}  // namespace

// A connection just accepted for this loop: its request has rarely arrived
// yet, and the reactor will report it, so the wait starts without a receive
// that would find nothing.
void serveAccepted(Socket socket, const Router& router) {
  markSoleDescriptor(socket);
  awaitNextRequest(std::move(socket), router, /*lastWasPost=*/false, /*justRegistered=*/true);
}

void serveConnection(Socket socket, const Router& router) {
  markSoleDescriptor(socket);
  // The wait starts on the connection's own loop, as it must. Its record is
  // then also made and freed by one thread, whose allocator reuses the memory
  // for the next one, instead of leaving holes between the calling thread's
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

}  // namespace http_service
