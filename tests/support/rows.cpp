// Row tables against an in-process echo server.
#include "support/rows.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include "support/test_server.hpp"

namespace test_support {

std::string echoed(std::string_view body, bool close) {
  std::string r = "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!body.empty()) r += "Content-Type: text/plain; charset=utf-8\r\n";
  if (close) r += "Connection: close\r\n";
  r += "\r\n";
  r += body;
  return r;
}

void expectAfter(RawClient& client, After after) {
  if (after == After::Closed) {
    ReadResult rest = client.waitClosed(2s);
    EXPECT_FALSE(rest.timedOut) << "the connection stayed open";
    EXPECT_EQ(rest.bytes, "");
  } else {
    ASSERT_TRUE(client.send(kGet));
    EXPECT_EQ(maskDate(client.readResponse().bytes), kEmpty200) << "the connection is not usable";
  }
}

void runRows(const std::vector<Row>& rows) {
  TestServer server;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient client = server.connect();
    ASSERT_TRUE(client.send(row.request));
    if (row.halfClose) client.shutdownWrite();
    std::string got;
    for (int i = 0; i < row.responses; ++i) got += maskDate(client.readResponse(5s, row.headRequest).bytes);
    EXPECT_EQ(got, row.response);
    expectAfter(client, row.after);
  }
}

std::optional<std::chrono::steady_clock::duration> closeDelayAfterEof(RawClient& client) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  client.send("x");  // refused once the reset is already there, which is an answer too
  const Clock::time_point deadline = start + 3s;
  for (;;) {
    // No events asked for: only an error or a hang-up, that is a reset, wakes the poll.
    pollfd p{client.fd(), 0, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return std::nullopt;
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) return Clock::now() - start;
  }
}

}  // namespace test_support
