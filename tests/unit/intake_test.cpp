// Tests of the intake rules between a connection's bytes and the head
// parser: the head allowance, the stray line ends after a POST, and the
// reply to an expectation that cannot be met.
#include "http_service/core/intake.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "http_service/core/buffer.hpp"
#include "http_service/core/response_decision.hpp"

namespace http_service {
namespace {

TEST(StrayLineEnds, UpToFourLeadingCrAndLfOnceFourBytesAreOnHand) {
  struct Case {
    std::string_view onHand;
    bool ended;
    std::optional<std::size_t> skip;
  };
  const Case cases[] = {
      {"\r\nGET / HTTP/1.1\r\n", false, 2},
      {"\n\nGET ", false, 2},
      {"\r\n\r\n\r\nGET", false, 4},  // four at most: the rest is the head's
      {"\r\r\r\r", false, 4},
      {"GET / HTTP/1.1\r\n", false, 0},
      {" \r\nGET", false, 0},         // only a leading run counts
      {"\rGET", false, 1},
      {"\r\n", false, std::nullopt},  // fewer than four: wait for more
      {"\r\nG", false, std::nullopt},
      {"", false, std::nullopt},
      {"\r\n", true, 2},  // no more will come: what is on hand decides
      {"\r\nG", true, 2},
      {"", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.onHand)) + (c.ended ? " (ended)" : ""));
    EXPECT_EQ(strayLineEnds(c.onHand, c.ended), c.skip);
  }
}

// Bytes already on hand for a head do not count against it; bytes taken
// from the socket do, up to 1 MiB plus one read buffer in all.
TEST(HeadAllowance, CountsOnlyBytesTakenForTheHead) {
  HeadAllowance allowance;
  allowance.start(0);
  EXPECT_EQ(allowance.left(), (1u << 20) + 4096);
  allowance.took(4096);
  EXPECT_EQ(allowance.left(), 1u << 20);
  allowance.took((1u << 20) - 1);
  EXPECT_FALSE(allowance.usedUp());
  allowance.took(1);
  EXPECT_TRUE(allowance.usedUp());
  allowance.took(100);  // never below nothing
  EXPECT_EQ(allowance.left(), 0u);

  allowance.start(1000);  // read for this head before it was parsed
  EXPECT_EQ(allowance.left(), kHeadAllowance - 1000);
  allowance.start(kHeadAllowance + 1);
  EXPECT_TRUE(allowance.usedUp());
}

// An expectation that cannot be met is answered without the handler: 417,
// and the connection closes after it, on HTTP/1.1 with the line saying so.
TEST(ExpectationFailed, AnsweredWith417AndClose) {
  ResponseHeaders fields;
  expectationFailedFields(fields);
  ResponseInput in;
  in.status = kExpectationFailed;
  in.fields = &fields;
  in.handlerDone = true;
  ByteBuffer header;
  ResponseDecision d = decideResponse(in, UnreadBody::Settled, "Tue, 15 Dec 2026 13:00:00 GMT", header);
  EXPECT_EQ(header.view(),
            "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: Tue, 15 Dec 2026 13:00:00 GMT\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(d.fate, ConnectionFate::Close);
}

}  // namespace
}  // namespace http_service
