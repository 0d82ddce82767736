// The process's memory budget and the loops' accounts.
#include "http_service/core/memory_budget.hpp"

#include <algorithm>
#include <utility>

namespace http_service {

namespace {
// The steps in which an account takes memory from the budget: a small part
// of the budget, so that what all loops hold unused stays small beside it.
constexpr std::size_t kSmallestStep = 64u << 10;
constexpr std::size_t kLargestStep = 4u << 20;
std::size_t stepFor(std::size_t limit) { return std::clamp(limit / 1024, kSmallestStep, kLargestStep); }
}  // namespace

std::size_t budgetWithin(std::uint64_t limit, unsigned threads) {
  // A fixed part for the process, half a megabyte for each thread's stack
  // and scratch memory, and an eighth of the whole for the heap's overhead
  // and what the system charges for sockets.
  const std::uint64_t aside = (8u << 20) + std::uint64_t{threads} * (512u << 10) + limit / 8;
  const std::uint64_t budget = limit > 2 * aside ? limit - aside : limit / 2;
  return budget < SIZE_MAX ? static_cast<std::size_t>(budget) : SIZE_MAX;
}

void MemoryBudget::setLimit(std::size_t bytes) {
  limit_ = bytes;
  // An eighth is kept for requests to start; a quarter is shared by every
  // request that grows.
  growth_ = bytes - bytes / 8;
  share_ = bytes / 4;
}

bool MemoryBudget::tryAdd(std::size_t n, std::size_t ceiling) {
  std::size_t now = used_.load(std::memory_order_relaxed);
  do {
    if (n > ceiling || now > ceiling - n) return false;
  } while (!used_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  notePeak(now + n);
  return true;
}

void MemoryBudget::remove(std::size_t n) {
  used_.fetch_sub(n, std::memory_order_relaxed);
  returns_.fetch_add(1, std::memory_order_relaxed);
  if (!awaited_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(membersMutex_);
  for (const Member& m : members_)
    if (m.waiting) m.member->wake();
}

bool MemoryBudget::lead(const void* who) {
  const void* none = nullptr;
  return leader_.compare_exchange_strong(none, who, std::memory_order_relaxed) || none == who;
}

void MemoryBudget::resign(const void* who) {
  const void* expected = who;
  leader_.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed);
}

void MemoryBudget::join(BudgetMember& member) {
  std::lock_guard lock(membersMutex_);
  members_.push_back(Member{&member, false});
}

void MemoryBudget::leave(BudgetMember& member) {
  std::lock_guard lock(membersMutex_);
  std::erase_if(members_, [&](const Member& m) { return m.member == &member; });
  awaited_.store(std::any_of(members_.begin(), members_.end(), [](const Member& m) { return m.waiting; }),
                 std::memory_order_release);
}

void MemoryBudget::awaitMemory(BudgetMember& member) {
  std::lock_guard lock(membersMutex_);
  for (Member& m : members_)
    if (m.member == &member) m.waiting = true;
  awaited_.store(true, std::memory_order_release);
}

void MemoryBudget::stopAwaiting(BudgetMember& member) {
  std::lock_guard lock(membersMutex_);
  bool any = false;
  for (Member& m : members_) {
    if (m.member == &member) m.waiting = false;
    any = any || m.waiting;
  }
  awaited_.store(any, std::memory_order_release);
}

std::uint64_t MemoryBudget::takeCensus() {
  std::lock_guard lock(membersMutex_);
  const std::uint64_t number = census_.fetch_add(1, std::memory_order_relaxed) + 1;
  for (const Member& m : members_) m.member->wake();
  return number;
}

bool MemoryBudget::failLargestIfStuck(std::uint64_t number) {
  std::lock_guard lock(membersMutex_);
  // One failure for what a census found: memory comes back from it, and a
  // census taken after it decides again.
  if (number <= lastFailed_) return false;
  std::size_t holders = 0, wanting = 0, largest = 0;
  BudgetMember* holding = nullptr;
  for (const Member& m : members_) {
    const BudgetMember::Census& c = m.member->census;
    // An answer to a later census, which another loop asked for, is newer.
    if (c.answered.load(std::memory_order_acquire) < number) return false;
    holders += c.holders.load(std::memory_order_relaxed);
    wanting += c.wanting.load(std::memory_order_relaxed);
    if (c.largest.load(std::memory_order_relaxed) > largest) {
      largest = c.largest.load(std::memory_order_relaxed);
      holding = m.member;
    }
  }
  if (holders == 0 || wanting < holders || holding == nullptr) return false;
  holding->failLargest.store(true, std::memory_order_release);
  holding->wake();
  lastFailed_ = census_.load(std::memory_order_relaxed);
  return true;
}

MemoryAccount::MemoryAccount(MemoryBudget& budget) : budget_(budget), step_(stepFor(budget.limit())) {}

MemoryAccount::~MemoryAccount() {
  if (taken_ > 0) budget_.remove(taken_);
}

bool MemoryAccount::cover(std::size_t n, std::size_t ceiling) {
  if (held_ + n <= taken_) return true;
  const std::size_t need = held_ + n - taken_;
  // A step at a time where the budget has room for it, else what is needed.
  std::size_t more = std::max(need, step_);
  if (ceiling == SIZE_MAX) {
    budget_.add(more);
  } else if (!budget_.tryAdd(more, ceiling)) {
    more = need;
    if (!budget_.tryAdd(more, ceiling)) return false;
  }
  taken_ += more;
  return true;
}

void MemoryAccount::hold(std::size_t n) {
  cover(n, SIZE_MAX);
  held_ += n;
}

bool MemoryAccount::tryHold(std::size_t n, Need need, bool leader) {
  // Past the share only the leader grows, and nothing grows into the part
  // kept for requests to start.
  const std::size_t ceiling = need == Need::Start ? budget_.limit()
                              : leader            ? budget_.growthLimit()
                                                  : budget_.shareLimit();
  if (!cover(n, ceiling)) return false;
  held_ += n;
  return true;
}

void MemoryAccount::release(std::size_t n) {
  held_ -= n;
  released_ = true;
  // What it holds unused beyond two steps goes back, all but one step.
  if (taken_ - held_ > 2 * step_) {
    const std::size_t back = taken_ - held_ - step_;
    taken_ -= back;
    budget_.remove(back);
  }
}

}  // namespace http_service
