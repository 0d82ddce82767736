// One event loop's share of the service: the connections it serves, the
// turns waiting for the end of its batch or for their log lines, and the
// caches its thread keeps. Made on the thread that runs it, before it
// serves, where running out of memory can still be reported.
//
// A connection stays on the loop it was handed to. Between requests it is
// only its socket's registration (a Link); while it has a request on hand
// it also has a Turn, which goes as far as the bytes on hand allow and says
// what it waits for. The loop resumes it when that comes: its socket
// reported readable or writable, the batch ended, its lines are out, or a
// deadline passed.
//
// The end of a batch: once the events of one wait are handled, the lines
// the batch's requests logged leave in one write, and then the responses
// that followed them.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "http_service/core/buffer.hpp"
#include "http_service/core/free_list.hpp"
#include "http_service/core/intrusive_list.hpp"
#include "http_service/shell/body_memory.hpp"
#include "http_service/shell/connection.hpp"
#include "http_service/shell/connection_turn.hpp"
#include "http_service/shell/loop.hpp"
#include "http_service/shell/response.hpp"
#include "http_service/shell/service.hpp"
#include "http_service/shell/stdio.hpp"

namespace http_service {

class RequestHeadParser;

/// What a request needs to begin: a read buffer, an output buffer and a
/// response buffer.
inline constexpr std::size_t kRequestStart = 3 * kBlockSize;

/// Idle connections of a loop that keep their turn for their next request,
/// so that a client sending one request at a time does not cost a turn's
/// making and unmaking for each; the others keep only their Link.
inline constexpr std::size_t kWarmTurns = 64;

/// A connection's registration with its loop, from the accept to the close:
/// in its loop's list of connections (ListHook), and once closed in its list
/// of links to free.
class Link final : public Watcher, public ListHook<> {
 public:
  explicit Link(int fd) { socket.fd = fd; }
  void ready(std::uint32_t events) noexcept override;

  SocketState socket;
  Turn* turn = nullptr;  // while a request is on hand, and for some idle connections
};

class ServiceLoop final : private EventLoop::Hooks, private BudgetMember {
 public:
  /// Throws (std::bad_alloc, std::system_error) when its loop or caches
  /// cannot be made.
  explicit ServiceLoop(const Service& service);
  /// Closes the connections it still serves.
  ~ServiceLoop();
  ServiceLoop(const ServiceLoop&) = delete;
  ServiceLoop& operator=(const ServiceLoop&) = delete;

  /// The loop of the calling thread, if it runs one.
  static ServiceLoop* current() noexcept { return current_; }

  EventLoop& loop() { return loop_; }
  const Service& service() const { return service_; }

  /// Serves `fd`, a connected socket that is the descriptor's only copy, on
  /// this loop; on its thread. Closes it when it cannot (no memory, ...).
  void adopt(int fd) noexcept;
  /// adopt() from any other thread: the loop adopts `fd` once it next runs.
  void handOver(int fd) noexcept;

  /// Runs the loop until stop() (from any thread).
  void run() noexcept { loop_.run(); }
  void stop() noexcept { loop_.stop(); }
  /// The connections it serves.
  std::size_t connections() const { return connections_; }

  // For turns --------------------------------------------------------------

  /// The turns that go on once the batch has ended (see Turn::batchEnded).
  IntrusiveList<Turn>& parked() { return parked_; }
  /// `turn` goes on once the stream has written the lines it awaits.
  void awaitLines(Turn& turn) noexcept;
  /// `turn` goes on once memory has come back, here or on another loop.
  void awaitMemory(Turn& turn) noexcept;
  /// There is memory for a request to begin with (its first blocks).
  bool mayStartRequest() const {
    return blocks_.value().kept() >= kRequestStart / kBlockSize || account_.value().mayHold(kRequestStart, Need::Start);
  }
  /// The connection is idle: its turn goes, unless the loop keeps it for
  /// the next request; the link stays.
  void idle(Link& link) noexcept;
  /// An idle connection that kept its turn has bytes again.
  void woke(Link&) noexcept { --warmTurns_; }
  /// The connection is closed: its turn and its link go (the link once the
  /// batch has ended, as events of the batch may still name it).
  void closed(Link& link) noexcept;

 private:
  void woken() noexcept override;
  void beforeSleep(bool& more) noexcept override;
  void idle() noexcept override;
  void wake() noexcept override { loop_.wake(); }
  void resumeLinesOut() noexcept;
  void resumeMemoryWaiters() noexcept;
  // The budget's business, when another loop woke this one for it.
  void answerBudget() noexcept;

  // While turns wait for memory, it looks now and then whether memory still
  // comes back, and if none has for a while, whether any can (see
  // MemoryBudget::failLargestIfStuck).
  class MemoryWatch final : public Timer {
   public:
    explicit MemoryWatch(ServiceLoop& loop) : loop_(loop) {}
    void expired() noexcept override;
    std::uint64_t returns = 0;  // the budget's returns when it last looked
    std::uint64_t census = 0;   // the census it asked for, if any
   private:
    ServiceLoop& loop_;
  };

  // A plain pointer: nothing runs to make or destroy it.
  static inline thread_local ServiceLoop* current_ = nullptr;

  ServiceLoop* outer_;
  const Service& service_;
  // What the thread holds for connections, counted against the service's
  // budget, then its caches and scratch state (made after the account,
  // which they count on, and gone before it).
  ThreadAccount account_;
  ThreadHeldLines lines_;
  ThreadHeaderText headerText_;
  BlockCache blocks_;
  HeadParserCache parsers_;
  TurnCache turns_;
  BodyMemoryCache bodies_;

  EventLoop loop_;
  IntrusiveList<Link> links_;  // the connections it serves
  std::size_t connections_ = 0;
  std::size_t warmTurns_ = 0;  // idle connections that kept their turn
  IntrusiveList<Link> retired_;  // closed during the batch: freed at its end
  IntrusiveList<Turn> parked_;
  IntrusiveList<Turn> batch_;  // the parked turns of the batch that is ending
  IntrusiveList<Turn> awaitingLines_;
  IntrusiveList<Turn> awaitingMemory_;
  IntrusiveList<Turn> memoryBatch_;  // the turns trying again now
  MemoryWatch memoryWatch_{*this};
  LinesWaiter linesWaiter_;
  std::mutex inboxMutex_;
  std::vector<int> inbox_;  // descriptors handed over by other threads
  std::vector<int> adopting_;
};

}  // namespace http_service
