// The event loop by itself, driven one wait at a time: deadlines expire in
// the order of their times however they were armed, moved and disarmed, and
// never before their time; wake-ups from other threads are merged; a hook
// that leaves more to do keeps the next wait from sleeping; descriptors
// report each edge once; the idle call comes once per quiet spell.
//
// Nothing here bounds how long anything takes. A wait that must end does so
// before a safety deadline armed far later, which a test then finds unfired:
// a loop that sleeps when it should not fails instead of hanging.
#include "http_service/shell/loop.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace http_service {
namespace {

using namespace std::chrono_literals;

// Counts what the loop calls; a test may add what a call does.
struct Hooks final : EventLoop::Hooks {
  void woken() noexcept override {
    ++wokenCalls;
    if (onWoken) onWoken();
  }
  void beforeSleep(bool& more) noexcept override {
    ++beforeSleepCalls;
    if (onBeforeSleep) onBeforeSleep(more);
  }
  void idle() noexcept override {
    ++idleCalls;
    lastIdle = Clock::now();
  }

  int wokenCalls = 0;
  int beforeSleepCalls = 0;
  int idleCalls = 0;
  Clock::time_point lastIdle{};
  std::function<void()> onWoken;
  std::function<void(bool&)> onBeforeSleep;
};

// A deadline that notes when and in which order it expired.
struct Deadline final : Timer {
  void expired() noexcept override {
    firedAt = Clock::now();
    ++fired;
    if (log != nullptr) log->push_back(id);
    if (then) then();
  }

  int id = 0;
  std::vector<int>* log = nullptr;
  int fired = 0;
  Clock::time_point due{};  // what the test armed it for
  Clock::time_point firedAt{};
  std::function<void()> then;
};

// Runs the waits that follow a wake-up, which must not call woken() again
// (the wake-up descriptor reports room to write whenever the loop reads it).
void settle(EventLoop& loop) {
  loop.runOnce(0);
  loop.runOnce(0);
}

// A loop whose first wait is behind it. The safety deadline, far off, ends any wait that would otherwise sleep for
// good; a test that finds it fired has seen its loop sleep. A test's own
// deadlines are made before it, so that they outlive the loop even when the
// test stops half-way with some still armed.
struct Fixture {
  Fixture() {
    loop.runOnce(0);
    hooks.wokenCalls = hooks.beforeSleepCalls = hooks.idleCalls = 0;
    loop.arm(safety, Clock::now() + 20s);
  }
  ~Fixture() { loop.disarm(safety); }
  bool slept() const { return safety.fired > 0; }

  Hooks hooks;
  EventLoop loop{hooks};
  Deadline safety;
};

// Rounds of arming, moving and disarming hundreds of deadlines in a random
// order, some already passed and some an hour off; each round's wait expires
// exactly the passed ones, in the order of their times. A heap that picks the
// wrong child, sifts the wrong way or leaves a moved entry where it does not
// belong hands one out of turn.
TEST(EventLoopTimers, ExpireInTheOrderOfTheirTimesWhateverOrderTheyWereArmedIn) {
  constexpr int kTimers = 600;
  std::vector<std::unique_ptr<Deadline>> timers;
  std::vector<int> log;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(std::make_unique<Deadline>());
    timers.back()->id = i;
    timers.back()->log = &log;
  }
  Fixture f;
  std::mt19937 rng(20240601);
  const Clock::time_point passed = Clock::now() - 1h;
  const Clock::time_point later = Clock::now() + 1h;
  std::set<long> usedOffsets;  // no two deadlines share a time: the order is then the times' alone
  auto arm = [&](Deadline& t) {
    long offset;
    do offset = static_cast<long>(rng() % 1'000'000'000);
    while (!usedOffsets.insert(offset).second);
    t.due = (rng() % 2 ? passed : later) + std::chrono::microseconds(offset);
    f.loop.arm(t, t.due);
  };
  auto pick = [&](auto wanted) {
    std::vector<Deadline*> found;
    for (auto& t : timers)
      if (wanted(*t)) found.push_back(t.get());
    std::shuffle(found.begin(), found.end(), rng);
    return found;
  };

  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Arm about half of the idle ones, move a third of the armed ones, disarm a sixth.
    std::vector<Deadline*> idle = pick([](const Deadline& t) { return !t.armed(); });
    for (std::size_t i = 0; i < idle.size() / 2 + 1 && i < idle.size(); ++i) arm(*idle[i]);
    std::vector<Deadline*> armed = pick([](const Deadline& t) { return t.armed(); });
    for (std::size_t i = 0; i < armed.size() / 3; ++i) arm(*armed[i]);
    armed = pick([](const Deadline& t) { return t.armed(); });
    for (std::size_t i = 0; i < armed.size() / 6; ++i) f.loop.disarm(*armed[i]);

    std::vector<Deadline*> due = pick([&](const Deadline& t) { return t.armed() && t.due < later; });
    std::sort(due.begin(), due.end(), [](const Deadline* a, const Deadline* b) { return a->due < b->due; });
    std::vector<int> expected;
    for (const Deadline* t : due) expected.push_back(t->id);
    ASSERT_FALSE(expected.empty());
    std::vector<bool> waits(kTimers);
    for (auto& t : timers) waits[t->id] = t->armed() && t->due >= later;

    log.clear();
    f.loop.runOnce(0);
    ASSERT_EQ(log, expected);
    for (auto& t : timers) ASSERT_EQ(t->armed(), waits[t->id]) << "timer " << t->id;
  }
  for (auto& t : timers) f.loop.disarm(*t);
  f.loop.runOnce(0);
  EXPECT_FALSE(f.slept());
}

// What one expiry does to other deadlines holds within the same wait: one it
// disarms does not expire, one it arms for a time already passed expires
// after it, one it moves away waits.
TEST(EventLoopTimers, AnExpiryMayDisarmArmAndMoveOthers) {
  std::vector<int> log;
  Deadline first, disarmed, armedByFirst, moved, last;
  Fixture f;
  int id = 0;
  for (Deadline* t : {&first, &disarmed, &armedByFirst, &moved, &last}) {
    t->id = id++;
    t->log = &log;
  }
  const Clock::time_point passed = Clock::now() - 1s;
  first.then = [&] {
    f.loop.disarm(disarmed);
    f.loop.arm(armedByFirst, passed + 2ms);
    f.loop.arm(moved, Clock::now() + 1h);
  };
  f.loop.arm(last, passed + 3ms);
  f.loop.arm(moved, passed + 2500us);
  f.loop.arm(disarmed, passed + 1ms);
  f.loop.arm(first, passed);
  f.loop.runOnce(0);
  EXPECT_EQ(log, (std::vector<int>{first.id, armedByFirst.id, last.id}));
  EXPECT_TRUE(moved.armed());
  EXPECT_FALSE(disarmed.armed());
  f.loop.disarm(moved);
}

// Deadlines a few tenths of a second apart, armed out of order, with the loop
// waiting for nothing else: each wait lasts until the next deadline (it ends
// with one expired) and none expires before its time. A loop that wakes
// early, or takes a deadline for passed before its time, shows here.
TEST(EventLoopTimers, NeverExpireBeforeTheirTime) {
  std::vector<int> log;
  const int order[] = {5, 0, 9, 3, 7, 1, 8, 2, 6, 4};
  Deadline timers[10];
  Fixture f;
  const Clock::time_point start = Clock::now();
  for (int i : order) {
    timers[i].id = i;
    timers[i].log = &log;
    timers[i].due = start + (i + 1) * 120ms;
    f.loop.arm(timers[i], timers[i].due);
  }
  for (int wait = 0; wait < 10 && static_cast<int>(log.size()) < 10; ++wait) {
    const std::size_t before = log.size();
    f.loop.runOnce(-1);
    EXPECT_GT(log.size(), before) << "wait " << wait << " ended with no deadline passed";
  }
  EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  for (const Deadline& t : timers) EXPECT_GE(t.firedAt, t.due) << "timer " << t.id << " expired early";
  EXPECT_FALSE(f.slept());
}

// Any number of wake() calls from other threads make one woken() call once
// the loop runs; a wake-up that comes while woken() runs makes another.
TEST(EventLoopWake, WakeUpsAreMergedUntilTheLoopHasRun) {
  Fixture f;
  settle(f.loop);
  EXPECT_EQ(f.hooks.wokenCalls, 0) << "woken() without a wake-up";
  for (int round = 0; round < 3; ++round) {
    const int before = f.hooks.wokenCalls;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        for (int n = 0; n < 1000; ++n) f.loop.wake();
      });
    for (std::thread& t : threads) t.join();
    f.loop.runOnce(-1);
    EXPECT_EQ(f.hooks.wokenCalls, before + 1) << "4000 wake-ups, round " << round;
    settle(f.loop);
    EXPECT_EQ(f.hooks.wokenCalls, before + 1) << "woken() again without a wake-up, round " << round;
  }

  // Woken while it looks at what it was woken for.
  bool wokeDuringHook = false;
  f.hooks.onWoken = [&] {
    if (!wokeDuringHook) f.loop.wake();
    wokeDuringHook = true;
  };
  const int before = f.hooks.wokenCalls;
  f.loop.wake();
  f.loop.runOnce(-1);
  EXPECT_EQ(f.hooks.wokenCalls, before + 1);
  f.loop.runOnce(-1);
  EXPECT_EQ(f.hooks.wokenCalls, before + 2) << "the wake-up that came during woken() was lost";
  EXPECT_FALSE(f.slept());
}

// A loop asleep with nothing to do is woken by another thread, whether the
// wake-up comes before or during its wait.
TEST(EventLoopWake, AnotherThreadWakesASleepingLoop) {
  Fixture f;
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> returned{false};
    std::thread sleeper([&] {
      f.loop.runOnce(-1);
      returned = true;
    });
    if (round % 2) std::this_thread::sleep_for(1ms);  // most likely inside the wait by then
    f.loop.wake();
    sleeper.join();
    ASSERT_TRUE(returned);
    ASSERT_EQ(f.hooks.wokenCalls, round + 1);
    ASSERT_FALSE(f.slept()) << "round " << round << ": the wake-up was lost";
  }
}

// A hook that leaves more to do keeps the next wait from sleeping, though
// nothing else is ready: here one wait with no limit, then run() for as long
// as the hook asks (run() sleeping once would leave the hook uncalled until
// the safety deadline).
TEST(EventLoopHook, MoreToDoKeepsTheNextWaitFromSleeping) {
  Deadline soon;
  Fixture f;
  f.hooks.onBeforeSleep = [](bool& more) { more = true; };
  f.loop.runOnce(0);
  f.loop.runOnce(-1);
  EXPECT_EQ(f.hooks.beforeSleepCalls, 2);
  EXPECT_FALSE(f.slept()) << "the wait slept although the hook left more to do";

  f.hooks.onBeforeSleep = [&](bool& more) {
    more = true;
    if (f.hooks.beforeSleepCalls == 102) f.loop.stop();
  };
  f.loop.run();
  EXPECT_EQ(f.hooks.beforeSleepCalls, 102);
  EXPECT_FALSE(f.slept()) << "run() slept although the hook left more to do";

  // Once the hook leaves nothing, the loop sleeps again: until a deadline.
  f.hooks.onBeforeSleep = nullptr;
  settle(f.loop);  // the wake-up stop() left
  f.loop.arm(soon, Clock::now() + 30ms);
  f.loop.runOnce(-1);
  EXPECT_EQ(soon.fired, 1) << "the wait did not last until the deadline";
}

// Records what a descriptor's watcher was told.
struct Events final : Watcher {
  void ready(std::uint32_t events) noexcept override { seen.push_back(events); }
  std::vector<std::uint32_t> take() { return std::exchange(seen, {}); }
  std::vector<std::uint32_t> seen;
};

struct SocketPair {
  SocketPair() { ok = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0; }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  bool ok = false;
  int fds[2] = {-1, -1};
};

// Descriptors are watched edge-triggered for reading and writing at once:
// each change is reported once, bytes left unread are not reported again,
// and bytes that arrive later are; each watcher hears of its own descriptor
// only; the end of the peer's stream shows; an unwatched descriptor is heard
// of no more; the system's refusal is returned.
TEST(EventLoopWatch, EachEdgeIsReportedOnceToItsOwnWatcher) {
  Fixture f;
  SocketPair one, two;
  ASSERT_TRUE(one.ok && two.ok);
  Events first, second;
  ASSERT_TRUE(f.loop.watch(one.fds[0], first));
  ASSERT_TRUE(f.loop.watch(two.fds[0], second));
  // Registered: writable, once.
  f.loop.runOnce(0);
  std::vector<std::uint32_t> got = first.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], static_cast<std::uint32_t>(EPOLLOUT));
  EXPECT_EQ(second.take().size(), 1u);
  f.loop.runOnce(0);
  EXPECT_TRUE(first.take().empty());

  ASSERT_EQ(::write(one.fds[1], "ab", 2), 2);
  f.loop.runOnce(0);
  got = first.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0] & EPOLLIN);
  EXPECT_TRUE(second.take().empty()) << "told of the other watcher's descriptor";
  f.loop.runOnce(0);
  EXPECT_TRUE(first.take().empty()) << "bytes left unread reported again";
  ASSERT_EQ(::write(one.fds[1], "c", 1), 1);
  f.loop.runOnce(0);
  got = first.take();
  ASSERT_EQ(got.size(), 1u) << "bytes that came later were not reported";
  EXPECT_TRUE(got[0] & EPOLLIN);

  char buf[8];
  EXPECT_EQ(::read(one.fds[0], buf, sizeof buf), 3);
  ASSERT_EQ(::shutdown(one.fds[1], SHUT_WR), 0);
  f.loop.runOnce(0);
  got = first.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0] & (EPOLLIN | EPOLLRDHUP), static_cast<std::uint32_t>(EPOLLIN | EPOLLRDHUP));

  f.loop.unwatch(two.fds[0]);
  ASSERT_EQ(::write(two.fds[1], "x", 1), 1);
  f.loop.runOnce(0);
  EXPECT_TRUE(second.take().empty()) << "told of an unwatched descriptor";
  f.loop.unwatch(one.fds[0]);

  Events refused;
  errno = 0;
  EXPECT_FALSE(f.loop.watch(-1, refused));
  EXPECT_EQ(errno, EBADF);
  char path[] = "/tmp/loop_test_XXXXXX";
  int file = ::mkstemp(path);  // a regular file has no readiness to watch
  ASSERT_GE(file, 0);
  ::unlink(path);
  errno = 0;
  EXPECT_FALSE(f.loop.watch(file, refused));
  EXPECT_EQ(errno, EPERM);
  ::close(file);
  EXPECT_FALSE(f.slept());
}

// The idle call comes once the loop has had something to do and then waited
// the idle time with nothing: not before that time has passed since the
// activity, not again until there has been more, and not for a wait that a
// deadline cut shorter than the idle time.
TEST(EventLoopIdle, CalledOnceAfterEachActivityAndAQuietWait) {
  Deadline soon;
  Fixture f;
  SocketPair pair;
  ASSERT_TRUE(pair.ok);
  Events events;
  ASSERT_TRUE(f.loop.watch(pair.fds[0], events));
  f.loop.callWhenIdle(50);
  f.loop.runOnce(0);  // the registration's event
  ASSERT_EQ(events.take().size(), 1u);

  // Quiet since: the next wait is the idle time.
  Clock::time_point activity = Clock::now();
  f.loop.runOnce(-1);
  EXPECT_EQ(f.hooks.idleCalls, 1);
  EXPECT_GE(f.hooks.lastIdle - activity, 50ms);
  // Still quiet: waiting on is no new idle spell.
  f.loop.runOnce(120);
  EXPECT_EQ(f.hooks.idleCalls, 1) << "idle again without activity between";

  // Activity, then a deadline due before the idle time: that wait is not
  // idle, the one after it is.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
    f.loop.runOnce(-1);
    ASSERT_EQ(events.take().size(), 1u);
    f.loop.arm(soon, Clock::now() + 10ms);
    f.loop.runOnce(-1);
    ASSERT_EQ(soon.fired, round + 1);
    EXPECT_EQ(f.hooks.idleCalls, 1 + round) << "a wait cut short by a deadline counted as idle";
    f.loop.runOnce(-1);
    EXPECT_EQ(f.hooks.idleCalls, 2 + round);
    EXPECT_GE(f.hooks.lastIdle - soon.firedAt, 50ms);
  }
  f.loop.unwatch(pair.fds[0]);
  EXPECT_FALSE(f.slept());
}

}  // namespace
}  // namespace http_service
