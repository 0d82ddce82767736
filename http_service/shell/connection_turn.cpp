// A connection's turn: read a request, parse it, dispatch it, finish its
// response, then serve the next one already on hand or leave the connection
// waiting idle for its next bytes.
//
// The turn is written once, as steps that never wait: each goes as far as
// the bytes on hand allow and otherwise says what it waits for (bytes from
// the socket, room in it, the log lines its response follows, the graceful
// close's pause). When an idle connection's bytes arrive, the turn runs at
// once on the event loop; only if it must wait does a coroutine take it over,
// wait, and run it on from where it stopped.
#include "http_service/shell/connection_turn.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include "http_service/core/request_head.hpp"
#include "http_service/core/response_decision.hpp"
#include "http_service/shell/body.hpp"
#include "http_service/shell/connection.hpp"
#include "http_service/shell/idle_wait.hpp"
#include "http_service/shell/request.hpp"
#include "http_service/shell/response.hpp"
#include "http_service/shell/stdio.hpp"
#include "http_service/shell/task.hpp"

namespace http_service {

namespace {
// Bytes a request head may take from the socket: 1 MiB plus one read buffer.
constexpr std::size_t kHeadAllowance = (1u << 20) + 4096;
// A connection closed while its peer may still be sending lingers: it has
// half-closed, and it reads and drops what arrives until the peer ends its
// stream or falls quiet, so that the close finds nothing unread. Closing
// with bytes unread would reset the connection, and the peer's system then
// throws away the responses it had received but not yet read.
//
// How long a peer may stay quiet before the close: the graceful close's
// pause (a peer that sends nothing sees it close half a second after the
// response), and two seconds after a refusal or a close at once, which is
// how long a widely trusted server lingers for each read: long enough for
// bytes already on their way.
constexpr auto kGracefulQuiet = std::chrono::milliseconds(500);
constexpr auto kLingerQuiet = std::chrono::seconds(2);
// Bounds on lingering, whatever the peer does: 30 seconds in all, as trusted
// servers allow, and 16 MiB dropped, so that a fast sender cannot keep a
// thread reading for those 30 seconds (a peer that sends that much after its
// response without reading it is not reading it).
constexpr auto kLingerTime = std::chrono::seconds(30);
constexpr std::uint64_t kLingerBytes = 16u << 20;

// A head parser lent from this thread's cache (HeadParserCache). A lease
// moves with the request it parsed.
class ParserLease {
 public:
  ParserLease() = default;
  ParserLease(ParserLease&&) noexcept = default;
  ParserLease& operator=(ParserLease&& other) noexcept {
    if (parser_) giveBack();
    parser_ = std::move(other.parser_);
    return *this;
  }
  ~ParserLease() {
    if (parser_) giveBack();
  }

  static ParserLease lend() {
    ParserLease lease;
    lease.parser_.reset(HeadParserCache::take());
    if (!lease.parser_) lease.parser_ = std::make_unique<RequestHeadParser>();
    lease.parser_->reset();
    return lease;
  }
  RequestHeadParser* operator->() { return parser_.get(); }

 private:
  // Never allocates (this runs in a destructor).
  void giveBack() noexcept {
    // A parser that took a huge head keeps its memory: let it go.
    if (parser_->holdsLargeBuffers())
      parser_.reset();
    else
      HeadParserCache::give(parser_.release());
  }

  std::unique_ptr<RequestHeadParser> parser_;
};

bool passEndPending() noexcept;
bool passTakes(TurnPath path) noexcept;

// Lines logged on a turn are out (or queued behind a stream that is backed
// up) by the time the turn hands the thread back, whatever ends it, or
// else by the end of the loop's pass, which is already due.
struct FlushLines {
  ~FlushLines() {
    if (!passEndPending()) flushHeldLines();
  }
};

// What a turn waits for before it can go on.
struct Wait {
  enum Kind {
    Nothing,      // the turn is over: the connection is idle or closed
    Input,        // bytes in the read buffer: at most `size`, growing it for a head
    DirectInput,  // bytes received straight into [dest, dest + size)
    Output,       // the output sent, after the lines it follows
    PassEnd,      // the end of the loop's pass, when the lines held on the thread leave
    Lines,        // the log lines `lines` stands for out
    Linger,       // bytes in the read buffer, or `quiet` passing without any
    Yield,        // nothing: a test asked for every step to go through the wait
  };
  Wait() = default;
  explicit Wait(Kind k, std::size_t bytes = SIZE_MAX, bool growing = false, char* into = nullptr)
      : kind(k), size(bytes), grow(growing), dest(into) {}
  explicit Wait(LinesDue due) : kind(Lines), lines(due) {}

  Kind kind = Nothing;
  std::size_t size = SIZE_MAX;
  bool grow = false;
  char* dest = nullptr;
  LinesDue lines;
  std::chrono::steady_clock::duration quiet{};
};

class Turn {
 public:
  /// A turn that starts with `bytes` bytes received into `block`.
  Turn(Socket socket, Block block, std::size_t received, bool drained, const Service& service, bool lastWasPost)
      : conn_(std::move(socket), std::move(block), received, drained),
        service_(&service),
        lastWasPost_(lastWasPost),
        receivedForHead_(received),
        yieldEveryStep_(service.path == TurnPath::Waiting) {}

  /// Goes as far as it can without waiting and returns what it waits for:
  /// Nothing once the connection is idle (idle()) or closed.
  Wait advance();
  /// Accounts for what a wait for input brought.
  void received(const Wait& wait, const ReadOutcome& outcome);

  Connection& conn() { return conn_; }
  const Service& service() const { return *service_; }
  bool idle() const { return stage_ == Stage::Idle; }
  bool lastWasPost() const { return lastWasPost_; }

 private:
  enum class Stage {
    Next,      // between requests: serve what is on hand, or go idle
    Head,      // read and parse a request head
    Body,      // read the body the route reads
    Answer,    // call the handler
    Respond,   // deal with a body nobody read if the header depends on it
    Queue,     // decide the response and queue its bytes
    Send,      // send them, after the log line
    CloseBody, // close the request body: read on and drop what is left
    End,       // the connection's fate
    Close,     // send what is queued, then close, lingering if the peer may still send
    Graceful,  // send what is queued, then close, lingering
    Linger,    // half-closed: read and drop until the peer ends or falls quiet, then close
    Idle,
    Closed,
  };
  // A step's result: true when the turn goes on at once, false when it
  // waits for wait_.
  using Step = bool;
  Step waitFor(Wait wait) {
    wait_ = wait;
    return false;
  }
  Step next();
  Step head();
  Step refuse(std::string_view reply, bool gracefully);
  Step body();
  Step answer();
  Step respond();
  Step queue();
  Step send();
  Step closeBody();
  Step end();

  Step sendQueued();
  Step close();
  Step graceful();
  Step closeNow();
  Step startLinger(std::chrono::steady_clock::duration quiet);
  Step linger();
  Step needInput(std::size_t size = SIZE_MAX, bool grow = false);
  bool waitsForPassEnd() const;
  void startRequest(const RequestHead& head);
  const RequestHead& requestHead() { return parser_->head(); }

  Connection conn_;
  const Service* service_;
  bool lastWasPost_;        // the next head may follow a stray CRLF
  std::size_t receivedForHead_;  // bytes on hand received for the next head, counted against its allowance
  Stage stage_ = Stage::Next;
  bool yieldEveryStep_ = false;  // see TurnPath::Waiting
  Wait wait_;
  bool yielded_ = false;
  std::size_t headAllowance_ = 0;  // bytes the head on hand may still take from the socket

  // The request on hand.
  ParserLease parser_;
  Block headBlock_;  // the read buffer that holds the head, once reading on must leave it in place
  bool headDetached_ = false;
  std::optional<RequestBody> body_;
  Router::Route route_{};
  std::uint64_t bodyToRead_ = 0;
  ByteBuffer bodyBytes_;
  std::string_view bodyView_;
  std::optional<ResponseWriter> writer_;
  std::uint64_t linesMark_ = 0;  // the thread's held lines as the handler started (see linesHeldSince)
  bool continueEnded_ = false;  // a "100-continue" body was read to its end before the header was due
  UnreadBody unread_ = UnreadBody::Settled;
  std::uint64_t dropped_ = 0;  // body bytes read and dropped by the step on hand

  // Closing.
  bool peerMaySend_ = false;  // a refused head, or a body not read to its end
  std::chrono::steady_clock::duration quiet_{};
  std::chrono::steady_clock::time_point lingerEnd_{};
  bool fellQuiet_ = false;
};

Wait Turn::advance() {
  for (;;) {
    if (yieldEveryStep_ && !yielded_ && stage_ != Stage::Idle && stage_ != Stage::Closed) {
      yielded_ = true;
      return Wait{Wait::Yield};
    }
    yielded_ = false;
    bool goesOn = true;
    switch (stage_) {
      case Stage::Next: goesOn = next(); break;
      case Stage::Head: goesOn = head(); break;
      case Stage::Body: goesOn = body(); break;
      case Stage::Answer: goesOn = answer(); break;
      case Stage::Respond: goesOn = respond(); break;
      case Stage::Queue: goesOn = queue(); break;
      case Stage::Send: goesOn = send(); break;
      case Stage::CloseBody: goesOn = closeBody(); break;
      case Stage::End: goesOn = end(); break;
      case Stage::Close: goesOn = close(); break;
      case Stage::Graceful: goesOn = graceful(); break;
      case Stage::Linger: goesOn = linger(); break;
      case Stage::Idle:
      case Stage::Closed: return Wait{Wait::Nothing};
    }
    if (!goesOn) return wait_;
  }
}

void Turn::received(const Wait& wait, const ReadOutcome& outcome) {
  if (wait.kind == Wait::DirectInput) {
    body_->tookDirect(outcome);
    bodyBytes_.commit(outcome.bytes);
  } else if (wait.kind == Wait::Linger) {
    fellQuiet_ = outcome.timedOut;
  } else if (stage_ == Stage::Head) {
    headAllowance_ -= outcome.bytes;
  }
}

Turn::Step Turn::needInput(std::size_t size, bool grow) {
  // Reading on may move the bytes in the read buffer: the head (and a body
  // taken from the buffer) stay where they are, in a buffer of their own.
  if (body_ && !headDetached_) {
    headBlock_ = conn_.detachReadBlock();
    headDetached_ = true;
  }
  return waitFor(Wait{Wait::Input, size, grow});
}

// Between requests: the next one on hand is served; otherwise responses held
// back for pipelined requests leave and the connection goes idle.
Turn::Step Turn::next() {
  // Output the socket would not take waits for room before anything else.
  if (conn_.sendBlocked()) return waitFor(Wait{Wait::Output});
  if (conn_.buffered().empty()) {
    if (conn_.outputPending() && waitsForPassEnd()) return waitFor(Wait{Wait::PassEnd});
    // A peer that failed a send or closed its side sends no next request.
    if (!conn_.trySend()) return stage_ = Stage::Close, true;
    if (conn_.outputPending()) return waitFor(Wait{Wait::Output});
    if (conn_.readEnded()) return stage_ = Stage::Close, true;
    if (!conn_.receivePending()) return stage_ = Stage::Idle, true;
    receivedForHead_ = conn_.buffered().size();
    return true;
  }
  headAllowance_ = kHeadAllowance - std::exchange(receivedForHead_, 0);
  parser_ = ParserLease::lend();
  stage_ = Stage::Head;
  return true;
}

// Old clients put a stray CRLF after a POST body: it is skipped, up to four
// bytes of it, once four bytes are on hand (or no more will come).
Turn::Step Turn::head() {
  // The allowance used up reads as the end of the stream.
  bool ended = conn_.readEnded() || headAllowance_ == 0;
  if (lastWasPost_) {
    if (conn_.buffered().size() < 4 && !ended) return needInput(headAllowance_, true);
    std::string_view peek = conn_.buffered().substr(0, 4);
    std::size_t skip = 0;
    while (skip < peek.size() && (peek[skip] == '\r' || peek[skip] == '\n')) ++skip;
    conn_.consume(skip);
    lastWasPost_ = false;
    if (conn_.buffered().empty() && !ended) {
      parser_ = ParserLease();
      stage_ = Stage::Next;
      return true;
    }
  }
  ParseResult parsed;
  if (!conn_.buffered().empty()) parsed = parser_->parse(conn_.bufferedData(), conn_.buffered().size());
  if (parsed.status == ParseStatus::NeedMore) {
    if (!ended) return needInput(headAllowance_, true);
    if (headAllowance_ == 0) return refuse(kHeadTooLargeReply, true);
    // Part of a head, then the end of the stream.
    if (!conn_.readFailed() && !conn_.buffered().empty()) return refuse(headErrorReply(HeadError::BadRequest), false);
    // Responses held back for earlier pipelined requests still leave.
    return refuse({}, false);
  }
  if (parsed.status == ParseStatus::Invalid) {
    if (headAllowance_ == 0) return refuse(kHeadTooLargeReply, true);
    return refuse(headErrorReply(parsed.error), false);
  }
  // The head stays in place while the request is served.
  conn_.consume(parsed.consumed);
  startRequest(requestHead());
  return true;
}

Turn::Step Turn::refuse(std::string_view reply, bool gracefully) {
  parser_ = ParserLease();
  // The rest of a refused request may still be on its way.
  peerMaySend_ = true;
  if (!reply.empty()) conn_.queue(reply);
  stage_ = gracefully ? Stage::Graceful : Stage::Close;
  return true;
}

void Turn::startRequest(const RequestHead& head) {
  lastWasPost_ = head.method == "POST";
  body_.emplace(head);
  writer_.emplace();
  if (head.expectFailed) {
    // An unmet expectation skips the handler; its 417 still ends like any
    // response, so a body too big to skip closes the connection gracefully.
    writer_->header().set("Connection", "close");
    writer_->setStatus(417);
    writer_->handlerReturned();
    continueEnded_ = false;
    stage_ = Stage::Respond;
    dropped_ = 0;
    return;
  }
  Request request(head, {});
  route_ = service_->router.route(request);
  bodyToRead_ = service_->router.bodyToRead(route_, request);
  stage_ = bodyToRead_ > 0 ? Stage::Body : Stage::Answer;
}

// The route reads the body before its handler runs: the usual small body,
// all on hand, is taken where it lies; any other is read into memory of its
// own, large reads straight from the socket.
Turn::Step Turn::body() {
  if (bodyToRead_ == kWholeBody && bodyBytes_.size() == 0 && !yieldEveryStep_) {
    if (std::optional<std::string_view> onHand = body_->takeOnHand(conn_)) {
      bodyView_ = *onHand;
      stage_ = Stage::Answer;
      return true;
    }
  }
  BodyStatus status = body_->readInto(conn_, bodyBytes_, bodyToRead_);
  if (status == BodyStatus::NeedInput) {
    std::uint64_t room = std::min<std::uint64_t>(bodyBytes_.spare(), bodyToRead_ - bodyBytes_.size());
    if (std::size_t direct = body_->directRoom(conn_, static_cast<std::size_t>(room)))
      return waitFor(Wait{Wait::DirectInput, direct, false, bodyBytes_.end()});
    return needInput();
  }
  // A body that broke off is what arrived before the break.
  bodyView_ = bodyBytes_.view();
  stage_ = Stage::Answer;
  return true;
}

Turn::Step Turn::answer() {
  Request request(requestHead(), bodyView_);
  linesMark_ = heldLinesMark();
  service_->router.answer(route_, *writer_, request);
  writer_->handlerReturned();
  // What the header says depends on whether a "100-continue" body had been
  // read to its end when the handler was done, not on what settling it reads.
  continueEnded_ = body_->outerSawEnd();
  stage_ = Stage::Respond;
  dropped_ = 0;
  return true;
}

// A declared body nobody read decides how the response ends: it is read and
// dropped first (so the connection can carry the next request), or found
// too big.
Turn::Step Turn::respond() {
  std::optional<UnreadBody> known = body_->unreadWithoutReading();
  if (known == UnreadBody::Settled ||
      !mustSettleUnreadBody(writer_->decisionInput(requestHead(), continueEnded_))) {
    unread_ = UnreadBody::Settled;
  } else if (known) {
    unread_ = *known;
  } else {
    BodyRead r = body_->discard(conn_, dropped_, kBodyDiscardLimit + 1);
    if (r.status == BodyStatus::NeedInput) return needInput();
    unread_ = body_->unreadAfterDiscard(r.status);
  }
  stage_ = Stage::Queue;
  return true;
}

// The response is decided and its bytes queued. A response too large for
// the output buffer would be copied there while it waits for its log line,
// so it waits for the line first and then leaves from where it lies.
Turn::Step Turn::queue() {
  if (writer_->loggedLine() && writer_->passedBlocks()) {
    if (LinesDue due = flushHeldLines()) {
      return waitFor(Wait(due));
    }
  }
  writer_->queueOn(conn_, writer_->decisionInput(requestHead(), continueEnded_), unread_);
  stage_ = Stage::Send;
  return true;
}

// Output that must follow lines this thread still holds may wait for the end
// of the loop's pass (see ParkedTurns): the lines of all the requests the
// pass served then leave in one write, and their responses after it.
bool Turn::waitsForPassEnd() const {
  return conn_.linesExpected() && linesHeldSince(linesMark_) && passTakes(service_->path);
}

Turn::Step Turn::send() {
  // With bytes of a next request already read (pipelining), the response
  // waits in the output buffer to leave together with the next ones; the
  // connection sends it before it waits for input or goes idle.
  if (writer_->decidedFate() != ConnectionFate::Reuse || conn_.buffered().empty()) {
    if (waitsForPassEnd()) return waitFor(Wait{Wait::PassEnd});
    conn_.trySend();
    if (conn_.outputPending() && !conn_.writeFailed()) return waitFor(Wait{Wait::Output});
  }
  stage_ = Stage::CloseBody;
  dropped_ = 0;
  return true;
}

Turn::Step Turn::closeBody() {
  if (body_->close(conn_, dropped_) == BodyStatus::NeedInput) return needInput();
  stage_ = Stage::End;
  return true;
}

Turn::Step Turn::end() {
  ConnectionFate fate = writer_->fate(conn_.writeFailed(), body_->abandoned());
  peerMaySend_ = !body_->received();
  writer_.reset();
  body_.reset();
  parser_ = ParserLease();
  if (headDetached_) {
    headBlock_ = Block();
    headDetached_ = false;
  }
  if (bodyBytes_.capacity() > 0) bodyBytes_ = ByteBuffer();
  bodyView_ = {};
  receivedForHead_ = 0;
  switch (fate) {
    case ConnectionFate::Reuse: stage_ = Stage::Next; break;
    case ConnectionFate::Close: stage_ = Stage::Close; break;
    case ConnectionFate::CloseGracefully: stage_ = Stage::Graceful; break;
  }
  return true;
}

// Before the connection ends, what is queued leaves (unless sending failed).
Turn::Step Turn::sendQueued() {
  if (conn_.outputPending() && !conn_.writeFailed()) {
    conn_.trySend();
    if (conn_.outputPending() && !conn_.writeFailed()) return waitFor(Wait{Wait::Output});
  }
  return true;
}

// A close at once, unless the peer may still be sending: bytes of the
// request on hand or of a next one were received and not read, the rest of
// a refused request or of a body may still come, or the socket already has
// more. Then the connection lingers first.
Turn::Step Turn::close() {
  if (!sendQueued()) return false;
  if (!conn_.writeFailed() && !conn_.readEnded() &&
      (peerMaySend_ || !conn_.buffered().empty() || conn_.receiveWaiting()))
    return startLinger(kLingerQuiet);
  return closeNow();
}

// The graceful close lingers even when nothing shows the peer still sending:
// a quiet peer sees the connection close half a second after the response.
Turn::Step Turn::graceful() {
  if (!sendQueued()) return false;
  if (!conn_.writeFailed() && !conn_.readEnded()) return startLinger(kGracefulQuiet);
  return closeNow();
}

Turn::Step Turn::closeNow() {
  conn_.close();
  stage_ = Stage::Closed;
  return true;
}

Turn::Step Turn::startLinger(std::chrono::steady_clock::duration quiet) {
  conn_.shutdownSend();
  quiet_ = quiet;
  lingerEnd_ = std::chrono::steady_clock::now() + kLingerTime;
  fellQuiet_ = false;
  dropped_ = 0;
  stage_ = Stage::Linger;
  return true;
}

Turn::Step Turn::linger() {
  dropped_ += conn_.dropBuffered();
  auto left = lingerEnd_ - std::chrono::steady_clock::now();
  if (conn_.readEnded() || fellQuiet_ || dropped_ > kLingerBytes || left <= left.zero()) return closeNow();
  Wait wait{Wait::Linger};
  wait.quiet = std::min(quiet_, left);
  return waitFor(wait);
}

void awaitNextRequest(Socket socket, const Service& service, bool lastWasPost, bool justRegistered = false);

// Between requests a connection is only its socket and the wait for its
// next bytes: no buffer, no coroutine.
void goIdle(Turn& turn) {
  turn.conn().releaseReadBuffer();
  try {
    awaitNextRequest(std::move(turn.conn().socket()), turn.service(), turn.lastWasPost());
  } catch (const std::bad_alloc&) {
    // No memory to wait on: the connection is dropped.
  }
}

// Takes over a turn that must wait, and runs it on after each wait until the
// connection is idle or closed.
Detached waitAndServe(Turn turn, Wait wait) {
  FlushLines flushLines;
  Connection& conn = turn.conn();
  auto loop = conn.socket().get_executor();
  try {
    do {
      switch (wait.kind) {
        case Wait::Input: turn.received(wait, co_await conn.fill(wait.size, wait.grow)); break;
        case Wait::DirectInput: turn.received(wait, co_await conn.readDirect(wait.dest, wait.size)); break;
        case Wait::Output: co_await conn.flush(); break;
        case Wait::PassEnd: break;  // the lines were flushed below
        case Wait::Lines: co_await wait.lines.stream->awaitOut(wait.lines.ticket, loop); break;
        case Wait::Linger: turn.received(wait, co_await conn.fillWithin(wait.quiet)); break;
        case Wait::Yield: co_await untilDone<>([&](auto handler) { asio::post(loop, std::move(handler)); }); break;
        case Wait::Nothing: break;
      }
      wait = turn.advance();
      // Lines logged so far leave before the turn waits again.
      if (wait.kind != Wait::Nothing) flushHeldLines();
    } while (wait.kind != Wait::Nothing);
  } catch (const std::exception&) {
    // Out of memory for a body or for a wait, most likely: this connection
    // fails alone.
    conn.close();
    co_return;
  }
  if (turn.idle()) goIdle(turn);
}

bool park(Turn& turn) noexcept;

// Runs a turn on as far as it goes without waiting: it ends idle or closed,
// parked until the loop's pass ends, or taken over by a coroutine that waits.
void serveOn(Turn& turn) noexcept {
  try {
    Wait wait = turn.advance();
    while (wait.kind == Wait::PassEnd) {
      if (park(turn)) return;
      // Nowhere to park: the lines leave now.
      flushHeldLines();
      wait = turn.advance();
    }
    if (wait.kind == Wait::Nothing) {
      if (turn.idle()) goIdle(turn);
      return;
    }
    flushHeldLines();
    waitAndServe(std::move(turn), wait);
  } catch (const std::exception&) {
    // No memory to serve or wait: the connection is dropped.
  }
}

// An idle connection's next bytes arrived: the requests on hand are served
// at once, and a coroutine starts only if one of them must wait.
void resumeArrived(const void* service, bool lastWasPost, Socket socket, Block block, std::size_t bytes,
                   bool drained) noexcept {
  FlushLines flushLines;
  try {
    Turn turn(std::move(socket), std::move(block), bytes, drained, *static_cast<const Service*>(service), lastWasPost);
    serveOn(turn);
  } catch (const std::exception&) {
    // No memory to serve: the connection is dropped.
  }
}

void awaitNextRequest(Socket socket, const Service& service, bool lastWasPost, bool justRegistered) {
  awaitArrival(std::move(socket), ArrivalHandler{&resumeArrived, &service, lastWasPost}, justRegistered);
}
}  // namespace

// The turns of a loop's pass whose responses wait for its end (see
// Turn::waitsForPassEnd). The end of the pass is a handler posted with the
// first of them: the loop runs it after every handler already queued, so
// after every connection whose bytes the same wait for events reported.
//
// That handler costs about as much as a small request, so it pays only when
// other turns join it. The first turn of a pass parks while the loop is busy
// (one of the last kLonelyPasses passes that ended had more than one turn
// parked); while it is not, one in kProbeEvery parks anyway, to find out when
// it gets busy.
struct ParkedTurns : std::enable_shared_from_this<ParkedTurns> {
  // Room for this many turns of one pass; more go on without waiting.
  static constexpr std::size_t kCapacity = 64;
  static constexpr unsigned kProbeEvery = 128;
  static constexpr unsigned kLonelyPasses = 2;

  // Whether the next turn whose response waits for held lines parks.
  bool takes(TurnPath path) noexcept {
    if (waiting.size() == kCapacity) return false;
    if (!waiting.empty() || lonely < kLonelyPasses || path == TurnPath::Batched) return true;
    if (++sinceProbe < kProbeEvery) return false;
    sinceProbe = 0;
    return true;
  }

  std::vector<Turn> waiting;  // not empty while the end of the pass is posted
  std::vector<Turn> going;    // those of the pass that ended, while they go on
  unsigned lonely = 0;  // passes in a row that ended with one turn parked
  unsigned sinceProbe = 0;
};

namespace {

// Where a loop thread's TurnThread keeps its parked turns, made when it
// first parks one.
thread_local std::shared_ptr<ParkedTurns>* threadParkingPlace = nullptr;

ParkedTurns* parkedTurns() noexcept { return threadParkingPlace != nullptr ? threadParkingPlace->get() : nullptr; }

bool passEndPending() noexcept {
  ParkedTurns* parked = parkedTurns();
  return parked != nullptr && !parked->waiting.empty();
}

// Null on a thread without a TurnThread, or without the memory: its turns
// then go on without waiting for the end of their pass.
ParkedTurns* makeParkedTurns() noexcept {
  if (threadParkingPlace == nullptr) return nullptr;
  try {
    auto made = std::make_shared<ParkedTurns>();
    made->waiting.reserve(ParkedTurns::kCapacity);
    made->going.reserve(ParkedTurns::kCapacity);
    *threadParkingPlace = std::move(made);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return threadParkingPlace->get();
}

bool passTakes(TurnPath path) noexcept {
  ParkedTurns* parked = parkedTurns();
  if (parked == nullptr) parked = makeParkedTurns();
  return parked != nullptr && parked->takes(path);
}

// The lines the pass held leave in one write; then its turns go on.
void endPass(ParkedTurns& parked) noexcept {
  flushHeldLines();
  parked.going.swap(parked.waiting);
  parked.lonely = parked.going.size() > 1 ? 0 : std::min(parked.lonely + 1, ParkedTurns::kLonelyPasses);
  for (Turn& turn : parked.going) serveOn(turn);
  parked.going.clear();
  if (parked.waiting.empty()) flushHeldLines();
}

// The end of a pass. Dropped uncalled (its loop is being destroyed), it
// closes the connections that waited for it.
class PassEnd {
 public:
  explicit PassEnd(std::shared_ptr<ParkedTurns> parked) : parked_(std::move(parked)) {}
  PassEnd(PassEnd&&) noexcept = default;
  PassEnd& operator=(PassEnd&&) = delete;
  ~PassEnd() {
    if (parked_) parked_->waiting.clear();
  }
  void operator()() { endPass(*std::exchange(parked_, nullptr)); }

 private:
  std::shared_ptr<ParkedTurns> parked_;
};

// Parks a turn that passTakes() let wait; false when it cannot (no memory to
// post the end of the pass with).
bool park(Turn& turn) noexcept {
  ParkedTurns* parked = parkedTurns();
  if (parked->waiting.empty()) {
    try {
      asio::post(turn.conn().socket().get_executor(), PassEnd(parked->shared_from_this()));
    } catch (const std::exception&) {
      return false;
    }
  }
  parked->waiting.push_back(std::move(turn));
  return true;
}

}  // namespace

void deleteHeadParser(RequestHeadParser* parser) noexcept { delete parser; }

TurnThread::TurnThread(asio::io_context& loop) {
  knowReactor(loop);
  prepareHeldLines();
  prepareResponseThread();
  threadParkingPlace = &parked_;
}

// Turns still parked (the loop stopped before its pass ended) send their
// responses, and whatever they would wait for next closes their connections
// while the caches they give back to still exist. Lines are flushed at the
// end of every turn or pass: none are left, but a line held outside a turn
// still goes out before its buffer does.
TurnThread::~TurnThread() {
  if (parked_ && !parked_->waiting.empty()) endPass(*parked_);
  threadParkingPlace = nullptr;
  if (parked_) parked_->waiting.clear();
  parked_.reset();
  flushHeldLines();
}

// A connection just accepted for this loop: its request has rarely arrived
// yet, and the reactor will report it, so the wait starts without a receive
// that would find nothing.
void serveAccepted(Socket socket, const Service& service) {
  markSoleDescriptor(socket);
  awaitNextRequest(std::move(socket), service, /*lastWasPost=*/false, /*justRegistered=*/true);
}

void serveConnection(Socket socket, const Service& service) {
  markSoleDescriptor(socket);
  // The wait starts on the connection's own loop, as it must. Its record is
  // then also made and freed by one thread, whose allocator reuses the memory
  // for the next one, instead of leaving holes between the calling thread's
  // long-lived allocations.
  auto executor = socket.get_executor();
  asio::dispatch(executor, [socket = std::move(socket), &service]() mutable {
    try {
      awaitNextRequest(std::move(socket), service, /*lastWasPost=*/false);
    } catch (const std::bad_alloc&) {
      // No memory to wait on: the connection is dropped.
    }
  });
}

}  // namespace http_service
