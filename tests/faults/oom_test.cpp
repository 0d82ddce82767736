// Running out of memory at chosen moments, in-process: each test makes the
// allocations of the threads it does not run itself fail (through the fault
// injector, preloaded by ctest) where a fault would end the process or lose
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

#include <gtest/gtest.h>

#include "http_service/core/buffer.hpp"
#include "http_service/core/request_head.hpp"
#include "http_service/shell/body_memory.hpp"
#include "http_service/shell/loop.hpp"
#include "http_service/shell/router.hpp"
#include "http_service/shell/server.hpp"
#include "http_service/shell/service_loop.hpp"
#include "http_service/shell/stdio.hpp"
#include "serv/echo.hpp"
#include "support/allocation_faults.hpp"
#include "support/messages.hpp"
#include "support/raw_client.hpp"
#include "support/socket_table.hpp"

namespace {

using namespace std::chrono_literals;
namespace faults = allocation_faults;
using test_support::RawClient;

using test_support::kGet;

class OutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!faults::available()) GTEST_SKIP() << "needs the fault injector preloaded";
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

// A thread that has no caches of its own (the thread that destroys a loop,
// say) gives blocks, head parsers, turns' memory and bodies' memory back,
// and flushes the lines it never held, without allocating: this runs in
// destructors and noexcept code, where a failed allocation ends the process.
TEST_F(OutOfMemory, ThreadWithoutCachesGivesBackWithoutAllocating) {
  http_service::Block block = http_service::Block::pooled();
  auto* parser = new http_service::RequestHeadParser;
  void* turn = http_service::Turn::operator new(sizeof(http_service::Turn));
  http_service::BodyMemory body;
  body.reserveExtra(1 << 20);
  std::uint64_t before = faults::failures();
  {
    faults::FailingElsewhere failing(faults::All);
    std::thread([&] {
      block.reset();
      http_service::HeadParserCache::give(parser);
      http_service::Turn::operator delete(turn);
      body.release();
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
  // Served and left idle: the memory this connection took stays taken, so
  // the next connection needs new memory.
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

// A body that finds no memory as it arrives costs its own connection: the
// turn closes it, and the loop serves on, a body already arriving included.
TEST_F(OutOfMemory, BodyWithoutMemoryCostsOnlyItsConnection) {
  EchoServer s;
  s.server.start();
  const std::string body(200000, 'b');
  const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // Half a body: its memory is taken, and it waits for the rest.
  RawClient arriving("127.0.0.1", s.server.port());
  ASSERT_TRUE(arriving.send(head + body.substr(0, 100000)));
  ASSERT_TRUE(test_support::awaitServerRead(arriving, 60s));
  {
    std::uint64_t before = faults::failures();
    faults::FailingElsewhere failing(faults::Mapped);
    RawClient dropped("127.0.0.1", s.server.port());
    dropped.send(head + body.substr(0, 100000));
    test_support::ReadResult r = dropped.waitClosed(60s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.bytes, "");
    EXPECT_GT(faults::failures(), before);
  }
  // Memory back: the body on its way is echoed whole, and a new one too.
  ASSERT_TRUE(arriving.send(body.substr(100000)));
  test_support::ReadResult r = arriving.readResponse(60s);
  EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << r.bytes.substr(0, 100);
  EXPECT_TRUE(r.bytes.ends_with(body + "\r\n0\r\n\r\n")) << r.bytes.size();
  RawClient next("127.0.0.1", s.server.port());
  ASSERT_TRUE(next.send(head + body));
  r = next.readResponse(60s);
  EXPECT_TRUE(r.bytes.ends_with(body + "\r\n0\r\n\r\n")) << r.bytes.size();
}

// A loop waiting for its lines is woken by the standard output writer once
// they are out, and that takes no memory: with none to be had anywhere but
// on this thread, the loop still learns that its line is out.
TEST_F(OutOfMemory, WakeUpForLinesTakesNoMemory) {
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

  struct Woken final : http_service::EventLoop::Hooks {
    http_service::OutputStream* stream;
    http_service::LineTicket ticket;
    bool out = false;
    void woken() noexcept override { out = stream->isOut(ticket); }
    void beforeSleep(bool&) noexcept override {}
  } hooks;
  hooks.stream = stream.get();
  hooks.ticket = due.ticket;
  http_service::EventLoop loop(hooks);
  http_service::LinesWaiter waiter;
  waiter.loop = &loop;
  ASSERT_TRUE(stream->wakeWhenOut(waiter, due.ticket));
  std::uint64_t before = faults::failures();
  {
    faults::FailingElsewhere failing(faults::All);
    std::string out;
    while (out.size() < filled + line.size()) {
      char buffer[65536];
      ssize_t n = ::read(ends[0], buffer, sizeof buffer);
      ASSERT_GT(n, 0);
      out.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(out.substr(filled), line);
    while (!hooks.out) loop.runOnce(-1);
  }
  EXPECT_EQ(faults::failures(), before);
  stream.reset();
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
