// A connection's turn: read a request, parse it, dispatch it, finish its
// response, then serve the next one already on hand or leave the connection
// idle until its next bytes (internal to the service).
//
// The turn is written as steps that never wait: each goes as far as the
// bytes on hand allow and otherwise says what it waits for (bytes from the
// socket, room in it, the end of the loop's batch, the log lines its
// response follows, the graceful close's pause). Its loop resumes it when
// that has come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "http_service/core/buffer.hpp"
#include "http_service/core/intake.hpp"
#include "http_service/core/request_head.hpp"
#include "http_service/core/response_decision.hpp"
#include "http_service/shell/body.hpp"
#include "http_service/shell/body_memory.hpp"
#include "http_service/shell/connection.hpp"
#include "http_service/shell/loop.hpp"
#include "http_service/shell/response.hpp"
#include "http_service/shell/router.hpp"
#include "http_service/shell/service.hpp"
#include "http_service/shell/stdio.hpp"

namespace http_service {

class Link;
class ServiceLoop;

/// A head parser lent from this thread's cache (HeadParserCache).
class ParserLease {
 public:
  ParserLease() = default;
  ParserLease(ParserLease&&) noexcept = default;
  ParserLease& operator=(ParserLease&& other) noexcept;
  ~ParserLease() { giveBack(); }

  /// Throws std::bad_alloc.
  static ParserLease lend();
  RequestHeadParser* operator->() { return parser_.get(); }

 private:
  void giveBack() noexcept;
  std::unique_ptr<RequestHeadParser> parser_;
};

class Turn final : private Timer {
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

  /// Goes on as far as it can: when the turn starts and whenever its socket
  /// reported something new. A turn that was idle serves the next request.
  void resume() noexcept;
  /// The connection is idle, its requests served.
  bool idle() const { return stage_ == Stage::Idle; }
  /// The loop's batch has ended: the lines held on the thread have been
  /// handed to their stream, and `due` is what responses after them must
  /// wait for.
  void batchEnded(LinesDue due) noexcept;
  /// The lines it waited for are out.
  void linesOut() noexcept;
  /// The ticket of the lines it waits for.
  LineTicket awaitedLines() const { return wait_.lines; }

  Turn* queueNext = nullptr;  // in the loop's lists of waiting turns
  Turn* queuePrev = nullptr;

 private:
  // What a turn waits for before it can go on.
  struct Wait {
    enum Kind {
      Nothing,      // the turn is over: the connection is idle or closed
      Input,        // bytes in the read buffer: at most `size`, growing it for a head
      DirectInput,  // bytes received straight into the body's memory, at most `size`
      Output,       // the output sent
      BatchEnd,     // the end of the loop's batch
      Lines,        // the log lines up to `lines` out
      Linger,       // bytes in the read buffer, or the quiet time passing without any
    };
    Kind kind = Nothing;
    std::size_t size = SIZE_MAX;
    bool grow = false;
    LineTicket lines = 0;
  };

  enum class Stage {
    Next,       // between requests: serve what is on hand, or go idle
    Head,       // read and parse a request head
    Body,       // read the body the route reads
    Answer,     // call the handler
    Respond,    // deal with a body nobody read if the header depends on it
    Queue,      // decide the response and queue its bytes
    Send,       // send them, after the log line
    CloseBody,  // close the request body: read on and drop what is left
    End,        // the connection's fate
    Close,      // send what is queued, then close, lingering if the peer may still send
    Graceful,   // send what is queued, then close, lingering
    Linger,     // half-closed: read and drop until the peer ends or falls quiet, then close
    Idle,
    Closed,
  };
  // A step's result: true when the turn goes on at once, false when it
  // waits for wait_.
  using Step = bool;

  void expired() noexcept override;
  // Runs the steps until one waits, and arranges to be resumed.
  void advance() noexcept;
  // Does what the wait needs from the socket; false while it cannot yet.
  bool performWait();
  void ended() noexcept;

  Step waitFor(Wait::Kind kind, std::size_t size = SIZE_MAX, bool grow = false);
  Step then(Stage stage);
  Step step();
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
  Step startLinger(Clock::duration quiet);
  Step linger();
  Step needInput(std::size_t size = SIZE_MAX, bool grow = false);
  Step sendOutput();
  // Sets the request up; returns the stage it goes on with.
  Stage startRequest(const RequestHead& head);
  const RequestHead& requestHead() { return parser_->head(); }

  Link& link_;
  ServiceLoop& loop_;
  Connection conn_;
  const Service& service_;
  const bool waitingPath_;  // see TurnPath::Waiting
  Stage stage_ = Stage::Next;
  Wait wait_;
  bool yielded_ = false;  // on the waiting path: this step has waited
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

}  // namespace http_service
