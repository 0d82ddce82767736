// A connection's turn (see connection_turn.hpp).
#include "http_service/shell/connection_turn.hpp"

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include "http_service/shell/request.hpp"
#include "http_service/shell/service_loop.hpp"

namespace http_service {

namespace {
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
}  // namespace

ParserLease& ParserLease::operator=(ParserLease&& other) noexcept {
  giveBack();
  parser_ = std::move(other.parser_);
  return *this;
}

ParserLease ParserLease::lend() {
  ParserLease lease;
  lease.parser_.reset(HeadParserCache::take());
  if (!lease.parser_) lease.parser_ = std::make_unique<RequestHeadParser>();
  lease.parser_->reset();
  return lease;
}

// Never allocates (this runs in destructors).
void ParserLease::giveBack() noexcept {
  if (!parser_) return;
  // A parser that took a huge head keeps its memory: let it go.
  if (parser_->holdsLargeBuffers())
    parser_.reset();
  else
    HeadParserCache::give(parser_.release());
}

void deleteHeadParser(RequestHeadParser* parser) noexcept { delete parser; }

void* Turn::operator new(std::size_t size) {
  if (void* memory = TurnCache::take()) return memory;
  return ::operator new(size);
}

void Turn::operator delete(void* turn) noexcept { TurnCache::give(turn); }

Turn::Turn(Link& link, ServiceLoop& loop)
    : link_(link),
      loop_(loop),
      conn_(link.socket),
      service_(loop.service()),
      waitingPath_(service_.path == TurnPath::Waiting) {}

Turn::~Turn() {
  loop_.loop().disarm(*this);
  if (stage_ != Stage::Idle && !conn_.closed()) conn_.close();
}

void Turn::resume() noexcept {
  if (stage_ == Stage::Idle) stage_ = Stage::Next;
  switch (wait_.kind) {
    case Wait::BatchEnd:
      return;
    case Wait::Lines:
      // A client that goes away while its response waits for its line
      // costs no descriptor meanwhile: the line, copied into the stream's
      // queue, still goes out. A reset ends the connection at once; the end
      // of the client's stream, which a client that still reads sends too,
      // once the line has kept it waiting for the graceful close's pause.
      if (link_.socket.failed) return giveUpOnLines();
      if (link_.socket.peerClosed && !peerClosedBeforeLines_ && !armed()) {
        try {
          loop_.loop().arm(*this, Clock::now() + kGracefulQuiet);
        } catch (const std::bad_alloc&) {
          giveUpOnLines();
        }
      }
      return;
    default:
      break;
  }
  try {
    if (wait_.kind != Wait::Nothing && !performWait()) return;
  } catch (const std::exception&) {
    // Out of memory for the bytes: this connection fails alone.
    closeNow();
    ended();
    return;
  }
  advance();
}

void Turn::batchEnded(LinesDue due) noexcept {
  if (conn_.awaitsLines()) {
    if (due && !due.stream->isOut(due.ticket)) {
      wait_.kind = Wait::Lines;
      wait_.lines = due.ticket;
      peerClosedBeforeLines_ = link_.socket.peerClosed;
      loop_.awaitLines(*this);
      return;
    }
    conn_.linesOut();
  }
  advance();
}

void Turn::linesOut() noexcept {
  loop_.loop().disarm(*this);
  conn_.linesOut();
  advance();
}

void Turn::giveUpOnLines() noexcept {
  loop_.stopAwaitingLines(*this);
  closeNow();
  ended();
}

void Turn::expired() noexcept {
  if (wait_.kind == Wait::Lines) return giveUpOnLines();
  if (stage_ != Stage::Linger) return;
  fellQuiet_ = true;
  advance();
}

void Turn::advance() noexcept {
  for (;;) {
    bool goesOn;
    try {
      goesOn = step();
      // A wait the socket can meet at once goes on at once.
      if (!goesOn && wait_.kind != Wait::BatchEnd && performWait()) goesOn = true;
    } catch (const std::exception&) {
      // Out of memory for a body, a buffer or a deadline: this connection
      // fails alone.
      closeNow();
      goesOn = true;
    }
    if (stage_ == Stage::Idle || stage_ == Stage::Closed) {
      ended();
      return;
    }
    if (goesOn) continue;
    if (wait_.kind == Wait::BatchEnd) loop_.park(*this);
    return;
  }
}

void Turn::ended() noexcept {
  wait_ = Wait{};
  // Either call destroys the turn.
  if (stage_ == Stage::Idle)
    loop_.idle(link_);
  else
    loop_.closed(link_);
}

bool Turn::performWait() {
  // Output the peer may be waiting for leaves whenever the socket takes it.
  if (wait_.kind != Wait::Output && conn_.outputPending()) conn_.trySend();
  ReadOutcome r;
  switch (wait_.kind) {
    case Wait::Input:
    case Wait::Linger:
      r = conn_.fill(wait_.size, wait_.grow);
      if (r.wouldBlock) return false;
      if (stage_ == Stage::Head) allowance_.took(r.bytes);
      break;
    case Wait::DirectInput:
      r = conn_.readDirect(bodyBytes_.end(), wait_.size);
      if (r.wouldBlock) return false;
      body_->tookDirect(r);
      bodyBytes_.commit(r.bytes);
      break;
    case Wait::Output:
      conn_.trySend();
      if (conn_.outputPending() && !conn_.writeFailed()) return false;
      break;
    case Wait::Nothing:
      break;
    case Wait::BatchEnd:
    case Wait::Lines:
      return false;
  }
  wait_ = Wait{};
  return true;
}

Turn::Step Turn::waitFor(Wait::Kind kind, std::size_t size, bool grow) {
  wait_ = Wait{kind, size, grow, 0};
  return false;
}

// Goes on to `stage` at once: the steps of one request run one after the
// other (each still waits for the end of a batch first on the waiting path).
// The next request starts from the loop in advance(), so that pipelined
// requests do not nest.
Turn::Step Turn::then(Stage stage) {
  stage_ = stage;
  return step();
}

Turn::Step Turn::step() {
  if (waitingPath_ && !yielded_) {
    yielded_ = true;
    return waitFor(Wait::BatchEnd);
  }
  yielded_ = false;
  switch (stage_) {
    case Stage::Next: return next();
    case Stage::Head: return head();
    case Stage::Body: return body();
    case Stage::Answer: return answer();
    case Stage::Respond: return respond();
    case Stage::Queue: return queue();
    case Stage::Send: return send();
    case Stage::CloseBody: return closeBody();
    case Stage::End: return end();
    case Stage::Close: return close();
    case Stage::Graceful: return graceful();
    case Stage::Linger: return linger();
    case Stage::Idle:
    case Stage::Closed: break;
  }
  return true;
}

// Output leaves once the lines it follows are out; true once it has (or a
// send failed).
Turn::Step Turn::sendOutput() {
  if (conn_.awaitsLines()) return waitFor(Wait::BatchEnd);
  conn_.trySend();
  if (conn_.outputPending() && !conn_.writeFailed()) return waitFor(Wait::Output);
  return true;
}

Turn::Step Turn::needInput(std::size_t size, bool grow) {
  // Reading on may move the bytes in the read buffer: the head (and a body
  // taken from the buffer) stay where they are, in a buffer of their own.
  if (body_ && !headDetached_) {
    headBlock_ = conn_.detachReadBlock();
    headDetached_ = true;
  }
  // What the peer may be waiting for before it sends more (an interim
  // "100 Continue", responses to requests it sent ahead) leaves first.
  if (conn_.outputPending()) {
    if (conn_.awaitsLines()) return waitFor(Wait::BatchEnd);
    conn_.trySend();
  }
  return waitFor(Wait::Input, size, grow);
}

// Between requests: the next one on hand is served; otherwise responses held
// back for pipelined requests leave and the connection goes idle.
Turn::Step Turn::next() {
  // Output the socket would not take waits for room before anything else.
  if (conn_.outputPending() && !conn_.socket().writable && !sendOutput()) return false;
  if (conn_.buffered().empty()) {
    if (conn_.outputPending() && !sendOutput()) return false;
    // A peer that failed a send or closed its side sends no next request.
    if (conn_.writeFailed() || conn_.readEnded()) return stage_ = Stage::Close, true;
    ReadOutcome r = conn_.fill();
    if (r.wouldBlock) {
      conn_.releaseReadBuffer();
      return stage_ = Stage::Idle, true;
    }
    if (conn_.buffered().empty()) return stage_ = Stage::Close, true;
    // Bytes received for the next head count against its allowance.
    receivedForHead_ = conn_.buffered().size();
  }
  allowance_.start(std::exchange(receivedForHead_, 0));
  parser_ = ParserLease::lend();
  return then(Stage::Head);
}

Turn::Step Turn::head() {
  // The allowance used up reads as the end of the stream.
  bool ended = conn_.readEnded() || allowance_.usedUp();
  if (link_.socket.lastWasPost) {
    std::optional<std::size_t> skip = strayLineEnds(conn_.buffered(), ended);
    if (!skip) return needInput(allowance_.left(), true);
    conn_.consume(*skip);
    link_.socket.lastWasPost = false;
    if (conn_.buffered().empty() && !ended) {
      parser_ = ParserLease();
      stage_ = Stage::Next;
      return true;
    }
  }
  ParseResult parsed;
  if (!conn_.buffered().empty()) parsed = parser_->parse(conn_.bufferedData(), conn_.buffered().size());
  if (parsed.status == ParseStatus::NeedMore) {
    if (!ended) return needInput(allowance_.left(), true);
    if (allowance_.usedUp()) return refuse(kHeadTooLargeReply, true);
    // Part of a head, then the end of the stream.
    if (!conn_.readFailed() && !conn_.buffered().empty()) return refuse(headErrorReply(HeadError::BadRequest), false);
    // Responses held back for earlier pipelined requests still leave.
    return refuse({}, false);
  }
  if (parsed.status == ParseStatus::Invalid) {
    if (allowance_.usedUp()) return refuse(kHeadTooLargeReply, true);
    return refuse(headErrorReply(parsed.error), false);
  }
  // The head stays in place while the request is served.
  conn_.consume(parsed.consumed);
  return then(startRequest(requestHead()));
}

Turn::Step Turn::refuse(std::string_view reply, bool gracefully) {
  parser_ = ParserLease();
  // The rest of a refused request may still be on its way.
  peerMaySend_ = true;
  conn_.queue(reply);
  stage_ = gracefully ? Stage::Graceful : Stage::Close;
  return true;
}

Turn::Stage Turn::startRequest(const RequestHead& head) {
  link_.socket.lastWasPost = head.method == "POST";
  body_.emplace(head);
  writer_.emplace(service_.logStream());
  writer_->keepLinesWith(bodyBytes_);
  if (waitingPath_) writer_->queueLines();
  if (head.expectFailed) {
    // An unmet expectation skips the handler; its reply still ends like any
    // response, so a body too big to skip closes the connection gracefully.
    expectationFailedFields(writer_->header());
    writer_->setStatus(kExpectationFailed);
    writer_->handlerReturned();
    continueEnded_ = false;
    dropped_ = 0;
    return Stage::Respond;
  }
  Request request(head, {});
  route_ = service_.router.route(request);
  bodyToRead_ = service_.router.bodyToRead(route_, request);
  return bodyToRead_ > 0 ? Stage::Body : Stage::Answer;
}

// The route reads the body before its handler runs: the usual small body,
// all on hand, is taken where it lies; any other is read into memory of its
// own, large reads straight from the socket.
Turn::Step Turn::body() {
  if (bodyToRead_ == kWholeBody && bodyBytes_.size() == 0 && !waitingPath_) {
    if (std::optional<std::string_view> onHand = body_->takeOnHand(conn_)) {
      bodyView_ = *onHand;
      return then(Stage::Answer);
    }
  }
  BodyStatus status = body_->readInto(conn_, bodyBytes_, bodyToRead_);
  if (status == BodyStatus::NeedInput) {
    std::uint64_t room = std::min<std::uint64_t>(bodyBytes_.spare(), bodyToRead_ - bodyBytes_.size());
    if (std::size_t direct = body_->directRoom(conn_, static_cast<std::size_t>(room))) {
      if (conn_.outputPending()) return needInput();
      return waitFor(Wait::DirectInput, direct);
    }
    return needInput();
  }
  // A body that broke off is what arrived before the break.
  bodyView_ = bodyBytes_.view();
  return then(Stage::Answer);
}

Turn::Step Turn::answer() {
  Request request(requestHead(), bodyView_);
  service_.router.answer(route_, *writer_, request);
  writer_->handlerReturned();
  // What the header says depends on whether a "100-continue" body had been
  // read to its end when the handler was done, not on what settling it reads.
  continueEnded_ = body_->outerSawEnd();
  dropped_ = 0;
  return then(Stage::Respond);
}

// A declared body nobody read decides how the response ends: it is read and
// dropped first (so the connection can carry the next request), or found
// too big.
Turn::Step Turn::respond() {
  std::optional<UnreadBody> known = body_->unreadWithoutReading();
  if (known == UnreadBody::Settled || !mustSettleUnreadBody(writer_->decisionInput(requestHead(), continueEnded_))) {
    unread_ = UnreadBody::Settled;
  } else if (known) {
    unread_ = *known;
  } else {
    BodyRead r = body_->discard(conn_, dropped_, kBodyDiscardLimit + 1);
    if (r.status == BodyStatus::NeedInput) return needInput();
    unread_ = body_->unreadAfterDiscard(r.status);
  }
  return then(Stage::Queue);
}

Turn::Step Turn::queue() {
  writer_->queueOn(conn_, writer_->decisionInput(requestHead(), continueEnded_), unread_);
  return then(Stage::Send);
}

Turn::Step Turn::send() {
  // With bytes of a next request already read (pipelining), the response
  // waits in the output to leave together with the next ones, unless it is
  // sent from memory this request owns; the connection sends it before it
  // waits for input or goes idle.
  if (writer_->decidedFate() != ConnectionFate::Reuse || conn_.buffered().empty() || conn_.holdsBorrowed()) {
    if (!sendOutput()) return false;
  }
  dropped_ = 0;
  return then(Stage::CloseBody);
}

Turn::Step Turn::closeBody() {
  if (body_->close(conn_, dropped_) == BodyStatus::NeedInput) return needInput();
  return then(Stage::End);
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
  bodyBytes_.release();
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
  if (conn_.outputPending() && !conn_.writeFailed()) return sendOutput();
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
  loop_.loop().disarm(*this);
  if (!conn_.closed()) {
    loop_.loop().unwatch(link_.socket.fd);
    conn_.close();
  }
  stage_ = Stage::Closed;
  return true;
}

Turn::Step Turn::startLinger(Clock::duration quiet) {
  conn_.shutdownSend();
  quiet_ = quiet;
  lingerEnd_ = Clock::now() + kLingerTime;
  fellQuiet_ = false;
  dropped_ = 0;
  stage_ = Stage::Linger;
  return true;
}

Turn::Step Turn::linger() {
  dropped_ += conn_.dropBuffered();
  Clock::time_point now = Clock::now();
  if (conn_.readEnded() || fellQuiet_ || dropped_ > kLingerBytes || now >= lingerEnd_) return closeNow();
  // Each arrival gives the peer its quiet time again.
  loop_.loop().arm(*this, std::min(now + quiet_, lingerEnd_));
  return waitFor(Wait::Linger);
}

}  // namespace http_service
