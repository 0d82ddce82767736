// Tests of the memory budget: how it is shared between requests that start
// and requests that grow, the one request that grows past the share, the
// accounts that take it in steps and give it back, the caches that count on
// them, and the budget kept within a process's memory.
#include "http_service/core/memory_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "http_service/core/buffer.hpp"
#include "http_service/core/chunk_cache.hpp"

namespace http_service {
namespace {

constexpr std::size_t kMiB = 1u << 20;

TEST(MemoryBudget, GrowingStopsAtTheShareButForTheLeaderAndStartsUseItAll) {
  MemoryBudget budget(64 * kMiB);
  EXPECT_EQ(budget.shareLimit(), 16 * kMiB);
  EXPECT_EQ(budget.growthLimit(), 56 * kMiB);
  MemoryAccount a(budget), b(budget);
  EXPECT_TRUE(a.tryHold(15 * kMiB, Need::Grow));
  EXPECT_FALSE(b.tryHold(2 * kMiB, Need::Grow));  // past the share
  EXPECT_TRUE(b.tryHold(2 * kMiB, Need::Grow, true));  // the leader may
  EXPECT_FALSE(b.tryHold(40 * kMiB, Need::Grow, true));  // not into what starts keep
  EXPECT_TRUE(b.tryHold(38 * kMiB, Need::Grow, true));
  EXPECT_TRUE(a.tryHold(8 * kMiB, Need::Start));    // starts use the rest
  EXPECT_FALSE(a.tryHold(2 * kMiB, Need::Start));   // and no more
  EXPECT_LE(budget.used(), budget.limit());
  a.hold(2 * kMiB);  // what nothing can do without is counted whatever the budget
  EXPECT_GT(budget.used(), budget.limit());
}

TEST(MemoryBudget, AccountsTakeStepsAndGiveBackAllButOne) {
  MemoryBudget budget(1024 * kMiB);  // steps of a megabyte
  {
    MemoryAccount a(budget);
    a.hold(100);
    EXPECT_EQ(budget.used(), kMiB);  // one step for many small holds
    for (int i = 0; i < 1000; ++i) a.hold(100);
    EXPECT_EQ(budget.used(), kMiB);
    a.hold(3 * kMiB);
    const std::size_t held = a.held();
    EXPECT_EQ(budget.used(), held);  // more than a step: what is needed
    std::uint64_t returns = budget.returns();
    a.release(held - 100);
    // Two steps or more unused: all but one go back, and waiters are told.
    EXPECT_EQ(budget.used(), a.held() + kMiB);
    EXPECT_GT(budget.returns(), returns);
    EXPECT_TRUE(a.releasedSinceAsked());
    EXPECT_FALSE(a.releasedSinceAsked());
  }
  EXPECT_EQ(budget.used(), 0u);  // an account that goes gives all back
}

TEST(MemoryBudget, OneLeaderAtATime) {
  MemoryBudget budget(64 * kMiB);
  int first, second;
  EXPECT_TRUE(budget.lead(&first));
  EXPECT_TRUE(budget.lead(&first));
  EXPECT_FALSE(budget.lead(&second));
  budget.resign(&second);  // only the leader resigns
  EXPECT_TRUE(budget.leads(&first));
  budget.resign(&first);
  EXPECT_TRUE(budget.lead(&second));
}

struct Member : BudgetMember {
  std::atomic<int> woken{0};
  void wake() noexcept override { ++woken; }
  void answer(std::uint64_t number, std::size_t holders, std::size_t wanting, std::size_t largest) {
    census.holders = holders;
    census.wanting = wanting;
    census.largest = largest;
    census.answered = number;
  }
};

TEST(MemoryBudget, MembersThatWaitAreWokenWhenMemoryComesBack) {
  MemoryBudget budget(64 * kMiB);
  Member waits, not_;
  budget.join(waits);
  budget.join(not_);
  budget.add(kMiB);
  budget.remove(kMiB);
  EXPECT_EQ(waits.woken, 0);
  budget.awaitMemory(waits);
  budget.add(kMiB);
  budget.remove(kMiB);
  EXPECT_EQ(waits.woken, 1);
  EXPECT_EQ(not_.woken, 0);
  budget.stopAwaiting(waits);
  budget.add(kMiB);
  budget.remove(kMiB);
  EXPECT_EQ(waits.woken, 1);
  budget.leave(waits);
  budget.leave(not_);
}

// The largest holder fails only when every member has answered the census
// and every holder in the process needs more memory to finish.
TEST(MemoryBudget, TheLargestHolderFailsOnlyWhenEveryHolderIsStuck) {
  MemoryBudget budget(64 * kMiB);
  Member a, b;
  budget.join(a);
  budget.join(b);
  const std::uint64_t census = budget.takeCensus();
  EXPECT_EQ(a.woken, 1);  // asked to answer
  EXPECT_EQ(b.woken, 1);
  a.answer(census, 3, 3, 5 * kMiB);
  EXPECT_FALSE(budget.failLargestIfStuck(census));  // b has not answered
  b.answer(census, 2, 1, 9 * kMiB);
  EXPECT_FALSE(budget.failLargestIfStuck(census));  // one of b's holders can finish
  b.answer(census, 2, 2, 9 * kMiB);
  EXPECT_TRUE(budget.failLargestIfStuck(census));
  EXPECT_TRUE(b.failLargest);
  EXPECT_FALSE(a.failLargest);
  EXPECT_EQ(b.woken, 2);
  // One failure for what a census found, whichever loop asks.
  EXPECT_FALSE(budget.failLargestIfStuck(census));
  // Answers to a later census stand for an earlier one's.
  const std::uint64_t later = budget.takeCensus();
  a.answer(later, 1, 1, kMiB);
  b.answer(later, 1, 1, 2 * kMiB);
  b.failLargest = false;
  EXPECT_TRUE(budget.failLargestIfStuck(later));
  const std::uint64_t next = budget.takeCensus();
  a.answer(next, 0, 0, 0);
  b.answer(next, 0, 0, 0);
  EXPECT_FALSE(budget.failLargestIfStuck(next));  // no holder at all
  budget.leave(a);
  budget.leave(b);
}

// Accounts on many threads settle with one budget without losing a byte.
TEST(MemoryBudget, AccountsOnManyThreadsSettleExactly) {
  MemoryBudget budget(64 * kMiB);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      MemoryAccount a(budget);
      for (int i = 0; i < 20000; ++i) {
        if (a.tryHold(4096 * (i % 7 + 1), i % 2 ? Need::Grow : Need::Start)) a.release(4096 * (i % 7 + 1));
      }
      EXPECT_EQ(a.held(), 0u);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(budget.used(), 0u);
}

TEST(MemoryBudget, KeepsAsideWhatIsNotCounted) {
  // 8 MiB, half a megabyte per thread and an eighth of the whole.
  EXPECT_EQ(budgetWithin(64 * kMiB, 15), 64 * kMiB - 8 * kMiB - 15 * kMiB / 2 - 8 * kMiB);
  EXPECT_EQ(budgetWithin(256 * kMiB, 2), 256 * kMiB - 9 * kMiB - 32 * kMiB);
  // A limit too small to keep that aside leaves half to count.
  EXPECT_EQ(budgetWithin(16 * kMiB, 15), 8 * kMiB);
}

// A cache counts its chunks from the heap to the heap, kept or not, and
// trims itself of what stayed kept, untaken, since it last did.
TEST(ChunkCache, CountsWhatItKeepsAndTrimsWhatWentUntaken) {
  MemoryBudget budget(1024 * kMiB);
  ThreadAccount account(budget);
  {
    ChunkCache<4096> cache;
    std::vector<void*> chunks;
    for (int i = 0; i < 10; ++i) chunks.push_back(cache.take());
    EXPECT_EQ(account.current()->held(), 10 * 4096u);
    for (void* c : chunks) cache.give(c);
    EXPECT_EQ(cache.kept(), 10u);
    EXPECT_EQ(account.current()->held(), 10 * 4096u);  // kept is held
    EXPECT_EQ(cache.trim(), 0u);  // all ten were in use since it began
    EXPECT_EQ(cache.kept(), 10u);
    void* again = cache.take();
    EXPECT_EQ(again, chunks.back());  // the last given first
    void* also = cache.take();
    cache.give(also);
    cache.give(again);
    EXPECT_EQ(cache.trim(), 8u);  // two at most were taken since
    EXPECT_EQ(cache.kept(), 2u);
    EXPECT_EQ(account.current()->held(), 2 * 4096u);
    EXPECT_EQ(cache.trim(), 2u);  // none since
    cache.keepAtMost(0);
    cache.give(cache.take());  // a full cache frees what it is given
    EXPECT_EQ(cache.kept(), 0u);
  }
  EXPECT_EQ(account.current()->held(), 0u);
}

// Blocks larger than a pool block are counted while they live; one to grow
// with is refused when the budget has no room.
TEST(BlockTest, LargeBlocksAreCountedAndRefusedOverTheBudget) {
  MemoryBudget budget(8 * kMiB);
  ThreadAccount account(budget);
  {
    Block large = Block::ofSize(kMiB);
    EXPECT_EQ(account.current()->held(), kMiB);
    EXPECT_FALSE(Block::toGrow(2 * kMiB, false));  // past the share of 2 MiB
    Block grown = Block::toGrow(2 * kMiB, true);
    EXPECT_TRUE(grown);
    EXPECT_EQ(account.current()->held(), 3 * kMiB);
  }
  EXPECT_EQ(account.current()->held(), 0u);
}

}  // namespace
}  // namespace http_service
