// A connection's turn (see connection_turn.hpp).
#include "http_service/shell/connection_turn.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

void* Turn::operator new(std::size_t size) {
  ChunkCache<sizeof(Turn)>* cache = TurnCache::current();
  void* memory = cache != nullptr ? cache->take() : std::malloc(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void Turn::operator delete(void* turn) noexcept {
  if (turn == nullptr) return;
  if (ChunkCache<sizeof(Turn)>* cache = TurnCache::current())
    cache->give(turn);
  else
    std::free(turn);
}

Turn::Turn(Link& link, ServiceLoop& loop)
    : link_(link),
      loop_(loop),
      conn_(link.socket),
      service_(loop.service()),
      stepsWait_(service_.stepsWaitForBatchEnd()) {}

Turn::~Turn() {
  resign();
  loop_.loop().disarm(*this);
  if (stage_ != Stage::Idle && !conn_.closed()) conn_.close();
}

void Turn::resume() noexcept {
  // A turn in one of its loop's lists goes on from there.
  if (linked()) {
    if (gate_.state != Gate::UntilLinesOut) return;
    // A client that goes away while its output waits for its lines costs no
    // descriptor meanwhile: the lines still go out. A reset ends the
    // connection at once; the end of the client's stream, which a client
    // that still reads sends too, once the lines have kept it waiting for
    // the graceful close's pause.
    if (link_.socket.failed) return failAlone();
    if (link_.socket.peerClosed && !peerClosedBeforeLines_ && !armed()) {
      try {
        loop_.loop().arm(*this, Clock::now() + kGracefulQuiet);
      } catch (const std::bad_alloc&) {
        failAlone();
      }
    }
    return;
  }
  if (stage_ == Stage::Idle) stage_ = Stage::Between;
  advance();
}

void Turn::batchEnded(LinesDue due) noexcept {
  if (gate_.state == Gate::UntilBatchEnd) {
    if (due && !due.stream->isOut(due.ticket)) {
      gate_ = Gate{Gate::UntilLinesOut, due.ticket};
      peerClosedBeforeLines_ = link_.socket.peerClosed;
      loop_.awaitLines(*this);
      return;
    }
    gate_ = Gate{};
  }
  afterBatchEnd_ = true;
  advance();
}

void Turn::memoryCameBack() noexcept {
  waitsForMemory_ = false;
  advance();
}

void Turn::linesOut() noexcept {
  loop_.loop().disarm(*this);
  gate_ = Gate{};
  advance();
}

void Turn::failAlone() noexcept {
  unlink();
  closeNow();
  ended();
}

void Turn::expired() noexcept {
  if (gate_.state == Gate::UntilLinesOut) return failAlone();
  // The peer fell quiet while the connection lingered. A turn that waits
  // for the end of a batch meanwhile goes on from there.
  fellQuiet_ = true;
  if (!linked()) advance();
}

// Inlined where a socket's event resumes the turn, the usual way in.
[[gnu::always_inline]] inline void Turn::advance() noexcept {
  for (;;) {
    Next next = Next::BatchEnd;
    // On the path that tests every wait, each step waits for the end of a
    // batch before it runs.
    if (!stepsWait_ || std::exchange(afterBatchEnd_, false)) {
      try {
        next = step();
      } catch (const std::exception&) {
        // Out of memory for a body, a buffer or a deadline: this connection
        // fails alone.
        next = closeNow();
      }
    }
    switch (next) {
      case Next::GoOn:
        continue;
      case Next::Socket:
        return;
      case Next::BatchEnd:
        loop_.parked().pushBack(*this);
        return;
      case Next::Lines:
        peerClosedBeforeLines_ = link_.socket.peerClosed;
        loop_.awaitLines(*this);
        return;
      case Next::Memory:
        waitsForMemory_ = true;
        loop_.awaitMemory(*this);
        return;
      case Next::Done:
        return ended();
    }
  }
}

void Turn::ended() noexcept {
  // Either call destroys the turn.
  if (stage_ == Stage::Idle)
    loop_.idle(link_);
  else
    loop_.closed(link_);
}

Turn::Next Turn::step() {
  switch (stage_) {
    case Stage::Between: return nextRequest();
    case Stage::ReadHead: return readHead();
    case Stage::ReadBody: return readBody();
    case Stage::Handle: return handle();
    case Stage::SettleBody: return settleBody();
    case Stage::Respond: return respond();
    case Stage::Send: return send();
    case Stage::CloseBody: return closeBody();
    case Stage::Finish: return finish();
    case Stage::Close: return close();
    case Stage::CloseGracefully: return closeGracefully();
    case Stage::Linger: return linger();
    case Stage::Idle:
    case Stage::Closed: break;
  }
  return Next::Done;
}

// Output leaves here, and only once the log lines of the responses queued
// before it are out. GoOn once nothing is left to send, or a send failed.
Turn::Next Turn::sendOutput() {
  if (gate_.state != Gate::Open) return Next::BatchEnd;
  conn_.send();
  return conn_.outputPending() && !conn_.writeFailed() ? Next::Socket : Next::GoOn;
}

std::optional<Turn::Next> Turn::refused(std::size_t more) {
  if (!leads_ && (leads_ = service_.budget.lead(this))) return std::nullopt;
  // A request that could never fit fails its connection at once.
  if (holding() + more > service_.budget.growthLimit()) return closeNow();
  return Next::Memory;
}

std::optional<Turn::Next> Turn::awaitLinesShare() {
  OutputStream& log = service_.log;
  if (log.queuedBytes() <= service_.budget.linesShare()) return std::nullopt;
  const LineTicket last = log.lastQueued();
  if (log.isOut(last)) return std::nullopt;
  gate_ = Gate{Gate::UntilLinesOut, last};
  return Next::Lines;
}

void Turn::resign() {
  if (leads_) service_.budget.resign(this);
  leads_ = false;
}

std::size_t Turn::holding() const {
  return conn_.grownBy() + (headBlock_.capacity() > kBlockSize ? headBlock_.capacity() : 0) + parser_.held() +
         bodyBytes_.counted();
}

// Inlined into the steps that read: left to the compiler, it costs a small
// request a few dozen instructions more.
[[gnu::always_inline]] inline bool Turn::receive() {
  // Reading on may move the bytes in the read buffer: the head (and a body
  // taken from the buffer) stay where they are, in a buffer of their own.
  if (body_ && !headDetached_) {
    headBlock_ = conn_.detachReadBlock();
    headDetached_ = true;
  }
  return !conn_.fill().wouldBlock;
}

Turn::Next Turn::awaitInput() {
  // What the peer may be waiting for before it sends more (an interim
  // "100 Continue", responses to requests it sent ahead) leaves first.
  if (conn_.outputPending() && sendOutput() == Next::BatchEnd) return Next::BatchEnd;
  return Next::Socket;
}

// Between requests: the next one on hand is served; otherwise what is
// queued leaves and the connection goes idle.
Turn::Next Turn::nextRequest() {
  // Output the socket would not take waits for room before anything else.
  if (conn_.outputPending() && !conn_.socket().writable) {
    if (Next next = sendOutput(); next != Next::GoOn) return next;
  }
  if (conn_.buffered().empty()) {
    if (conn_.outputPending()) {
      if (Next next = sendOutput(); next != Next::GoOn) return next;
    }
    // A peer that failed a send or closed its side sends no next request.
    if (conn_.writeFailed() || conn_.readEnded()) return goOn(Stage::Close);
    // A request starts only while there is memory to begin it with; its
    // socket is not read meanwhile.
    if (!loop_.mayStartRequest()) return Next::Memory;
    if (!receive()) {
      conn_.releaseReadBuffer();
      stage_ = Stage::Idle;
      return Next::Done;
    }
    if (conn_.buffered().empty()) return goOn(Stage::Close);
    // Bytes received for the next head count against its allowance.
    receivedForHead_ = conn_.buffered().size();
  }
  allowance_.start(std::exchange(receivedForHead_, 0));
  // A turn keeps its parser from one request to the next.
  if (parser_)
    parser_.renew();
  else
    parser_ = ParserLease::lend();
  return then(Stage::ReadHead);
}

Turn::Next Turn::readHead() {
  for (;;) {
    // The allowance used up reads as the end of the stream.
    if (std::optional<Next> next = headOnHand(conn_.readEnded() || allowance_.usedUp())) return *next;
    ReadOutcome r = conn_.fill(allowance_.left(), true, leads_);
    if (r.noMemory) {
      if (std::optional<Next> next = refused(conn_.buffered().size())) return *next;
      continue;
    }
    if (r.wouldBlock) return awaitInput();
    allowance_.took(r.bytes);
  }
}

std::optional<Turn::Next> Turn::headOnHand(bool ended) {
  if (link_.socket.lastWasPost) {
    std::optional<std::size_t> skip = strayLineEnds(conn_.buffered(), ended);
    if (!skip) return std::nullopt;
    conn_.consume(*skip);
    link_.socket.lastWasPost = false;
    // Nothing but line ends: the connection waits for a request as between requests.
    if (conn_.buffered().empty() && !ended) {
      parser_ = ParserLease();
      return goOn(Stage::Between);
    }
  }
  ParseResult parsed;
  if (!conn_.buffered().empty()) {
    std::optional<ParseResult> result = parser_.parse(conn_.bufferedData(), conn_.buffered().size(), leads_);
    if (!result) {
      if (std::optional<Next> next = refused(parser_->memoryToParse(conn_.buffered().size()))) return next;
      return headOnHand(ended);
    }
    parsed = *result;
  }
  switch (parsed.status) {
    case ParseStatus::Complete:
      resign();
      // The head stays in place while the request is served.
      conn_.consume(parsed.consumed);
      return then(startRequest(requestHead()));
    case ParseStatus::Invalid:
      if (refusedAsTooLarge(parsed.error, allowance_.usedUp())) return refuse(kHeadTooLargeReply, true);
      return refuse(headErrorReply(parsed.error), false);
    case ParseStatus::NeedMore:
      break;
  }
  if (!ended) return std::nullopt;
  if (allowance_.usedUp()) return refuse(kHeadTooLargeReply, true);
  // Part of a head, then the end of the stream.
  if (!conn_.readFailed() && !conn_.buffered().empty()) return refuse(headErrorReply(HeadError::BadRequest), false);
  // Responses held back for earlier pipelined requests still leave.
  return refuse({}, false);
}

Turn::Next Turn::refuse(std::string_view reply, bool gracefully) {
  parser_ = ParserLease();
  // The rest of a refused request may still be on its way.
  peerMaySend_ = true;
  conn_.queue(reply);
  return goOn(gracefully ? Stage::CloseGracefully : Stage::Close);
}

Turn::Stage Turn::startRequest(const RequestHead& head) {
  link_.socket.lastWasPost = head.method == "POST";
  body_.emplace(head);
  writer_.emplace(service_.log, service_.linesThroughWriter());
  writer_->keepLinesWith(bodyBytes_);
  if (head.expectFailed) {
    // An unmet expectation skips the handler; its reply still ends like any
    // response, so a body too big to skip closes the connection gracefully.
    expectationFailedFields(writer_->header());
    writer_->setStatus(kExpectationFailed);
    writer_->handlerReturned();
    continueEnded_ = false;
    dropped_ = 0;
    return Stage::SettleBody;
  }
  Request request(head, {});
  route_ = service_.router.route(request);
  bodyToRead_ = service_.router.bodyToRead(route_, request);
  return bodyToRead_ > 0 ? Stage::ReadBody : Stage::Handle;
}

// The route reads the body before its handler runs: the usual small body,
// all on hand, is taken where it lies; any other is read into memory of its
// own, large reads straight from the socket.
Turn::Next Turn::readBody() {
  if (bodyBytes_.size() == 0) {
    if (std::optional<Next> next = awaitLinesShare()) return *next;
  }
  if (bodyToRead_ == kWholeBody && bodyBytes_.size() == 0 && service_.takesBodiesWhereTheyLie()) {
    if (std::optional<std::string_view> onHand = body_->takeOnHand(conn_)) {
      bodyView_ = *onHand;
      return then(Stage::Handle);
    }
  }
  for (;;) {
    const BodyStatus status = body_->readInto(conn_, bodyBytes_, bodyToRead_, leads_);
    if (status == BodyStatus::NeedMemory) {
      if (std::optional<Next> next = refused(kBodyReadAhead)) return *next;
      continue;
    }
    if (status != BodyStatus::NeedInput) {
      resign();
      // A body that broke off is what arrived before the break.
      bodyView_ = bodyBytes_.view();
      return then(Stage::Handle);
    }
    std::uint64_t room = std::min<std::uint64_t>(bodyBytes_.spare(), bodyToRead_ - bodyBytes_.size());
    std::size_t direct = conn_.outputPending() ? 0 : body_->directRoom(conn_, static_cast<std::size_t>(room));
    if (direct == 0) {
      if (!receive()) return awaitInput();
      continue;
    }
    ReadOutcome r = conn_.readDirect(bodyBytes_.end(), direct);
    if (r.wouldBlock) return awaitInput();
    body_->tookDirect(r);
    bodyBytes_.commit(r.bytes);
  }
}

Turn::Next Turn::handle() {
  Request request(requestHead(), bodyView_);
  service_.router.answer(route_, *writer_, request);
  writer_->handlerReturned();
  // What the header says depends on whether a "100-continue" body had been
  // read to its end when the handler was done, not on what settling it reads.
  continueEnded_ = body_->outerSawEnd();
  dropped_ = 0;
  return then(Stage::SettleBody);
}

// A declared body nobody read decides how the response ends: it is read and
// dropped first (so the connection can carry the next request), or found
// too big.
Turn::Next Turn::settleBody() {
  std::optional<UnreadBody> known = body_->unreadWithoutReading();
  if (known == UnreadBody::Settled || !mustSettleUnreadBody(writer_->decisionInput(requestHead(), continueEnded_))) {
    unread_ = UnreadBody::Settled;
  } else if (known) {
    unread_ = *known;
  } else {
    BodyRead r;
    while ((r = body_->discard(conn_, dropped_, kBodyDiscardLimit + 1)).status == BodyStatus::NeedInput)
      if (!receive()) return awaitInput();
    unread_ = body_->unreadAfterDiscard(r.status);
  }
  return then(Stage::Respond);
}

Turn::Next Turn::respond() {
  writer_->respond(writer_->decisionInput(requestHead(), continueEnded_), unread_,
                   [this](std::string_view bytes, bool stays) { conn_.queue(bytes, stays); });
  // The line the response logged leaves before it does.
  if (writer_->loggedLine()) gate_.state = Gate::UntilBatchEnd;
  return then(Stage::Send);
}

Turn::Next Turn::send() {
  // With bytes of a next request already read (pipelining), the response
  // waits in the output to leave together with the next ones, unless it is
  // sent from memory this request keeps or the output buffer is half full
  // (the output of a connection that reads ahead stays within its buffer);
  // the connection sends it before it waits for input or goes idle.
  if (writer_->decidedFate() != ConnectionFate::Reuse || conn_.buffered().empty() || conn_.holdsStaying() ||
      conn_.outputCopied() >= kOutputBufferSize / 2) {
    if (Next next = sendOutput(); next != Next::GoOn) return next;
  }
  dropped_ = 0;
  return then(Stage::CloseBody);
}

Turn::Next Turn::closeBody() {
  while (body_->close(conn_, dropped_) == BodyStatus::NeedInput)
    if (!receive()) return awaitInput();
  return then(Stage::Finish);
}

Turn::Next Turn::finish() {
  ConnectionFate fate = writer_->fate(conn_.writeFailed(), body_->abandoned());
  peerMaySend_ = !body_->received();
  writer_.reset();
  body_.reset();
  if (headDetached_) {
    headBlock_ = Block();
    headDetached_ = false;
  }
  bodyBytes_.release();
  bodyView_ = {};
  receivedForHead_ = 0;
  switch (fate) {
    case ConnectionFate::Reuse: return goOn(Stage::Between);
    case ConnectionFate::Close: return goOn(Stage::Close);
    case ConnectionFate::CloseGracefully: return goOn(Stage::CloseGracefully);
  }
  return goOn(Stage::Close);
}

// A close at once, unless the peer may still be sending: bytes of the
// request on hand or of a next one were received and not read, the rest of
// a refused request or of a body may still come, or the socket already has
// more. Then the connection lingers first.
Turn::Next Turn::close() {
  if (conn_.outputPending()) {
    if (Next next = sendOutput(); next != Next::GoOn) return next;
  }
  if (!conn_.writeFailed() && !conn_.readEnded() &&
      (peerMaySend_ || !conn_.buffered().empty() || conn_.receiveWaiting()))
    return startLinger(kLingerQuiet);
  return closeNow();
}

// The graceful close lingers even when nothing shows the peer still sending:
// a quiet peer sees the connection close half a second after the response.
Turn::Next Turn::closeGracefully() {
  if (conn_.outputPending()) {
    if (Next next = sendOutput(); next != Next::GoOn) return next;
  }
  if (!conn_.writeFailed() && !conn_.readEnded()) return startLinger(kGracefulQuiet);
  return closeNow();
}

Turn::Next Turn::closeNow() {
  resign();
  loop_.loop().disarm(*this);
  if (!conn_.closed()) {
    loop_.loop().unwatch(link_.socket.fd);
    conn_.close();
  }
  stage_ = Stage::Closed;
  return Next::Done;
}

Turn::Next Turn::startLinger(Clock::duration quiet) {
  conn_.shutdownSend();
  quiet_ = quiet;
  lingerEnd_ = Clock::now() + kLingerTime;
  fellQuiet_ = false;
  dropped_ = 0;
  return goOn(Stage::Linger);
}

Turn::Next Turn::linger() {
  for (;;) {
    dropped_ += conn_.dropBuffered();
    Clock::time_point now = Clock::now();
    if (conn_.readEnded() || fellQuiet_ || dropped_ > kLingerBytes || now >= lingerEnd_) return closeNow();
    if (!receive()) {
      // Each arrival gives the peer its quiet time again.
      loop_.loop().arm(*this, std::min(now + quiet_, lingerEnd_));
      return Next::Socket;
    }
  }
}

}  // namespace http_service
