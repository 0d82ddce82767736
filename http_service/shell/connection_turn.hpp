// A connection's turn: read a request, parse it, dispatch it, finish its
// response, then serve the next one already on hand or leave the connection
// idle until its next bytes (internal to the service).
//
// The turn is a set of steps, one per stage of a request, that never wait:
// each goes as far as the bytes on hand allow and then says what the turn
// waits for (its socket, the end of the loop's batch, the log lines its
// response follows). Its loop resumes it when that has come, and the step
// of its stage runs again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "http_service/core/buffer.hpp"
#include "http_service/core/chunk_cache.hpp"
#include "http_service/core/intake.hpp"
#include "http_service/core/intrusive_list.hpp"
#include "http_service/core/request_head.hpp"
#include "http_service/core/response_decision.hpp"
#include "http_service/shell/body.hpp"
#include "http_service/shell/body_memory.hpp"
#include "http_service/shell/connection.hpp"
#include "http_service/shell/loop.hpp"
#include "http_service/shell/parser_lease.hpp"
#include "http_service/shell/response.hpp"
#include "http_service/shell/router.hpp"
#include "http_service/shell/service.hpp"
#include "http_service/shell/stdio.hpp"

namespace http_service {

class Link;
class ServiceLoop;

/// In its loop's lists while it waits (ListHook): for the end of the batch,
/// for its lines, or for memory. A turn that goes leaves them.
class Turn final : public ListHook<>, private Timer {
 public:
  /// For a connection whose socket reported something while it was idle.
  Turn(Link& link, ServiceLoop& loop);
  /// Closes the connection if it is still open (its loop is going away),
  /// resetting it when a response was cut short.
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Its memory comes from the thread's cache (TurnCache).
  static void* operator new(std::size_t size);
  static void operator delete(void* turn) noexcept;

  /// Its socket reported something new (or, for an idle turn, bytes came):
  /// it goes on as far as it can.
  void resume() noexcept;
  /// The connection is idle, its requests served.
  bool idle() const { return stage_ == Stage::Idle; }
  /// The loop's batch has ended: the lines held on the thread have been
  /// handed to their stream, and `due` is what output after them waits for.
  void batchEnded(LinesDue due) noexcept;
  /// The lines its output waited for are out.
  void linesOut() noexcept;
  /// The ticket of the lines its output waits for.
  LineTicket awaitedLines() const { return gate_.ticket; }
  /// Memory came back while it waited for some: it tries again.
  void memoryCameBack() noexcept;

  /// The memory its request grew with: buffers beyond their first block and
  /// the body's memory.
  std::size_t holding() const;
  /// It waits for memory (a request that waits for its socket instead, a
  /// client slow to send or to read, is not stuck: its memory comes back
  /// as its client goes on).
  bool wantsMore() const { return waitsForMemory_; }
  /// Its connection fails, alone: no memory can come for it (see
  /// MemoryBudget::failLargestIfStuck), or its client went away while its
  /// output waited for its lines (which still go out).
  void failAlone() noexcept;

 private:
  enum class Stage {
    Between,     // between requests: serve the next one on hand, or go idle
    ReadHead,    // read and parse a request head
    ReadBody,    // read the body the route reads
    Handle,      // call the handler
    SettleBody,  // read and drop a body nobody read, when the header depends on it
    Respond,     // decide the response and queue its bytes
    Send,        // send them
    CloseBody,   // close the request body: read on and drop what is left
    Finish,      // the request is done: the connection's fate
    Close,       // send what is queued, then close, lingering if the peer may still send
    CloseGracefully,  // send what is queued, then close, lingering
    Linger,      // half-closed: read and drop until the peer ends or falls quiet, then close
    Idle,
    Closed,
  };
  // What a step leads to.
  enum class Next {
    GoOn,      // the next step, at once
    Socket,    // the socket's next event (bytes, room, the end of its stream)
    BatchEnd,  // the end of the loop's batch
    Lines,     // the log lines up to the gate's ticket out
    Memory,    // memory to come back
    Done,      // nothing: the connection is idle or closed
  };
  // Output leaves once the log lines of the responses queued before it are
  // out: those are held on the thread until the batch ends, then written or
  // queued for the stream's writer, whose ticket the output then waits for.
  struct Gate {
    enum State { Open, UntilBatchEnd, UntilLinesOut } state = Open;
    LineTicket ticket = 0;
  };

  void expired() noexcept override;
  // Runs the steps until one waits, and arranges to be resumed.
  void advance() noexcept;
  Next step();
  Next goOn(Stage stage) {
    stage_ = stage;
    return Next::GoOn;
  }
  // Goes on to `stage` at once: the steps of one request run one after
  // another. (Through the driver instead on the path that waits before every
  // step, and for the next request, so that pipelined requests do not nest.)
  Next then(Stage stage) {
    stage_ = stage;
    return stepsWait_ ? Next::GoOn : step();
  }
  void ended() noexcept;

  // The steps, one per stage.
  Next nextRequest();
  Next readHead();
  // What the bytes on hand make of the head, `ended` when no more will
  // come: nothing while more must come first.
  std::optional<Next> headOnHand(bool ended);
  Next readBody();
  Next handle();
  Next settleBody();
  Next respond();
  Next send();
  Next closeBody();
  Next finish();
  Next close();
  Next closeGracefully();
  Next linger();

  // What steps share.
  Next sendOutput();
  Next refuse(std::string_view reply, bool gracefully);
  Next closeNow();
  Next startLinger(Clock::duration quiet);
  // Receives once more into the read buffer; false when nothing came yet.
  bool receive();
  // Before the turn waits for bytes, what the peer may wait for first leaves.
  Next awaitInput();
  // Memory to grow by `more` bytes was refused: nothing when the turn may
  // try again as the request that grows past the share, else what it does.
  std::optional<Next> refused(std::size_t more);
  // It no longer grows past the share.
  void resign();
  // The lines waiting for the log stream hold more than their share: a
  // request that would log more waits until those are out.
  std::optional<Next> awaitLinesShare();
  // Sets the request up; returns the stage it goes on with.
  Stage startRequest(const RequestHead& head);
  const RequestHead& requestHead() { return parser_->head(); }

  Link& link_;
  ServiceLoop& loop_;
  Connection conn_;
  const Service& service_;
  const bool stepsWait_;  // see Service::stepsWaitForBatchEnd
  Stage stage_ = Stage::Between;
  Gate gate_;
  bool afterBatchEnd_ = false;  // resumed by the end of a batch (see TurnPath::Waiting)
  bool waitsForMemory_ = false;
  bool leads_ = false;  // the request that may grow past the budget's share (see MemoryBudget::lead)
  bool peerClosedBeforeLines_ = false;
  std::size_t receivedForHead_ = 0;  // bytes on hand received for the next head, counted against its allowance
  HeadAllowance allowance_;

  // The request on hand.
  ParserLease parser_;
  Block headBlock_;  // the read buffer that holds the head, once reading on must leave it in place
  bool headDetached_ = false;
  std::optional<RequestBody> body_;
  Router::Route route_{};
  std::uint64_t bodyToRead_ = 0;
  BodyMemory bodyBytes_;
  std::string_view bodyView_;
  std::optional<ResponseWriter> writer_;
  bool continueEnded_ = false;  // a "100-continue" body was read to its end before the header was due
  UnreadBody unread_ = UnreadBody::Settled;
  std::uint64_t dropped_ = 0;  // body bytes read and dropped by the step on hand

  // Closing.
  bool peerMaySend_ = false;  // a refused head, or a body not read to its end
  Clock::duration quiet_{};
  Clock::time_point lingerEnd_{};
  bool fellQuiet_ = false;
};

/// The memory of turns that ended, kept for the next ones on a thread.
using TurnCache = ThreadOwned<ChunkCache<sizeof(Turn)>>;

}  // namespace http_service
