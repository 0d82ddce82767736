// End-to-end tests of the real serv binary with a standard output that
// blocks (a pipe nobody reads) or whose reader goes away: requests that log
// nothing are still answered, and every log line comes out whole and in order.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/bodies.hpp"
#include "support/messages.hpp"
#include "support/raw_client.hpp"
#include "support/serv_process.hpp"

using namespace std::chrono_literals;
using test_support::echoed;
using test_support::maskDate;
using test_support::post;
using test_support::RawClient;
using test_support::ServProcess;

namespace {

// With "input: " and the line feed, each log line takes exactly two pages of
// the pipe, so a pipe whose writer blocks holds exactly its capacity.
constexpr std::size_t kBodySize = 8192 - 8;
constexpr int kConnections = 4;

// A body that names its connection and its place in that connection's
// sequence, padded with letters that depend on both: a line mixed with
// another or cut short does not match.
std::string body(int connection, int seq) {
  const std::string label = "c" + std::to_string(connection) + "-s" + std::to_string(seq) + "-";
  return test_support::numberedBody(label, connection, seq, kBodySize);
}

// Connections that each send a run of pipelined POSTs whose log lines
// together fill the standard-output pipe twice over.
struct LoggingClients {
  explicit LoggingClients(std::size_t pipeCapacity)
      : perConnection(static_cast<int>(2 * pipeCapacity / (kConnections * kBodySize)) + 1) {
    for (int c = 0; c < kConnections; ++c) {
      clients.emplace_back("127.0.0.1", 8081);
      std::string requests;
      for (int s = 0; s < perConnection; ++s) requests += post(body(c, s));
      sendOk = clients.back().send(requests) && sendOk;
    }
  }

  std::size_t logBytes() const { return static_cast<std::size_t>(kConnections * perConnection) * (kBodySize + 8); }

  // Every POST is answered with its own echo, in order.
  void expectEchoes() {
    for (int c = 0; c < kConnections; ++c)
      for (int s = 0; s < perConnection; ++s)
        EXPECT_EQ(maskDate(clients[c].readResponse(5s).bytes), echoed(body(c, s)))
            << "connection " << c << " #" << s;
  }

  int perConnection;
  bool sendOk = true;
  std::vector<RawClient> clients;
};

// Waits until serv has filled its standard-output pipe: its log writes block.
bool awaitFullPipe(ServProcess& serv, std::size_t capacity) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (serv.stdoutQueued() < capacity) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct Exchange {
  const char* name;
  std::string request;
  std::string responseStart;  // the response with Date masked, or its first bytes
  bool headRequest = false;
};

TEST(Stdout, BlockedPipeHoldsUpOnlyRequestsThatLog) {
  ServProcess serv;
  serv.waitReady();
  const std::size_t capacity = serv.stdoutCapacity();
  ASSERT_GT(capacity, 0u);
  LoggingClients posts(capacity);
  ASSERT_TRUE(posts.sendOk);
  ASSERT_TRUE(awaitFullPipe(serv, capacity)) << "standard output never filled: " << serv.stdoutQueued();

  const std::string ok = "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n";
  const Exchange others[] = {
      {"GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", ok},
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK\r\nDate: DATE\r\n\r\n", true},
      {"PUT with a body", "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", ok},
      {"lower-case post", "post / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi", ok},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"redirect", "GET /a/../b HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 301 Moved Permanently\r\n"},
  };
  for (const Exchange& e : others) {
    SCOPED_TRACE(e.name);
    RawClient client("127.0.0.1", 8081);
    ASSERT_TRUE(client.send(e.request));
    test_support::ReadResult r = client.readResponse(5s, e.headRequest);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(maskDate(r.bytes).substr(0, e.responseStart.size()), e.responseStart);
  }
  // Drained, the pipe yields every POST's line whole; lines of one connection
  // come in the order of its requests.
  const std::string startUp = "listen 8081\n";
  std::string out = serv.readStdout(startUp.size() + posts.logBytes(), 10s);
  ASSERT_EQ(out.size(), startUp.size() + posts.logBytes());
  std::vector<int> next(kConnections, 0);
  std::size_t pos = startUp.size();
  while (pos < out.size()) {
    std::size_t eol = out.find('\n', pos);
    ASSERT_NE(eol, std::string::npos);
    std::string line = out.substr(pos, eol - pos);
    pos = eol + 1;
    ASSERT_EQ(line.rfind("input: c", 0), 0u) << line.substr(0, 40);
    int c = line[8] - '0';
    ASSERT_TRUE(c >= 0 && c < kConnections) << line.substr(0, 40);
    ASSERT_EQ(line, "input: " + body(c, next[c])) << line.substr(0, 40);
    ++next[c];
  }
  for (int c = 0; c < kConnections; ++c) EXPECT_EQ(next[c], posts.perConnection) << "connection " << c;
  posts.expectEchoes();
  EXPECT_EQ(serv.readStderr(1, 50ms), "");
}

TEST(Stdout, ReaderThatGoesAwayDoesNotEndTheProcess) {
  ServProcess serv;
  serv.waitReady();
  const std::size_t capacity = serv.stdoutCapacity();
  ASSERT_GT(capacity, 0u);
  LoggingClients posts(capacity);
  ASSERT_TRUE(posts.sendOk);
  ASSERT_TRUE(awaitFullPipe(serv, capacity));

  // The blocked log writes fail once nobody can read them, and the POSTs
  // waiting on them are answered.
  serv.closeStdout();
  posts.expectEchoes();

  RawClient client("::1", 8081);
  ASSERT_TRUE(client.send(post("after")));
  EXPECT_EQ(maskDate(client.readResponse(5s).bytes),
            "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
            "after");
  const std::string large(100000, 'L');
  ASSERT_TRUE(client.send(post(large)));
  EXPECT_EQ(maskDate(client.readResponse(5s).bytes), echoed(large));
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(maskDate(client.readResponse(5s).bytes), "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(serv.running());
  EXPECT_EQ(serv.readStderr(1, 50ms), "");
}

}  // namespace
