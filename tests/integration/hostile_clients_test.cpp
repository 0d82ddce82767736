// Hostile and faulty clients against an in-process server: garbage, broken
// heads and bodies, resets, clients that never read, and a body larger than
// the memory the process may use; and the server going away while clients
// wait on it. Each test checks that well-behaved clients are still answered
// exactly, that nothing is written on standard error, and that the server
// gives back every descriptor it took.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.hpp"
#include "support/messages.hpp"
#include "support/socket_table.hpp"
#include "support/test_server.hpp"

using namespace std::chrono_literals;
using test_support::maskDate;
using test_support::RawClient;
using test_support::ReadResult;
using test_support::awaitServerSideEnded;
using test_support::awaitDescriptors;
using test_support::awaitServerSocketsClosed;
using test_support::echoedBody;
using test_support::kEmpty200;
using test_support::openDescriptors;
using test_support::post;
using test_support::TestServer;

namespace {

using Clock = std::chrono::steady_clock;

// Sends standard output to /dev/null and standard error to a temporary file
// while it lives: the service logs every POST body, and whatever it writes on
// standard error must be seen. Assertions are made after restore().
class CapturedOutput {
 public:
  CapturedOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    savedOut_ = ::dup(1);
    savedErr_ = ::dup(2);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::close(null);
    char path[] = "/tmp/hostile_clients_test_stderr_XXXXXX";
    errFile_ = ::mkstemp(path);
    ::unlink(path);
    ::dup2(errFile_, 2);
  }
  ~CapturedOutput() {
    restore();
    ::close(errFile_);
  }

  void restore() {
    if (savedOut_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut_, 1);
    ::dup2(savedErr_, 2);
    ::close(savedOut_);
    ::close(savedErr_);
    savedOut_ = savedErr_ = -1;
  }

  /// Everything written on standard error so far.
  std::string standardError() const { return test_support::fileContents(errFile_); }

 private:
  int savedOut_ = -1;
  int savedErr_ = -1;
  int errFile_ = -1;
};

// Faults seen on worker threads, reported on the test thread afterwards.
class FaultLog {
 public:
  void add(std::string fault) {
    std::lock_guard lock(mutex_);
    if (faults_.size() < 20) faults_.push_back(std::move(fault));
    ++count_;
  }
  std::size_t count() const { return count_; }
  std::string text() const {
    std::string all;
    for (const std::string& f : faults_) all += f + "\n";
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> faults_;
  std::size_t count_ = 0;
};

std::string randomBytes(std::mt19937_64& rng, std::size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// The body in chunks of random sizes, each size in hex as the client picks.
std::string postInRandomChunks(std::string_view body, std::mt19937_64& rng) {
  std::string chunks;
  while (!body.empty()) {
    std::size_t n = std::min<std::size_t>(body.size(), 1 + rng() % 40000);
    test_support::appendChunk(chunks, body.substr(0, n), /*upper=*/rng() % 2 == 0);
    body.remove_prefix(n);
  }
  chunks += "0\r\n\r\n";
  return test_support::chunkedPost(chunks);
}

// Closes with a reset instead of an orderly end of stream.
void resetConnection(RawClient& client) {
  linger abort{1, 0};
  ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  client.close();
}

// One exact echo on a fresh connection: the server is still there and sane.
void checkStillServing(const TestServer& server, FaultLog& faults) {
  const std::string body = "still here";
  std::string response = server.roundTrip(post(body));
  if (echoedBody(response) != body) faults.add("no exact echo afterwards: " + response.substr(0, 200));
}

// The descriptor count with the server idle: one connection first makes every
// event loop open its own descriptors, and the count is taken once the
// server has closed it.
std::size_t settledDescriptors(const TestServer& server) {
  RawClient client = server.connect();
  client.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  client.waitClosed(3s);
  client.close();
  awaitServerSocketsClosed(server.port(), 5s);
  return openDescriptors();
}

// One hostile connection of a random kind. Kinds that leave the server a
// request it can refuse or finish must see the connection closed by it.
void hostileConnection(const TestServer& server, std::mt19937_64& rng, FaultLog& faults) {
  RawClient client = server.connect();
  const std::string validHead = "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n";
  switch (rng() % 5) {
    case 0: {  // random garbage, then the end of the stream
      client.send(randomBytes(rng, 1 + rng() % 8192));
      client.shutdownWrite();
      if (client.waitClosed(3s).timedOut) faults.add("garbage: connection left open");
      break;
    }
    case 1: {  // a head cut short, then the end of the stream
      client.send(std::string_view(validHead).substr(0, 1 + rng() % (validHead.size() - 1)));
      client.shutdownWrite();
      if (client.waitClosed(3s).timedOut) faults.add("truncated head: connection left open");
      break;
    }
    case 2: {  // a chunked body whose framing breaks somewhere
      const std::string_view breaks[] = {"zz\r\n", "5\r\nabc", "5\r\nabcdeXY", "ffffffffffffffffff\r\n",
                                         "3\r\nabc\r\n0\r\nbad trailer"};
      std::string request = "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwxyz\r\n";
      request += breaks[rng() % std::size(breaks)];
      client.send(request);
      client.shutdownWrite();
      if (client.waitClosed(3s).timedOut) faults.add("broken chunked body: connection left open");
      break;
    }
    case 3: {  // a reset part-way through a request body
      client.send(validHead + randomBytes(rng, rng() % 5000));
      resetConnection(client);
      break;
    }
    case 4: {  // a reset part-way through a large response
      client.send(post(randomBytes(rng, 200000)));
      client.readExactly(1 + rng() % 1000, 3s);
      resetConnection(client);
      break;
    }
  }
}

// Random echoes on kept-alive connections until the deadline; every echo
// must come back exact. Returns the number of exact echoes.
std::size_t checkEchoes(const TestServer& server, std::uint64_t seed, Clock::time_point until, FaultLog& faults) {
  std::mt19937_64 rng(seed);
  std::size_t exact = 0;
  std::optional<RawClient> client;
  int onConnection = 0;
  while (Clock::now() < until) {
    if (!client || onConnection == 20) {
      client.emplace(server.connect());
      onConnection = 0;
    }
    ++onConnection;
    std::string body = randomBytes(rng, rng() % (100 * 1024 + 1));
    bool chunked = rng() % 3 == 0;
    if (!client->send(chunked ? postInRandomChunks(body, rng) : post(body))) {
      faults.add("checker: send failed");
      client.reset();
      continue;
    }
    ReadResult r = client->readResponse(5s);
    std::optional<std::string> echoed = echoedBody(r.bytes);
    if (!echoed || *echoed != body) {
      faults.add("checker: " + std::to_string(body.size()) + "-byte " + (chunked ? "chunked " : "") +
                 "echo came back wrong: " + r.bytes.substr(0, 200));
      client.reset();
      continue;
    }
    ++exact;
  }
  return exact;
}

// The tests below run with standard output and standard error captured: what
// goes wrong while they run is collected in a FaultLog and asserted once the
// streams are back.

TEST(HostileClients, DoNotDisturbExactEchoes) {
  CapturedOutput output;
  FaultLog faults;
  std::atomic<std::size_t> hostile{0};
  std::atomic<std::size_t> exact{0};
  {
    TestServer server;
    const auto until = Clock::now() + 4s;
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] {
        std::mt19937_64 rng(1000 + i);
        while (Clock::now() < until) {
          hostileConnection(server, rng, faults);
          ++hostile;
        }
      });
    }
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] { exact += checkEchoes(server, 7 + i, until, faults); });
    for (std::thread& t : threads) t.join();
    checkStillServing(server, faults);
  }
  output.restore();
  EXPECT_EQ(faults.count(), 0u) << faults.text();
  EXPECT_GT(exact.load(), 20u);
  EXPECT_EQ(output.standardError(), "");
  std::printf("hostile connections: %zu, exact echoes beside them: %zu\n", hostile.load(), exact.load());
}

// Sends `request` without reading anything until the socket takes no more
// for `stall`; returns whether all of it was taken.
bool sendUntilStalled(RawClient& client, std::string_view request, std::chrono::milliseconds stall) {
  while (!request.empty()) {
    ssize_t n = ::send(client.fd(), request.data(), request.size(), MSG_NOSIGNAL);
    if (n > 0) {
      request.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd p{client.fd(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(stall.count())) == 0) return false;
  }
  return true;
}

TEST(HostileClients, ClientsThatNeverReadHoldUpOnlyThemselves) {
  CapturedOutput output;
  FaultLog faults;
  std::size_t baseline = 0, stuck = 0, after = 0, held = 0, served = 0;
  std::vector<std::size_t> requestsSent;
  {
    TestServer server;
    baseline = settledDescriptors(server);
    std::mt19937_64 rng(42);
    const std::string big = post(randomBytes(rng, 256 * 1024));
    std::vector<RawClient> nonReaders;
    for (int i = 0; i < 6; ++i) {
      nonReaders.push_back(server.connect());
      std::size_t sent = 0;
      // Echoes pile up until the server's writes and then the client's sends
      // block; the bound only guards against a server that never stops reading.
      while (sent < 400 && sendUntilStalled(nonReaders.back(), big, 300ms)) ++sent;
      requestsSent.push_back(sent);
      if (sent == 400) faults.add("the server kept reading a connection whose responses nobody reads");
    }
    stuck = openDescriptors();

    // Other clients are answered while those connections are stuck.
    for (int c = 0; c < 2; ++c) {
      RawClient client = server.connect(c == 0 ? "127.0.0.1" : "::1");
      for (int i = 0; i < 50; ++i) {
        std::string body = randomBytes(rng, rng() % 16384);
        client.send(post(body));
        ReadResult echo = client.readResponse(2s);
        client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
        ReadResult get = client.readResponse(2s);
        if (echo.timedOut || get.timedOut) {
          faults.add("request " + std::to_string(i) + " was held up");
          break;
        }
        if (echoedBody(echo.bytes) != body || maskDate(get.bytes) != kEmpty200) {
          faults.add("wrong answer: " + echo.bytes.substr(0, 100) + " / " + get.bytes);
          break;
        }
        ++served;
      }
    }
    // Gone without reading: the server's blocked writes fail and it lets go.
    for (RawClient& c : nonReaders) resetConnection(c);
    held = awaitServerSocketsClosed(server.port(), 5s);
    after = awaitDescriptors(baseline, 5s);
    checkStillServing(server, faults);
  }
  output.restore();
  EXPECT_EQ(faults.count(), 0u) << faults.text();
  EXPECT_EQ(served, 100u);
  EXPECT_EQ(held, 0u) << "connections the server still holds";
  EXPECT_LE(after, baseline);
  EXPECT_EQ(output.standardError(), "");
  std::printf("descriptors: baseline %zu, with stuck clients %zu, after they left %zu; 256 KiB echoes sent "
              "per stuck client before it stalled:",
              baseline, stuck, after);
  for (std::size_t n : requestsSent) std::printf(" %zu", n);
  std::printf("\n");
}

TEST(HostileClients, ResetsMidRequestAndMidResponseLeakNothing) {
  CapturedOutput output;
  FaultLog faults;
  std::size_t baseline = 0, peak = 0, after = 0, held = 0;
  {
    TestServer server;
    baseline = settledDescriptors(server);
    std::mt19937_64 rng(3);
    const std::string large = post(randomBytes(rng, 1 << 20));
    for (int i = 0; i < 60; ++i) {
      {  // inside the head
        RawClient c = server.connect();
        c.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Le");
        resetConnection(c);
      }
      {  // inside a declared body
        RawClient c = server.connect();
        c.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1048576\r\n\r\n" + std::string(65536, 'b'));
        resetConnection(c);
      }
      {  // inside a chunked body
        RawClient c = server.connect();
        c.send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" +
               std::string(65536, 'c'));
        resetConnection(c);
      }
      {  // after the first bytes of a large echo
        RawClient c = server.connect();
        c.send(large);
        ReadResult first = c.readExactly(100, 3s);
        if (first.bytes.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) faults.add("large echo did not start: " + first.bytes);
        resetConnection(c);
      }
      peak = std::max(peak, openDescriptors());
    }
    held = awaitServerSocketsClosed(server.port(), 5s);
    after = awaitDescriptors(baseline, 5s);
    checkStillServing(server, faults);
  }
  output.restore();
  EXPECT_EQ(faults.count(), 0u) << faults.text();
  EXPECT_EQ(held, 0u) << "connections the server still holds";
  EXPECT_LE(after, baseline);
  EXPECT_EQ(output.standardError(), "");
  std::printf("descriptors: baseline %zu, peak %zu, after the resets %zu\n", baseline, peak, after);
}

// A response cut short must look cut. An HTTP/1.0 echo too large for a
// declared length is ended by the end of the connection; when the server
// goes away with most of it unsent, an orderly close would pass the part
// the client got for the whole body. The connection is reset instead.
TEST(ServerGoingAway, ResponseItCutsEndsWithAReset) {
  CapturedOutput output;
  const std::string body(8u << 20, 'c');
  auto server = std::make_unique<TestServer>();
  RawClient client = server->connect();
  client.setReceiveBuffer(4096);
  ASSERT_TRUE(client.send("POST /echo HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  // The response has started; most of it waits for room the client does
  // not make.
  ReadResult start = client.readExactly(17, 10s);
  ASSERT_EQ(start.bytes, "HTTP/1.0 200 OK\r\n");
  server.reset();
  ReadResult rest = client.readUntilEof(10s);
  output.restore();
  EXPECT_LT(start.bytes.size() + rest.bytes.size(), body.size());
  EXPECT_TRUE(rest.reset) << (rest.eof ? "an orderly end of stream after a cut response" : "no end at all");
}

// A server that goes away frees the connections that wait in it, whatever
// they wait for: the rest of a body, room to send, or the end of a lingering
// close (a receive raced against a timer). Their sockets are closed with
// them; under the sanitizers, nothing they held is left over.
TEST(ServerGoingAway, ClosesConnectionsThatWait) {
  CapturedOutput output;
  auto server = std::make_unique<TestServer>();
  const std::uint16_t port = server->port();

  RawClient reading = server->connect();
  ASSERT_TRUE(reading.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"));
  // The interim response comes once the turn waits for the body.
  ASSERT_EQ(reading.readResponse(10s).bytes, "HTTP/1.1 100 Continue\r\n\r\n");

  RawClient sending = server->connect();
  sending.setReceiveBuffer(4096);
  const std::string body(8u << 20, 's');
  ASSERT_TRUE(sending.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body));
  ASSERT_EQ(sending.readExactly(17, 10s).bytes, "HTTP/1.1 200 OK\r\n");

  RawClient lingering = server->connect();
  ASSERT_TRUE(lingering.send("BAD\r\n\r\n"));
  ASSERT_TRUE(lingering.readResponse(10s).bytes.starts_with("HTTP/1.1 400 "));
  // Half-closed after the refusal: the server now lingers for 2 s.
  ASSERT_TRUE(awaitServerSideEnded(lingering, 10s));

  server.reset();
  output.restore();
  EXPECT_EQ(awaitServerSocketsClosed(port, 10s), 0u);
  for (RawClient* client : {&reading, &sending, &lingering}) {
    ReadResult r = client->readUntilEof(10s);
    EXPECT_FALSE(r.timedOut);
  }
}

// A server that goes away under load, with responses waiting for the end of
// their batch, for room or for input: the connections still served when
// the loop stops are closed. Each client sees exact echoes, in order, until
// its connection ends; under the sanitizers, nothing the waiting turns held
// is used after it is gone. Where a stop lands is chance, so the server goes
// away under load many times.
TEST(ServerGoingAway, UnderLoadLeavesOnlyExactEchoes) {
  constexpr int kStops = 16;
  constexpr int kClients = 32;
  constexpr int kPipelined = 8;
  CapturedOutput output;
  FaultLog faults;
  for (int stop = 0; stop < kStops; ++stop) {
    auto server = std::make_unique<TestServer>(1);
    std::atomic<std::size_t> exact{0};
    std::vector<std::thread> clients;
    for (int id = 0; id < kClients; ++id) {
      clients.emplace_back([&, id, client = server->connect()]() mutable {
        for (int round = 0;; ++round) {
          std::string bodies[kPipelined];
          std::string requests;
          for (int j = 0; j < kPipelined; ++j) {
            bodies[j] = "client " + std::to_string(id) + " round " + std::to_string(round) + " #" + std::to_string(j);
            requests += post(bodies[j]);
          }
          if (!client.send(requests)) return;
          for (const std::string& body : bodies) {
            ReadResult r = client.readResponse(10s);
            if (echoedBody(r.bytes) == body) {
              ++exact;
              continue;
            }
            // Anything else must be the end of the connection.
            if (r.timedOut || !(r.eof || r.reset))
              faults.add("client " + std::to_string(id) + ": " +
                         (r.timedOut ? "no response, no end: " : "wrong echo: ") + r.bytes.substr(0, 200));
            return;
          }
        }
      });
    }
    // Load enough that batches hold several waiting turns, then the server goes.
    const auto giveUp = Clock::now() + 60s;
    while (exact < 500 && Clock::now() < giveUp) std::this_thread::yield();
    if (exact < 500) faults.add("only " + std::to_string(exact) + " echoes before stop " + std::to_string(stop));
    server.reset();
    for (std::thread& t : clients) t.join();
  }
  output.restore();
  EXPECT_EQ(faults.count(), 0u) << faults.text();
  EXPECT_EQ(output.standardError(), "");
}

// Runs in a child process: limits the address space to a little above what
// the process already uses, sends a body declared as 1 GiB until the server
// closes the connection, then checks that a normal echo is still answered.
// Exits 0 on success, 1 with a message on standard error otherwise.
[[noreturn]] void oversizedBodyChild() {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(1);
  };
  // The echoes log their bodies: keep them out of the test report.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 1);
  TestServer server;
  std::string warmUp(1 << 20, 'w');
  // The server's threads take their memory arenas before the limit is set.
  for (int i = 0; i < 4; ++i)
    if (echoedBody(server.roundTrip(post(warmUp))) != warmUp) fail("warm-up echo failed");

  std::size_t vmKib = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) vmKib = std::stoul(line.substr(7));
  const rlim_t limit = (vmKib << 10) + (256u << 20);
  rlimit as{limit, limit};
  if (vmKib == 0 || ::setrlimit(RLIMIT_AS, &as) != 0) fail("cannot limit the address space");

  constexpr std::size_t kDeclared = 1u << 30;
  const std::string piece(1 << 20, 'x');
  RawClient client = server.connect();
  if (!client.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kDeclared) + "\r\n\r\n"))
    fail("head not sent");
  std::size_t sent = 0;
  while (sent < kDeclared && client.send(piece)) sent += piece.size();
  if (sent == kDeclared)
    fail("the whole 1 GiB body was taken with " + std::to_string(limit >> 20) + " MiB of address space");
  ReadResult r = client.readUntilEof(5s);
  if (r.timedOut || !r.bytes.empty()) fail("the connection did not just close: " + r.bytes.substr(0, 200));

  const std::string body = "still here after " + std::to_string(sent >> 20) + " MiB";
  if (echoedBody(server.roundTrip(post(body))) != body) fail("no exact echo after the oversized body");
  std::fprintf(stderr, "closed after %zu MiB of a 1 GiB body, limit %zu MiB; later echo exact\n", sent >> 20,
               static_cast<std::size_t>(limit >> 20));
  std::_Exit(0);
}

TEST(HostileClients, BodyLargerThanMemoryClosesOnlyItsConnection) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve far more address space than the limit leaves";
#endif
  // A fresh process of its own (fork, then exec of this test alone): the
  // address-space limit and its failures stay out of the test runner.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(oversizedBodyChild(), testing::ExitedWithCode(0), "closed after [0-9]+ MiB");
}

}  // namespace
