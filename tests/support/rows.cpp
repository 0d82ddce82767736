// Row tables against an in-process echo server.
#include "support/rows.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>

#include "http_service/shell/service.hpp"
#include "support/recording_server.hpp"
#include "support/socket_table.hpp"
#include "support/test_server.hpp"

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// The request sent to show that a connection is still usable, and the
// handler call it makes.
const std::string kAgain = "POST /again HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nagain";
const std::string kAgainCall = "POST /again";

// A close that lingers, in its order: the end of stream arrives at once with
// nothing after the response; then a byte sent is read and dropped, never
// answered by a reset (a byte left unread would draw one at the close), and
// the server closes its side once the client ends its own (`peerEnds`) or
// stays quiet. A quiet client sees the close come after a pause: of half a
// second for the graceful close, so a close at once after the half-close
// shows as less than a tenth, which only a test thread held up for most of
// the pause could also see.
void expectLingeringClose(RawClient& client, bool peerEnds) {
  ReadResult rest = client.readUntilEof(5s);
  EXPECT_EQ(rest.bytes, "");
  ASSERT_TRUE(rest.eof && !rest.reset) << (rest.timedOut ? "no half-close" : "a reset instead of a half-close");
  const Clock::time_point halfClosed = Clock::now();
  ASSERT_TRUE(client.send("x"));
  if (peerEnds) client.shutdownWrite();
  ASSERT_TRUE(awaitServerSideClosed(client, 40s)) << "the connection was never closed";
  if (!peerEnds) {
    EXPECT_GE(Clock::now() - halfClosed, 100ms) << "closed at once after the half-close";
  }
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(client.fd(), SOL_SOCKET, SO_ERROR, &error, &size);
  EXPECT_EQ(error, 0) << "the byte sent after the half-close drew a reset";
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

void expectAfter(RawClient& client, After after) {
  if (after == After::Open) {
    ASSERT_TRUE(client.send(kAgain));
    EXPECT_EQ(maskDate(client.readResponse().bytes), echoed("again")) << "the connection is not usable";
    return;
  }
  if (after == After::ClosedGracefully || after == After::Lingering) {
    expectLingeringClose(client, after == After::Lingering);
    return;
  }
  ReadResult rest = client.waitClosed(2s);
  EXPECT_FALSE(rest.timedOut) << "the connection stayed open";
  EXPECT_EQ(rest.bytes, "");
  if (after == After::ClosedCleanly) {
    EXPECT_TRUE(rest.eof && !rest.reset) << "a reset instead of an end of stream: bytes sent were left unread";
  }
}

namespace {
const char* nameOf(http_service::TurnPath path) {
  switch (path) {
    case http_service::TurnPath::Chosen: return "served at once";
    case http_service::TurnPath::Waiting: return "every step after the end of a batch";
  }
  return "";
}
}  // namespace

// Every row runs on each path a request can take: served at once from the
// bytes on hand, and with every step waiting for the end of the loop's
// batch, every body read into memory of its own. They must give the same
// bytes.
void runRows(const std::vector<Row>& rows) {
  for (http_service::TurnPath path : {http_service::TurnPath::Chosen, http_service::TurnPath::Waiting}) {
    SCOPED_TRACE(nameOf(path));
    TestServer server(2, path);
    runOn(rows, server, nullptr);
  }
}

void runRows(const std::vector<Row>& rows, RecordingServer& server) {
  {
    SCOPED_TRACE(nameOf(http_service::TurnPath::Chosen));
    runOn(rows, server.server(), &server);
  }
  SCOPED_TRACE(nameOf(http_service::TurnPath::Waiting));
  RecordingServer other(http_service::TurnPath::Waiting);
  runOn(rows, other.server(), &other);
}

}  // namespace test_support
