// Tests for the per-thread free lists and the blocks kept on them: what a
// list hands out and keeps, what it disposes of and when, which thread's list
// an entry goes to, and that a block always holds what it was sized for.
#include "http_service/core/free_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "http_service/core/buffer.hpp"

namespace http_service {
namespace {

// Entries are ints; disposing of one records it.
std::vector<int>& disposed() {
  thread_local std::vector<int> d;
  return d;
}
void dispose(int* entry) noexcept { disposed().push_back(*entry); }
using Three = FreeList<int, 3, dispose>;

class FreeListTest : public ::testing::Test {
 protected:
  void SetUp() override { disposed().clear(); }
  int entries[5] = {0, 1, 2, 3, 4};
};

TEST_F(FreeListTest, KeepsUpToItsCapacityAndHandsOutTheLastGivenFirst) {
  {
    Three list;
    EXPECT_EQ(list.take(), nullptr);
    for (int& e : entries) list.give(&e);
    // Full after three: the fourth and fifth went at once.
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(disposed(), (std::vector<int>{3, 4}));
    EXPECT_EQ(list.take(), &entries[2]);
    list.give(nullptr);  // nothing to keep
    EXPECT_EQ(list.size(), 2u);
  }
  // The rest goes with the list.
  EXPECT_EQ(disposed(), (std::vector<int>{3, 4, 1, 0}));
}

TEST_F(FreeListTest, ThreadsWithoutAListDisposeAtOnceAndInnerListsStandIn) {
  using Cache = ThreadFreeList<Three>;
  // No list on this thread yet: nothing to take, and giving disposes.
  EXPECT_EQ(Cache::current(), nullptr);
  EXPECT_EQ(Cache::take(), nullptr);
  Cache::give(&entries[0]);
  EXPECT_EQ(disposed(), (std::vector<int>{0}));
  {
    Cache outer;
    Cache::give(&entries[1]);
    {
      Cache inner;
      EXPECT_EQ(Cache::take(), nullptr);  // the outer list's entry is not the inner's
      Cache::give(&entries[2]);
    }
    EXPECT_EQ(disposed(), (std::vector<int>{0, 2}));
    // Another thread has no list, whatever this one has.
    std::thread([&] {
      EXPECT_EQ(Cache::current(), nullptr);
      Cache::give(&entries[3]);
      EXPECT_EQ(disposed(), (std::vector<int>{3}));
    }).join();
    EXPECT_EQ(Cache::take(), &entries[1]);
  }
  EXPECT_EQ(Cache::current(), nullptr);
  EXPECT_EQ(disposed(), (std::vector<int>{0, 2}));
}

// Blocks of every size hold what they were made for (the sanitizers check
// the bytes past it), and pool blocks come back through the thread's pool.
TEST(BlockTest, HoldsWhatItWasSizedFor) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kBlockSize - 1, kBlockSize, kBlockSize + 1,
                           3 * kBlockSize + 17}) {
    SCOPED_TRACE(size);
    std::string bytes(size, 'b');
    Block copy = Block::copyOf(bytes);
    ASSERT_TRUE(copy);
    EXPECT_GE(copy.capacity(), size);
    EXPECT_EQ(copy.capacity(), size <= kBlockSize ? kBlockSize : size);
    EXPECT_EQ(std::string(copy.data(), size), bytes);
    copy.data()[copy.capacity() - 1] = 'e';  // writable to its last byte
  }
}

TEST(BlockTest, PoolBlocksAreReusedOnTheThreadThatKeepsThem) {
  BlockCache pool;
  Block first = Block::pooled();
  char* memory = first.data();
  Block moved = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_EQ(moved.data(), memory);
  moved.reset();
  EXPECT_FALSE(moved);
  EXPECT_EQ(BlockCache::current()->kept(), 1u);
  EXPECT_EQ(Block::tryPooled().data(), memory);
  // A larger buffer never enters the pool.
  Block large = Block::ofSize(kBlockSize + 1);
  large.reset();
  EXPECT_EQ(BlockCache::current()->kept(), 1u);
}

}  // namespace
}  // namespace http_service
