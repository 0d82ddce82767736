// Tests of what a write of whole units took: the units it took whole and
// the bytes it took of the next, at every byte a write can stop at.
#include "http_service/core/write_progress.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace http_service {
namespace {

TEST(WriteProgress, UnitsTakenWholeAndBytesOfTheNext) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::size_t taken;
    WriteProgress want;
  };
  const Case cases[] = {
      {{5}, 0, {0, 0}},
      {{5}, 3, {0, 3}},
      {{5}, 5, {1, 0}},
      {{5, 7}, 4, {0, 4}},
      {{5, 7}, 5, {1, 0}},  // a stop at a unit's end takes it whole, nothing of the next
      {{5, 7}, 6, {1, 1}},
      {{5, 7}, 11, {1, 6}},
      {{5, 7}, 12, {2, 0}},
      {{1, 1, 1}, 2, {2, 0}},
      {{3, 4096, 1}, 4098, {1, 4095}},
      {{3, 4096, 1}, 4099, {2, 0}},
      {{}, 0, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sizes) + " taken " + std::to_string(c.taken));
    EXPECT_EQ(progressOf(c.sizes, c.taken), c.want);
  }
}

// At every byte of units of mixed sizes, the stop lies inside the unit that
// holds that byte: what it took whole and of the next adds up to the bytes
// taken, the next is never taken whole, and one byte more never goes back.
TEST(WriteProgress, EveryStopLiesInTheUnitThatHoldsIt) {
  const std::vector<std::size_t> sizes = {1, 7, 2, 16, 1, 9};
  std::size_t total = 0;
  for (std::size_t s : sizes) total += s;
  WriteProgress last;
  for (std::size_t taken = 0; taken <= total; ++taken) {
    SCOPED_TRACE(taken);
    const WriteProgress at = progressOf(sizes, taken);
    std::size_t whole = 0;
    for (std::size_t u = 0; u < at.whole; ++u) whole += sizes[u];
    EXPECT_EQ(whole + at.into, taken);
    if (at.whole < sizes.size()) {
      EXPECT_LT(at.into, sizes[at.whole]);
    } else {
      EXPECT_EQ(at.into, 0u);
    }
    EXPECT_TRUE(at.whole > last.whole || (at.whole == last.whole && at.into >= last.into));
    last = at;
  }
  EXPECT_EQ(last, (WriteProgress{sizes.size(), 0}));
}

}  // namespace
}  // namespace http_service
