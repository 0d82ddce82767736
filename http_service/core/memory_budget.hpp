// Memory counted against what the process may use: one budget for the
// process, and an account for each event loop that settles with the budget
// in large steps, so that counting costs a loop no atomic operation per
// byte and no lock at all.
//
// What clients make the service hold is counted: buffers, request heads and
// bodies, output not yet sent, lines waiting for standard output, and the
// caches that keep such memory for the next requests. Over its budget the
// service does not grow: a request that needs more waits for memory to come
// back, and only starts of requests may use the last part of the budget, so
// that small requests go on while large ones wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "http_service/core/free_list.hpp"

namespace http_service {

/// What memory is asked for.
enum class Need : std::uint8_t {
  Start,  // what a request needs to begin (its first blocks): refused only once the whole budget is used
  Grow,   // more for a request under way (a head, a body, output): refused before the last part of the budget
};

/// An event loop as the budget knows it: told, on any thread, when memory
/// comes back while it waits for some, or when the budget asks for a census
/// of what its requests hold (see MemoryBudget::takeCensus), which it
/// answers in `census` on its own thread.
class BudgetMember {
 public:
  struct Census {
    std::atomic<std::uint64_t> answered{0};  // the census last answered
    std::atomic<std::size_t> holders{0};     // requests that hold memory they grew with
    std::atomic<std::size_t> wanting{0};     // of those, the ones that need more to finish
    std::atomic<std::size_t> largest{0};     // what the largest of those holds
  };
  Census census;
  /// The budget asks the member to fail its largest holder that wants more.
  std::atomic<bool> failLargest{false};

  /// Called on any thread: memory came back, or a census is asked for.
  virtual void wake() noexcept = 0;

 protected:
  ~BudgetMember() = default;
};

/// The memory the process may use for what clients make it hold, and how it
/// is shared: below a share of it, every request may grow; above that, only
/// one request at a time (the leader), so that memory goes to requests one
/// after another rather than to many requests that could never all finish;
/// the last part is kept for requests to start.
class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
 public:
  /// The whole budget, `bytes`: what counted memory may reach in all.
  explicit MemoryBudget(std::size_t bytes = SIZE_MAX) { setLimit(bytes); }
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  /// Sets the whole budget (before any memory is counted).
  void setLimit(std::size_t bytes);
  std::size_t limit() const { return limit_; }
  /// What requests under way may grow to in all.
  std::size_t growthLimit() const { return growth_; }
  /// Above this, only the leader grows.
  std::size_t shareLimit() const { return share_; }
  /// What lines waiting for standard output may hold before requests that
  /// would log more wait.
  std::size_t linesShare() const { return limit_ / 8; }

  /// Bytes counted now (what the loops' accounts took, and what was counted
  /// here directly).
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  /// Counts `n` more bytes if the total stays within `ceiling`.
  bool tryAdd(std::size_t n, std::size_t ceiling);
  /// Counts `n` more bytes, whatever the total.
  void add(std::size_t n) { notePeak(used_.fetch_add(n, std::memory_order_relaxed) + n); }
  /// The most ever counted at once.
  std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }
  /// Counts `n` bytes less, and tells whoever waits for memory.
  void remove(std::size_t n);
  /// How many times memory has come back: a waiter that sees the same
  /// figure twice has seen none come back in between.
  std::uint64_t returns() const { return returns_.load(std::memory_order_relaxed); }

  /// Makes `who` the one request that may grow past the share, unless
  /// another is; true when `who` leads.
  bool lead(const void* who);
  /// `who` no longer needs to grow: another may lead.
  void resign(const void* who);
  bool leads(const void* who) const { return leader_.load(std::memory_order_relaxed) == who; }

  /// A loop shares the budget from join() to leave().
  void join(BudgetMember& member);
  void leave(BudgetMember& member);
  /// `member` is woken whenever memory comes back, until it stops waiting.
  void awaitMemory(BudgetMember& member);
  void stopAwaiting(BudgetMember& member);

  /// Asks every member for a census of its holders (woken to answer it):
  /// returns the census's number.
  std::uint64_t takeCensus();
  std::uint64_t census() const { return census_.load(std::memory_order_relaxed); }
  /// Once every member has answered census `number` (or a later one): when
  /// every request in the process that holds memory it grew with waits for
  /// more, none can finish, so the largest of them fails, and this asks its
  /// member to fail it (true). False when some member has yet to answer,
  /// some holder can finish, or a holder was failed since that census was
  /// asked for.
  bool failLargestIfStuck(std::uint64_t number);

 private:
  struct Member {
    BudgetMember* member;
    bool waiting;
  };
  std::size_t limit_ = SIZE_MAX;
  std::size_t growth_ = SIZE_MAX;
  std::size_t share_ = SIZE_MAX;
  void notePeak(std::size_t now) {
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }

  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<std::uint64_t> returns_{0};
  std::atomic<const void*> leader_{nullptr};
  std::atomic<std::uint64_t> census_{0};
  std::uint64_t lastFailed_ = 0;  // the latest census when a holder was last failed
  std::atomic<bool> awaited_{false};  // some member waits for memory
  std::mutex membersMutex_;
  std::vector<Member> members_;
};

/// The budget for counted memory within `limit`, the memory the process may
/// use in all, for a service of `threads` event loops: what is not counted
/// (code, the threads' stacks and scratch memory, what the heap keeps for
/// itself, socket buffers where the system charges them to the process) is
/// kept aside.
std::size_t budgetWithin(std::uint64_t limit, unsigned threads);

/// What one event loop holds, counted on its own thread only: memory is
/// taken from the budget in steps and given back once a loop holds two
/// steps more than it needs.
class MemoryAccount {
 public:
  explicit MemoryAccount(MemoryBudget& budget);
  /// Gives what it took back to the budget.
  ~MemoryAccount();
  MemoryAccount(const MemoryAccount&) = delete;
  MemoryAccount& operator=(const MemoryAccount&) = delete;

  MemoryBudget& budget() { return budget_; }
  std::size_t held() const { return held_; }

  /// Counts `n` bytes more, whatever the budget says: memory already taken,
  /// or that nothing can do without.
  void hold(std::size_t n);
  /// Counts `n` bytes more if the budget allows them for `need`; `leader`
  /// asks for a request that may grow past the share.
  bool tryHold(std::size_t n, Need need, bool leader = false);
  /// Whether tryHold(n, need) would count `n` more bytes now.
  bool mayHold(std::size_t n, Need need) const {
    if (held_ + n <= taken_) return true;
    const std::size_t ceiling = need == Need::Start ? budget_.limit() : budget_.shareLimit();
    return budget_.used() + (held_ + n - taken_) <= ceiling;
  }
  /// Counts `n` bytes less.
  void release(std::size_t n);
  /// True once memory was released since the last call.
  bool releasedSinceAsked() { return std::exchange(released_, false); }

 private:
  // Takes what `held_ + n` needs beyond what the account has from the
  // budget, within `ceiling` (SIZE_MAX: whatever the total).
  bool cover(std::size_t n, std::size_t ceiling);

  MemoryBudget& budget_;
  const std::size_t step_;
  std::size_t held_ = 0;
  std::size_t taken_ = 0;  // from the budget: at least held_
  bool released_ = false;
};

/// The calling thread's account while this object lives on it (see
/// ServiceLoop): memory the thread takes for connections is counted there.
/// A thread without one counts nothing.
using ThreadAccount = ThreadOwned<MemoryAccount>;

/// Counts on the calling thread's account, if it has one (see MemoryAccount).
inline void holdMemory(std::size_t n) {
  if (MemoryAccount* a = ThreadAccount::current()) a->hold(n);
}
inline void releaseMemory(std::size_t n) {
  if (MemoryAccount* a = ThreadAccount::current()) a->release(n);
}

}  // namespace http_service
