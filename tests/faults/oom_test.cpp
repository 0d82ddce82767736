// Running out of memory at chosen moments, in-process: each test makes the
// allocations of the threads it does not run itself fail (through the fault
// injector, preloaded by ctest) where a fault once ended the process or lost
// work, and checks that only what met the failure is lost.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "http_service/core/buffer.hpp"
#include "http_service/core/request_head.hpp"
#include "http_service/shell/connection_turn.hpp"
#include "http_service/shell/idle_wait.hpp"
#include "http_service/shell/router.hpp"
#include "http_service/shell/server.hpp"
#include "http_service/shell/stdio.hpp"
#include "http_service/shell/task.hpp"
#include "serv/echo.hpp"
#include "support/allocation_faults.hpp"
#include "support/raw_client.hpp"

namespace {

using namespace std::chrono_literals;
namespace faults = allocation_faults;
using test_support::RawClient;

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

class OutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!faults::available()) GTEST_SKIP() << "needs the fault injector preloaded";
  }
  // Waits for an allocation failure after `before` (the test cannot go on
  // until one happened where it was meant to).
  static void awaitFailure(std::uint64_t before) {
    while (faults::failures() == before) std::this_thread::sleep_for(1ms);
  }
};

// The status line of the response to a GET on `client`.
std::string statusLine(RawClient& client) {
  if (!client.send(kGet)) return "send failed";
  std::string response = client.readResponse(60s).bytes;
  return response.substr(0, response.find("\r\n"));
}

struct EchoServer {
  http_service::Router router;
  http_service::Server server;
  EchoServer() : server(routes(router), {.address = "127.0.0.1:0", .threads = 1}) {
    if (server.listen()) throw std::runtime_error("listen failed");
  }
  static const http_service::Router& routes(http_service::Router& router) {
    router.handle("/", httpHandler, httpHandlerReadsBody);
    return router;
  }
};

// A thread that has no caches of its own (the thread that destroys the
// loops, say) gives blocks, head parsers and wait records back, and flushes
// the lines it never held, without allocating: this runs in destructors and
// noexcept code, where a failed allocation ends the process.
TEST_F(OutOfMemory, ThreadWithoutCachesGivesBackWithoutAllocating) {
  http_service::Block block = http_service::Block::pooled();
  auto* parser = new http_service::RequestHeadParser;
  void* record = ::operator new(64);
  std::uint64_t before = faults::failures();
  {
    faults::FailingElsewhere failing(faults::All);
    std::thread([&] {
      block.reset();
      http_service::HeadParserCache::give(parser);
      http_service::IdleWaitRecords::give(record);
      EXPECT_FALSE(http_service::flushHeldLines());
    }).join();
  }
  EXPECT_EQ(faults::failures(), before);
}

// A loop thread that cannot make its caches fails start(), which reports it;
// the server is left stopped, and the process goes on.
TEST_F(OutOfMemory, ThreadThatCannotPrepareFailsStart) {
  EchoServer s;
  faults::FailingElsewhere failing(faults::Malloc);
  EXPECT_THROW(s.server.start(), std::bad_alloc);
}

// A connection whose registration with its loop finds no memory is dropped;
// the accept loop and the event loop carry on, serving the connections they
// have and the next one.
TEST_F(OutOfMemory, AcceptedConnectionWithoutMemoryIsDroppedAlone) {
  EchoServer s;
  s.server.start();
  // Served and left idle: the accept loop runs, and the memory this
  // connection took stays taken, so the next connection needs new memory.
  RawClient kept("127.0.0.1", s.server.port());
  ASSERT_EQ(statusLine(kept), "HTTP/1.1 200 OK");
  {
    std::uint64_t before = faults::failures();
    faults::FailingElsewhere failing(faults::New);
    RawClient dropped("127.0.0.1", s.server.port());
    dropped.send(kGet);
    test_support::ReadResult r = dropped.waitClosed(60s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.bytes, "");
    EXPECT_GT(faults::failures(), before);
  }
  // Memory back: the connection kept and a new one are served.
  EXPECT_EQ(statusLine(kept), "HTTP/1.1 200 OK");
  RawClient next("127.0.0.1", s.server.port());
  EXPECT_EQ(statusLine(next), "HTTP/1.1 200 OK");
}

// A turn that must wait, and finds no memory for the operation it waits on,
// costs its own connection: starting the wait throws where the turn catches
// it and closes the connection, and the loop serves on.
TEST_F(OutOfMemory, WaitWithoutMemoryCostsOnlyItsConnection) {
  EchoServer s;
  s.server.start();
  const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n";
  std::vector<RawClient> clients;
  std::vector<bool> closed;
  std::size_t closedCount = 0;
  {
    std::uint64_t before = faults::failures();
    faults::FailingElsewhere failing(faults::Aligned);
    // Half a body each: every turn waits for the rest. More wait at once
    // than the loop keeps operation records for, so most need new memory.
    for (int i = 0; i < 16; ++i) {
      clients.emplace_back("127.0.0.1", s.server.port());
      ASSERT_TRUE(clients.back().send(head + "12345"));
    }
    closed.assign(clients.size(), false);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (closedCount == 0 && std::chrono::steady_clock::now() < deadline) {
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (closed[i]) continue;
        test_support::ReadResult r = clients[i].readFor(5ms);
        if (r.timedOut) continue;
        EXPECT_EQ(r.bytes, "") << "connection " << i;
        closed[i] = true;
        ++closedCount;
      }
    }
    EXPECT_GT(faults::failures(), before);
  }
  ASSERT_GT(closedCount, 0u) << "no connection was closed for want of memory";
  // Memory back: the others are served whole, or were closed too.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (closed[i]) continue;
    clients[i].send("67890");
    test_support::ReadResult r = clients[i].readResponse(60s);
    if (r.bytes.empty() && !r.timedOut) continue;
    EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << r.bytes;
    EXPECT_TRUE(r.bytes.ends_with("\r\n\r\n1234567890")) << r.bytes;
  }
  RawClient next("127.0.0.1", s.server.port());
  EXPECT_EQ(statusLine(next), "HTTP/1.1 200 OK");
}

// An exception that ends the accept loop (here: no memory for its retry
// timer as it starts) reaches wait() as that exception, not as success.
TEST_F(OutOfMemory, AcceptLoopEndedByAnExceptionReportsIt) {
  EchoServer s;
  faults::FailingElsewhere failing(faults::New);
  s.server.start();
  EXPECT_THROW(s.server.wait(), std::bad_alloc);
}

http_service::Detached awaitLines(http_service::LinesDue due, asio::io_context& loop, bool& resumed) {
  co_await due.stream->awaitOut(due.ticket, loop.get_executor());
  resumed = true;
}

// The standard output writer resumes a coroutine waiting for its line on the
// coroutine's loop, which takes memory. Without it, the writer tries again
// later: the coroutine is resumed once memory is back, never lost.
TEST_F(OutOfMemory, WaiterForLinesIsResumedOnceMemoryIsBack) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  // The pipe full: the line waits in the stream's queue for its writer.
  std::string fill(65536, 'x');
  std::size_t filled = 0;
  for (ssize_t n; (n = ::write(ends[1], fill.data(), fill.size())) > 0;) filled += static_cast<std::size_t>(n);
  ASSERT_EQ(errno, EAGAIN);
  auto stream = std::make_unique<http_service::OutputStream>(ends[1]);
  std::string_view line = "input: waited\n";
  stream->hold(std::span<const std::string_view>(&line, 1));
  http_service::LinesDue due = http_service::flushHeldLines();
  ASSERT_TRUE(due);

  asio::io_context loop;
  bool resumed = false;
  awaitLines(due, loop, resumed);
  loop.poll();  // the coroutine now waits for the writer
  ASSERT_FALSE(resumed);
  {
    std::uint64_t before = faults::failures();
    faults::FailingElsewhere failing(faults::All);
    std::string out;
    while (out.size() < filled + line.size()) {
      char buffer[65536];
      ssize_t n = ::read(ends[0], buffer, sizeof buffer);
      ASSERT_GT(n, 0);
      out.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(out.substr(filled), line);
    awaitFailure(before);
  }
  loop.run();  // returns once the coroutine has run to its end
  EXPECT_TRUE(resumed);
  stream.reset();
  ::close(ends[0]);
  ::close(ends[1]);
}

// An exception out of a handler costs that handler, not the loop.
TEST(RunLoop, RunsOnAfterAnException) {
  asio::io_context loop;
  int ran = 0;
  asio::post(loop, [] { throw std::bad_alloc(); });
  asio::post(loop, [&] { ++ran; });
  asio::post(loop, [&] { throw std::runtime_error("any exception"); });
  asio::post(loop, [&] { ++ran; });
  http_service::runLoop(loop);
  EXPECT_EQ(ran, 2);
}

}  // namespace
