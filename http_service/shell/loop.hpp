// An event loop on epoll, one per thread: descriptors registered once for
// their whole life, deadlines, wake-ups from other threads, and a hook that
// runs once the events of a wait have been handled, before the loop sleeps.
//
// Descriptors are edge-triggered and watched for reading and writing at once:
// a watcher is told what changed and keeps track itself of what it may still
// read or write, so no registration is ever modified. One wait handles up to
// kEventsPerWait descriptors, then the deadlines that have passed, then the
// hook; the loop only sleeps when the hook left nothing to do at once. Asked
// to, it also says when it has waited a while with nothing to do.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace http_service {

using Clock = std::chrono::steady_clock;

/// Something registered with a loop: told which events epoll reported for
/// its descriptor (EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP, EPOLLERR).
class Watcher {
 public:
  virtual void ready(std::uint32_t events) noexcept = 0;

 protected:
  ~Watcher() = default;
};

/// A deadline a loop keeps: once it has passed, the loop calls expired().
/// It must be disarmed before it goes away.
class Timer {
 public:
  virtual void expired() noexcept = 0;
  bool armed() const { return slot_ != kUnarmed; }

 protected:
  ~Timer() = default;

 private:
  friend class EventLoop;
  static constexpr std::size_t kUnarmed = SIZE_MAX;
  Clock::time_point due_{};
  std::size_t slot_ = kUnarmed;  // its place in the loop's heap
};

class EventLoop {
 public:
  /// What the loop calls besides the watchers: once another thread has
  /// woken it, and once per wait before it sleeps. `more` says whether the
  /// hook left work that must not wait for the next event.
  class Hooks {
   public:
    virtual void woken() noexcept = 0;
    virtual void beforeSleep(bool& more) noexcept = 0;
    /// A wait as long as callWhenIdle() asked for has seen nothing, after
    /// the loop last had something to do.
    virtual void idle() noexcept {}

   protected:
    ~Hooks() = default;
  };

  static constexpr int kEventsPerWait = 256;

  /// Makes the epoll set and the descriptor other threads wake the loop
  /// through. Throws std::system_error.
  explicit EventLoop(Hooks& hooks);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// Watches `fd` until unwatch(). Returns false (errno set) when the
  /// system refuses it.
  bool watch(int fd, Watcher& watcher) noexcept;
  /// Stops watching `fd`, before it is closed: closing alone would leave it
  /// watched while another process (a child that has not yet run its
  /// program) still holds a copy of it.
  void unwatch(int fd) noexcept;

  /// Arms `timer` for `due`, or moves it there. Throws std::bad_alloc when
  /// there is no room for one more deadline (a timer already armed is only
  /// moved, which needs none).
  void arm(Timer& timer, Clock::time_point due);
  void disarm(Timer& timer) noexcept;

  /// From any thread: the loop calls woken() soon, once for any number of
  /// calls made meanwhile.
  void wake() noexcept;

  /// Runs until stop(). Waits for events only as long as the earliest
  /// deadline allows.
  void run() noexcept;
  /// Handles what is ready within `timeout` (-1: no limit): one wait, its
  /// deadlines and the hook. For tests that drive a loop themselves.
  void runOnce(int timeoutMs) noexcept;
  /// From any thread: run() returns once the wait in progress is handled.
  void stop() noexcept;
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  /// Each time the loop has had something to do and then waited `ms` with
  /// nothing, it calls Hooks::idle() (0: never). Costs the busy loop
  /// nothing: the wait itself tells.
  void callWhenIdle(int ms) noexcept { idleMs_ = ms; }

 private:
  // Wakes the loop: reads the eventfd and calls the hook.
  class Wakeups final : public Watcher {
   public:
    explicit Wakeups(EventLoop& loop) : loop_(loop) {}
    void ready(std::uint32_t events) noexcept override;

   private:
    EventLoop& loop_;
  };

  void iterate(int timeoutMs) noexcept;
  int timeoutUntilDue() const;
  void runExpired() noexcept;
  void place(std::size_t slot) noexcept;
  bool earlier(std::size_t a, std::size_t b) const { return heap_[a]->due_ < heap_[b]->due_; }
  void swapSlots(std::size_t a, std::size_t b) noexcept;

  Hooks& hooks_;
  int epoll_ = -1;
  int wakeFd_ = -1;
  Wakeups wakeups_{*this};
  std::atomic<bool> wakePending_{false};
  std::atomic<bool> stopping_{false};
  bool more_ = false;  // the hook left work for the next round at once
  int idleMs_ = 0;
  bool busy_ = false;  // events since Hooks::idle() was last called
  std::vector<Timer*> heap_;  // a binary heap by deadline
  epoll_event events_[kEventsPerWait];
};

}  // namespace http_service
