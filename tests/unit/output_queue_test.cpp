// Tests of a connection's output queue: whatever a send took, at whatever
// offset of whichever piece it stopped, what is left is exactly the bytes
// not yet sent, in order, from the caller's buffer and from pieces that stay
// where they lie alike.
#include "http_service/core/output_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace http_service {
namespace {

std::string unsentBytes(const OutputQueue& queue, const std::string& own) {
  std::string bytes;
  queue.forEachUnsent(own.data(), [&](const char* data, std::size_t size) {
    EXPECT_GT(size, 0u) << "an empty piece after " << bytes.size() << " bytes";
    bytes.append(data, size);
  });
  return bytes;
}

// Own bytes "head" and "tail" around two pieces that stay, with own bytes
// that join the piece before them: head | STAYING-ONE | mid+dle | STAY2 | tail.
struct Fixture {
  std::string own = "headmiddletail";
  std::string one = "STAYING-ONE";
  std::string two = "STAY2";
  std::string all = "headSTAYING-ONEmiddleSTAY2tail";

  OutputQueue queue() const {
    OutputQueue q;
    q.addOwn(0, 4);
    q.addStaying(one.data(), one.size());
    q.addOwn(4, 3);
    q.addOwn(7, 3);  // joins "mid"
    q.addStaying(two.data(), two.size());
    q.addOwn(10, 4);
    return q;
  }
};

TEST(OutputQueue, WhatIsLeftAfterASendOfAnyLength) {
  Fixture f;
  ASSERT_EQ(unsentBytes(f.queue(), f.own), f.all);
  for (std::size_t n = 0; n <= f.all.size(); ++n) {
    SCOPED_TRACE(n);
    OutputQueue q = f.queue();
    q.sent(n);
    EXPECT_EQ(unsentBytes(q, f.own), f.all.substr(n));
    EXPECT_EQ(q.empty(), n == f.all.size());
    // The pieces that stay are held until their last byte has gone.
    EXPECT_EQ(q.holdsStaying(), n < f.all.size() - 4);
  }
}

TEST(OutputQueue, WhatIsLeftAfterTwoSendsThatStopAnywhere) {
  Fixture f;
  for (std::size_t a = 0; a <= f.all.size(); ++a) {
    for (std::size_t b = 0; a + b <= f.all.size(); ++b) {
      SCOPED_TRACE(std::to_string(a) + " then " + std::to_string(b));
      OutputQueue q = f.queue();
      q.sent(a);
      q.sent(b);
      EXPECT_EQ(unsentBytes(q, f.own), f.all.substr(a + b));
    }
  }
}

// Own bytes are kept as offsets: the caller's buffer may move (grow) between
// sends, and what is left follows it.
TEST(OutputQueue, OwnBytesFollowTheBufferWhenItMoves) {
  OutputQueue q;
  q.addOwn(0, 6);
  q.sent(2);
  std::string moved = "abcdef";
  EXPECT_EQ(unsentBytes(q, moved), "cdef");
  q.addOwn(6, 3);
  moved += "ghi";
  EXPECT_EQ(unsentBytes(q, moved), "cdefghi");
}

TEST(OutputQueue, CountsItsPieces) {
  OutputQueue q;
  std::string staying(100, 's');
  for (std::size_t i = 0; i < OutputQueue::kMaxPieces; ++i) {
    EXPECT_TRUE(q.roomFor(OutputQueue::kMaxPieces - i));
    q.addStaying(staying.data(), staying.size());
  }
  EXPECT_FALSE(q.roomFor(1));
  q.addOwn(0, 0);  // nothing to add takes no piece
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.holdsStaying());
  EXPECT_TRUE(q.roomFor(OutputQueue::kMaxPieces));
}

}  // namespace
}  // namespace http_service
