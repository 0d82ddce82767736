// Row tables against an in-process echo server.
#include "support/rows.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <optional>

#include "support/recording_server.hpp"
#include "support/test_server.hpp"

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// The request sent to show that a connection is still usable, and the
// handler call it makes.
const std::string kAgain = "POST /again HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nagain";
const std::string kAgainCall = "POST /again";

// Sends one byte on a connection whose peer has half-closed, and waits for
// the peer's full close, which answers it with a reset (or refuses it, when
// the reset is already there). Returns when the close showed, or nullopt
// when none came within 5 s.
std::optional<Clock::time_point> fullCloseAfterOneByte(RawClient& client) {
  client.send("x");
  const Clock::time_point deadline = Clock::now() + 5s;
  for (;;) {
    // No events asked for: only an error or a hang-up, that is a reset, wakes the poll.
    pollfd p{client.fd(), 0, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return std::nullopt;
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) return Clock::now();
  }
}

// The graceful close, in its order: the end of stream arrives with nothing
// after the response, and the server still takes bytes in (a byte it refused
// would draw a reset at once) until its full close, which comes a pause
// later. The pause is half a second; only a test thread held up for most of
// it between the half-close and its reading could see less than a tenth.
void expectGracefulClose(RawClient& client) {
  ReadResult rest = client.readUntilEof(5s);
  EXPECT_EQ(rest.bytes, "");
  ASSERT_TRUE(rest.eof && !rest.reset) << (rest.timedOut ? "no half-close" : "a reset instead of a half-close");
  const Clock::time_point halfClosed = Clock::now();
  std::optional<Clock::time_point> closed = fullCloseAfterOneByte(client);
  ASSERT_TRUE(closed.has_value()) << "the connection was never closed";
  EXPECT_GE(*closed - halfClosed, 100ms) << "closed at once after the half-close instead of reading on";
}

void runOn(const std::vector<Row>& rows, const TestServer& server, RecordingServer* recorder) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient client = server.connect();
    ASSERT_TRUE(client.send(row.request));
    if (row.halfClose) client.shutdownWrite();
    std::string got;
    for (int i = 0; i < row.responses; ++i) got += maskDate(client.readResponse(5s, row.headRequest).bytes);
    EXPECT_EQ(got, row.response);
    if (recorder != nullptr) {
      EXPECT_EQ(recorder->takeCalls(), row.handled) << "the handler's calls";
    }
    expectAfter(client, row.after);
    if (recorder != nullptr && row.after == After::Open) {
      EXPECT_EQ(recorder->takeCalls(), std::vector<std::string>{kAgainCall}) << "the handler's calls after";
    }
  }
}

}  // namespace

std::string echoed(std::string_view body, bool close) {
  std::string r = "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!body.empty()) r += "Content-Type: text/plain; charset=utf-8\r\n";
  if (close) r += "Connection: close\r\n";
  r += "\r\n";
  r += body;
  return r;
}

void expectAfter(RawClient& client, After after) {
  if (after == After::Open) {
    ASSERT_TRUE(client.send(kAgain));
    EXPECT_EQ(maskDate(client.readResponse().bytes), echoed("again")) << "the connection is not usable";
    return;
  }
  if (after == After::ClosedGracefully) {
    expectGracefulClose(client);
    return;
  }
  ReadResult rest = client.waitClosed(2s);
  EXPECT_FALSE(rest.timedOut) << "the connection stayed open";
  EXPECT_EQ(rest.bytes, "");
  if (after == After::ClosedCleanly) {
    EXPECT_TRUE(rest.eof && !rest.reset) << "a reset instead of an end of stream: bytes sent were left unread";
  }
  if (after == After::Reset) {
    EXPECT_TRUE(rest.reset) << "an end of stream instead of a reset: the server read on, or half-closed first";
  }
}

// Every row runs on both paths a request can take: served at once from the
// bytes on hand, and through the path that waits, step by step. They must
// give the same bytes.
void runRows(const std::vector<Row>& rows) {
  for (bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "the path that waits" : "served at once");
    TestServer server(2, waiting);
    runOn(rows, server, nullptr);
  }
}

void runRows(const std::vector<Row>& rows, RecordingServer& server) {
  {
    SCOPED_TRACE("served at once");
    runOn(rows, server.server(), &server);
  }
  SCOPED_TRACE("the path that waits");
  RecordingServer waiting(/*waitAtEveryStep=*/true);
  runOn(rows, waiting.server(), &waiting);
}

}  // namespace test_support
