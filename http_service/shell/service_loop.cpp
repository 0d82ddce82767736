// One event loop's share of the service (see service_loop.hpp).
#include "http_service/shell/service_loop.hpp"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "http_service/shell/connection_turn.hpp"

namespace http_service {

namespace {
// What the heap holds free goes back to the system, whole pages of it.
void trimHeap() noexcept {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Under a sanitizer the heap is the sanitizer's: the C library's was never
  // set up, and loops that trim it at once would race to set it up.
  malloc_trim(0);
#endif
}

// Once the loop has had nothing to do for this long, its caches keep only
// what it held at once since it last trimmed them, and what the heap holds
// free goes back to the system: so a loop that serves requests now and then
// gives back what it took for the many it served before.
constexpr int kTrimAfterMs = 50;
// Descriptors other threads hand over, that fit without allocating.
constexpr std::size_t kInboxRoom = 256;
// While turns wait for memory, how often the loop looks whether any has
// come back.
constexpr auto kMemoryWatch = std::chrono::milliseconds(100);

}  // namespace

void Link::ready(std::uint32_t events) noexcept {
  if (socket.fd < 0) return;  // closed earlier in this batch
  socket.record(events);
  if (turn == nullptr || turn->idle()) {
    // Idle: a turn starts once there is something to read (bytes, the end
    // of the stream or a failure).
    if (!socket.readable) return;
    if (turn != nullptr) {
      ServiceLoop::current()->woke(*this);
    } else {
      try {
        turn = new Turn(*this, *ServiceLoop::current());
      } catch (const std::bad_alloc&) {
        // No memory to serve it: the connection is dropped.
        ServiceLoop::current()->loop().unwatch(socket.fd);
        ::close(socket.fd);
        socket.fd = -1;
        ServiceLoop::current()->closed(*this);
        return;
      }
    }
  }
  turn->resume();
}

ServiceLoop::ServiceLoop(const Service& service)
    : outer_(current_), service_(service), account_(service.budget), loop_(*this) {
  prepareHeldLines();
  prepareResponseThread();
  inbox_.reserve(kInboxRoom);
  adopting_.reserve(kInboxRoom);
  linesWaiter_.loop = &loop_;
  loop_.callWhenIdle(kTrimAfterMs);
  service_.budget.join(*this);
  // The caches keep at most their share of the budget: an eighth of it for
  // blocks, over all loops, and never fewer than a busy loop's requests
  // need; an eighth for bodies' mappings.
  const std::size_t loops = std::max<std::size_t>(1, service_.loops);
  blocks_.value().keepAtMost(std::max<std::size_t>(64, service_.budget.limit() / 8 / loops / kBlockSize));
  bodies_.value().mostCounted = service_.budget.limit() / 8 / loops;
  current_ = this;
}

ServiceLoop::~ServiceLoop() {
  service_.budget.leave(*this);
  loop_.disarm(memoryWatch_);
  service_.log.forget(linesWaiter_);
  // Lines held outside a batch still go out before their buffer does.
  flushHeldLines();
  while (Link* link = links_.popFront()) {
    delete link->turn;  // closes the socket, resetting a response cut short
    if (link->socket.fd >= 0) ::close(link->socket.fd);
    delete link;
  }
  while (Link* link = retired_.popFront()) delete link;
  for (int fd : inbox_) ::close(fd);
  current_ = outer_;
}

void ServiceLoop::adopt(int fd) noexcept {
  Link* link = new (std::nothrow) Link(fd);
  if (link == nullptr || !loop_.watch(fd, *link)) {
    delete link;
    ::close(fd);
    return;
  }
  links_.pushBack(*link);
  ++connections_;
}

void ServiceLoop::handOver(int fd) noexcept {
  bool first;
  {
    std::lock_guard lock(inboxMutex_);
    first = inbox_.empty();
    try {
      inbox_.push_back(fd);
    } catch (const std::bad_alloc&) {
      ::close(fd);  // no memory to hand it over: the connection is dropped
      return;
    }
  }
  if (first) loop_.wake();
}

void ServiceLoop::woken() noexcept {
  {
    std::lock_guard lock(inboxMutex_);
    std::swap(inbox_, adopting_);
  }
  for (int fd : adopting_) adopt(fd);
  adopting_.clear();
  resumeLinesOut();
  answerBudget();
}

void ServiceLoop::awaitLines(Turn& turn) noexcept {
  bool first = awaitingLines_.empty();
  awaitingLines_.pushBack(turn);
  // The lines may be out by now: then the loop looks again once it has
  // handled this batch.
  if (first && !service_.log.wakeWhenOut(linesWaiter_, turn.awaitedLines())) loop_.wake();
}

void ServiceLoop::awaitMemory(Turn& turn) noexcept {
  // The watch goes on while turns wait, whichever of them try again.
  if (!memoryWatch_.armed()) {
    service_.budget.awaitMemory(*this);
    memoryWatch_.returns = service_.budget.returns();
    memoryWatch_.census = 0;
    try {
      loop_.arm(memoryWatch_, Clock::now() + kMemoryWatch);
    } catch (const std::bad_alloc&) {
      // No room for the deadline: memory that comes back still wakes the
      // loop; only a loop stuck for good goes unnoticed.
    }
  }
  awaitingMemory_.pushBack(turn);
}

// Every turn that waits for memory tries again, in the order they began to
// wait; those that still find none wait again.
void ServiceLoop::resumeMemoryWaiters() noexcept {
  memoryBatch_.takeAll(awaitingMemory_);
  while (Turn* turn = memoryBatch_.popFront()) turn->memoryCameBack();
  if (awaitingMemory_.empty()) {
    service_.budget.stopAwaiting(*this);
    loop_.disarm(memoryWatch_);
  }
}

void ServiceLoop::answerBudget() noexcept {
  if (!awaitingMemory_.empty()) resumeMemoryWaiters();
  // A census: what its requests hold and whether they can finish.
  const std::uint64_t asked = service_.budget.census();
  if (census.answered.load(std::memory_order_relaxed) != asked) {
    std::size_t holders = 0, wanting = 0, largest = 0;
    for (Link* link = links_.front(); link != nullptr; link = links_.next(*link)) {
      if (link->turn == nullptr || link->turn->holding() == 0) continue;
      ++holders;
      if (!link->turn->wantsMore()) continue;
      ++wanting;
      largest = std::max(largest, link->turn->holding());
    }
    census.holders.store(holders, std::memory_order_relaxed);
    census.wanting.store(wanting, std::memory_order_relaxed);
    census.largest.store(largest, std::memory_order_relaxed);
    census.answered.store(asked, std::memory_order_release);
  }
  // Asked to fail the largest of its holders that want more.
  if (failLargest.exchange(false, std::memory_order_acq_rel)) {
    Turn* largest = nullptr;
    for (Link* link = links_.front(); link != nullptr; link = links_.next(*link)) {
      Turn* turn = link->turn;
      if (turn == nullptr || turn->holding() == 0 || !turn->wantsMore()) continue;
      if (largest == nullptr || turn->holding() > largest->holding()) largest = turn;
    }
    if (largest != nullptr) largest->failAlone();
  }
}

void ServiceLoop::MemoryWatch::expired() noexcept {
  if (loop_.awaitingMemory_.empty()) return;
  MemoryBudget& budget = loop_.service_.budget;
  if (budget.returns() != returns) {
    census = 0;
  } else if (census != 0 && budget.failLargestIfStuck(census)) {
    census = 0;
  } else {
    // None came back since it last looked: are the holders stuck?
    census = budget.takeCensus();
  }
  returns = budget.returns();
  try {
    loop_.loop_.arm(*this, Clock::now() + kMemoryWatch);
  } catch (const std::bad_alloc&) {
  }
}

// The turns whose lines are out go on, in the order they queued, which is
// the order of their lines.
void ServiceLoop::resumeLinesOut() noexcept {
  OutputStream& out = service_.log;
  while (Turn* first = awaitingLines_.front()) {
    if (!out.isOut(first->awaitedLines())) {
      if (out.wakeWhenOut(linesWaiter_, first->awaitedLines())) return;
      continue;
    }
    first->unlink();
    first->linesOut();
  }
}

void ServiceLoop::beforeSleep(bool& more) noexcept {
  // The lines of the batch leave in one write, then the responses that
  // follow them.
  LinesDue due = flushHeldLines();
  // Memory this loop gave back goes to the turns waiting for some.
  if (!awaitingMemory_.empty() && account_.value().releasedSinceAsked()) resumeMemoryWaiters();
  batch_.takeAll(parked_);
  while (Turn* turn = batch_.popFront()) turn->batchEnded(due);
  // Turns that waited again for the end of a batch go on after the next
  // wait, which must not sleep.
  more = !parked_.empty();
  while (Link* link = retired_.popFront()) delete link;
}

void ServiceLoop::idle(Link& link) noexcept {
  if (warmTurns_ < kWarmTurns) {
    ++warmTurns_;
    return;
  }
  delete std::exchange(link.turn, nullptr);
}

void ServiceLoop::closed(Link& link) noexcept {
  delete std::exchange(link.turn, nullptr);
  --connections_;
  retired_.pushBack(link);
}

// What the loop kept for more than it lately held at once goes back once it
// has had a moment with nothing to do.
void ServiceLoop::idle() noexcept {
  if (blocks_.value().trim() + turns_.value().trim() > 0) trimHeap();
  if (KeptMappings* kept = BodyMemoryCache::current()) kept->giveBack();
}

}  // namespace http_service
