// A connection's turn: read a request, parse it, dispatch it, finish its
// response, then serve the next one already on hand or leave the connection
// waiting idle for its next bytes.
#include "http_service/shell/connection_turn.hpp"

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

#include "http_service/shell/connection.hpp"
#include "http_service/shell/idle_wait.hpp"
#include "http_service/shell/stdio.hpp"
#include "http_service/core/request_head.hpp"
#include "http_service/shell/server.hpp"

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
// one per request. A lease moves with the request it parsed.
class ParserLease {
 public:
  ParserLease() = default;
  ParserLease(ParserLease&&) noexcept = default;
  ParserLease& operator=(ParserLease&&) noexcept = default;
  ~ParserLease() {
    auto& pool = cache();
    // A parser that took a huge head keeps its memory: let it go. Within the
    // reserved room, keeping one never allocates (this runs in a destructor).
    if (parser_ && pool.size() < pool.capacity() && !parser_->holdsLargeBuffers())
      pool.push_back(std::move(parser_));
  }

  static ParserLease lend() {
    ParserLease lease;
    auto& pool = cache();
    if (pool.empty()) {
      lease.parser_ = std::make_unique<RequestHeadParser>();
    } else {
      lease.parser_ = std::move(pool.back());
      pool.pop_back();
    }
    lease.parser_->reset();
    return lease;
  }
  RequestHeadParser* operator->() { return parser_.get(); }

 private:
  static constexpr std::size_t kMaxCachedParsers = 64;
  struct Cache : std::vector<std::unique_ptr<RequestHeadParser>> {
    Cache() { reserve(kMaxCachedParsers); }
  };
  static Cache& cache() {
    thread_local Cache pool;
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

// Lines logged on a turn are out by its end, whatever ends it.
struct FlushLines {
  ~FlushLines() { flushHeldLines(); }
};

// Old clients put a stray CRLF after a POST body: it is skipped, up to four
// bytes of it, once four bytes are on hand (or no more will come).
void skipStrayCrlf(Connection& conn) {
  std::string_view peek = conn.buffered().substr(0, 4);
  std::size_t skip = 0;
  while (skip < peek.size() && (peek[skip] == '\r' || peek[skip] == '\n')) ++skip;
  conn.consume(skip);
}

// What a connection carries from one request to the next.
struct TurnState {
  const Router& router;
  bool lastWasPost;   // the next head may follow a stray CRLF
  std::size_t fresh;  // bytes on hand received for the next head, counted against its allowance
};

enum class Turn { Continue, Close };

// Reads, routes and answers one request, waiting where it must. `parser` may
// already hold the request's head, or part of it.
asio::awaitable<Turn> serveOneRequest(Connection& conn, TurnState& state, ParserLease parser) {
  std::size_t allowance = kHeadAllowance - std::exchange(state.fresh, 0);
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

  if (state.lastWasPost) {
    while (conn.buffered().size() < 4 && !eof && !readFailed) co_await readMore();
    skipStrayCrlf(conn);
    state.lastWasPost = false;
  }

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
  state.lastWasPost = head.method == "POST";
  RequestBody body(conn, head);
  Request request(head, body);
  ResponseWriter writer(conn, request);

  // An unmet expectation skips the handler; its 417 still ends like any
  // response, so a body too big to skip closes the connection gracefully.
  if (head.expectFailed) {
    writer.header().set("Connection", "close");
    writer.setStatus(417);
  } else {
    co_await state.router.serve(writer, request);
  }
  co_await writer.finish();
  switch (writer.fate()) {
    case ConnectionFate::Reuse: co_return Turn::Continue;
    case ConnectionFate::CloseGracefully: co_await closeGracefully(conn); break;
    case ConnectionFate::Close: conn.close(); break;
  }
  co_return Turn::Close;
}

// Where the synchronous pass stopped and what it hands to the coroutine.
struct Handover {
  enum Kind {
    Idle,     // nothing on hand: the connection waits for its next bytes
    Closed,   // the connection is closed
    Request,  // a request that must wait: `parser` holds its head, or part of it
    Output,   // output waits for room in the socket; then `fate`
  } kind = Idle;
  ParserLease parser;
  ConnectionFate fate = ConnectionFate::Reuse;

  static Handover of(Kind kind) { return Handover{kind, ParserLease(), ConnectionFate::Reuse}; }
  static Handover request(ParserLease parser) { return Handover{Request, std::move(parser), ConnectionFate::Reuse}; }
  static Handover output(ConnectionFate fate) { return Handover{Output, ParserLease(), fate}; }
};

// A request that can be answered without waiting: its body, if any, is all
// in the buffer behind its head, and no interim response is due.
bool answerableAtOnce(const RequestHead& head, std::size_t bytesAfterHead) {
  if (head.expectContinue || head.expectFailed) return false;
  return head.framing == BodyFraming::Empty ||
         (head.framing == BodyFraming::Length && head.contentLength <= bytesAfterHead);
}

// Serves, one after another and without waiting, the requests whose bytes
// are all on hand: parsed, routed, answered and framed into the output
// buffer, which leaves in one send once the buffer holds no further request.
// Stops at the first request or send that would have to wait.
Handover serveOnHand(Connection& conn, TurnState& state) {
  for (;;) {
    if (conn.buffered().empty()) {
      // Responses held back for pipelined requests leave now. A peer that
      // failed a send or closed its side sends no next request.
      if (!conn.flushNow()) {
        conn.close();
        return Handover::of(Handover::Closed);
      }
      if (conn.outputPending()) return Handover::output(ConnectionFate::Reuse);
      if (conn.readEnded()) {
        conn.close();
        return Handover::of(Handover::Closed);
      }
      if (!conn.receivePending()) return Handover::of(Handover::Idle);
      state.fresh = conn.buffered().size();
      continue;
    }
    if (state.lastWasPost) {
      if (conn.buffered().size() < 4) return Handover::request(ParserLease::lend());
      skipStrayCrlf(conn);
      state.lastWasPost = false;
      continue;
    }

    ParserLease parser = ParserLease::lend();
    ParseResult parsed = parser->parse(conn.bufferedData(), conn.buffered().size());
    if (parsed.status != ParseStatus::Complete) return Handover::request(std::move(parser));
    const RequestHead& head = parser->head();
    if (!answerableAtOnce(head, conn.buffered().size() - parsed.consumed))
      return Handover::request(std::move(parser));

    // The head stays in place while the request is served: nothing reads
    // into the buffer until it is done.
    Connection::ReadMark beforeHead = conn.readMark();
    conn.consume(parsed.consumed);
    RequestBody body(conn, head);
    Request request(head, body);
    ResponseWriter writer(conn, request);
    if (!state.router.serveNow(writer, request)) {
      // The handler must wait: it did nothing, and the coroutine serves the
      // request from its parsed head.
      conn.rewind(beforeHead);
      return Handover::request(std::move(parser));
    }
    state.lastWasPost = head.method == "POST";
    state.fresh = 0;
    writer.finishNow();
    ConnectionFate fate = writer.fate();
    // Output the socket would not take waits for room before anything else.
    if (conn.sendBlocked() || (fate != ConnectionFate::Reuse && conn.outputPending()))
      return Handover::output(fate);
    switch (fate) {
      case ConnectionFate::Reuse: break;
      case ConnectionFate::Close:
        conn.close();
        return Handover::of(Handover::Closed);
      case ConnectionFate::CloseGracefully:
        return Handover::output(fate);
    }
  }
}

void awaitNextRequest(Socket socket, const Router& router, bool lastWasPost, bool justRegistered = false);

// Between requests a connection is only its socket and the wait for its
// next bytes: no buffer, no coroutine.
void goIdle(Connection& conn, const TurnState& state) {
  conn.releaseReadBuffer();
  try {
    awaitNextRequest(std::move(conn.socket()), state.router, state.lastWasPost);
  } catch (const std::bad_alloc&) {
    // No memory to wait on: the connection is dropped.
  }
}

// Takes over a connection whose request or output must wait, and serves it
// until it is idle or closed, going back to the synchronous pass whenever
// the next requests are on hand.
asio::awaitable<void> serveWaiting(Connection conn, TurnState state, Handover handover) {
  FlushLines flushLines;
  try {
    for (;;) {
      if (handover.kind == Handover::Output) {
        bool sent = co_await conn.flush();
        if (handover.fate == ConnectionFate::CloseGracefully) {
          co_await closeGracefully(conn);
          co_return;
        }
        if (!sent || handover.fate == ConnectionFate::Close) {
          conn.close();
          co_return;
        }
      } else if (co_await serveOneRequest(conn, state, std::move(handover.parser)) == Turn::Close) {
        co_return;
      }
      handover = serveOnHand(conn, state);
      if (handover.kind == Handover::Closed) co_return;
      if (handover.kind == Handover::Idle) break;
    }
  } catch (const std::exception&) {
    // Out of memory for a body, most likely: this connection fails alone.
    conn.close();
    co_return;
  }
  goIdle(conn, state);
}

// An idle connection's next bytes arrived: the requests on hand are served
// at once, and a coroutine starts only if one of them must wait.
void resumeArrived(const void* router, bool lastWasPost, Socket socket, PoolBlock block, std::size_t bytes,
                   bool drained) noexcept {
  FlushLines flushLines;
  try {
    Connection conn(std::move(socket), std::move(block), bytes, drained);
    TurnState state{*static_cast<const Router*>(router), lastWasPost, bytes};
    Handover handover = serveOnHand(conn, state);
    switch (handover.kind) {
      case Handover::Closed:
        return;
      case Handover::Idle:
        goIdle(conn, state);
        return;
      case Handover::Request:
      case Handover::Output:
        auto executor = conn.socket().get_executor();
        asio::co_spawn(executor, serveWaiting(std::move(conn), state, std::move(handover)), asio::detached);
        return;
    }
  } catch (const std::exception&) {
    // No memory to serve: the connection is dropped.
  }
}

void awaitNextRequest(Socket socket, const Router& router, bool lastWasPost, bool justRegistered) {
  awaitArrival(std::move(socket), ArrivalHandler{&resumeArrived, &router, lastWasPost}, justRegistered);
}
}  // namespace

void prepareTurnThread() {
  releaseBlock(tryAcquireBlock());
  flushHeldLines();
  { ParserLease lease = ParserLease::lend(); }
  prepareResponseThread();
  prepareIdleWaitThread();
}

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
