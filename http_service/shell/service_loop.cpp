// One event loop's share of the service (see service_loop.hpp).
#include "http_service/shell/service_loop.hpp"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "http_service/shell/connection_turn.hpp"

namespace http_service {

namespace {
// Memory kept for bodies, and what the allocator keeps unused, go back to
// the system once the loop has had nothing to do for this long.
constexpr int kKeepMemoryMs = 1000;
// Descriptors other threads hand over, that fit without allocating.
constexpr std::size_t kInboxRoom = 256;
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
  loop_.callWhenIdle(kKeepMemoryMs);
  current_ = this;
}

ServiceLoop::~ServiceLoop() {
  service_.logStream().forget(linesWaiter_);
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
}

void ServiceLoop::awaitLines(Turn& turn) noexcept {
  bool first = awaitingLines_.empty();
  awaitingLines_.pushBack(turn);
  // The lines may be out by now: then the loop looks again once it has
  // handled this batch.
  if (first && !service_.logStream().wakeWhenOut(linesWaiter_, turn.awaitedLines())) loop_.wake();
}

// The turns whose lines are out go on, in the order they queued, which is
// the order of their lines.
void ServiceLoop::resumeLinesOut() noexcept {
  OutputStream& out = service_.logStream();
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

// What the loop kept while it was busy goes back once it is idle.
void ServiceLoop::idle() noexcept {
  if (KeptMappings* kept = BodyMemoryCache::current()) kept->giveBack();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Under a sanitizer the heap is the sanitizer's: the C library's was never
  // set up, and loops that trim it at once would race to set it up.
  malloc_trim(0);
#endif
}

}  // namespace http_service
