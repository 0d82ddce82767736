// RawClient against a scripted peer: framing of every response shape, pipelined surplus, interim
// responses, reset, silence, half-close, and maskDate.
#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Writes all of `bytes` to `fd`, one send per byte when `split` is set (no-delay makes each its
// own segment, so the client sees the response arrive in pieces).
void sendAll(int fd, std::string_view bytes, bool split = false) {
  while (!bytes.empty()) {
    const std::size_t step = split ? 1 : bytes.size();
    const ssize_t n = ::send(fd, bytes.data(), step, MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads and drops everything until the client closes (at most 5 s), so the scripted peer holds
// the connection open and never closes with unread bytes (which would reset instead).
void drainUntilPeerCloses(int fd) {
  const Clock::time_point deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

// A one-connection peer on the loopback address with an ephemeral port. Its thread accepts one
// client, runs `script` on that socket and closes it; the destructor joins.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(int)> script, int family = AF_INET) {
    listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      script(fd);
      ::close(fd);
    });
  }
  ~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  bool listening() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// ---- Framing: one row per response shape, read whole and one byte at a time ------------------

struct Expected {
  std::string_view bytes;
  bool eof;
};
struct FramingCase {
  const char* name;
  std::string_view wire;
  bool peerCloses;   // the peer closes after the wire; otherwise it holds the connection open
  bool headRequest;  // the responses answer HEAD requests
  std::vector<Expected> responses;  // what successive readResponse calls return
};

const FramingCase kFramingCases[] = {
    {"length, then a pipelined response",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello"
     "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
     false, false,
     {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello", false},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false}}},
    // The first chunk's data looks like a last chunk: only the sizes may decide where it ends.
    {"chunked with extension and trailer, then a pipelined response",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
     "5;ext=1\r\n0\r\n\r\n\r\nA\r\n0123456789\r\n0\r\nX-Check: yes\r\n\r\n"
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
     false, false,
     {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "5;ext=1\r\n0\r\n\r\n\r\nA\r\n0123456789\r\n0\r\nX-Check: yes\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false}}},
    {"no length and no chunking: the body runs to the close",
     "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
     "400 Bad Request",
     true, false,
     {{"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "400 Bad Request", true}}},
    {"interim 100, then the final response",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
     false, false,
     {{"HTTP/1.1 100 Continue\r\n\r\n", false}, {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", false}}},
    {"HEAD responses declare a length they do not send",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n",
     false, true,
     {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n", false}}},
    {"304 and 204 have no body",
     "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
     false, false,
     {{"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", false},
      {"HTTP/1.1 204 No Content\r\n\r\n", false}}},
    // Malformed responses: everything up to the close comes back, and nothing hangs.
    {"chunk size too large to hold",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\nabc",
     true, false,
     {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\nabc", true}}},
    {"chunk data not followed by CRLF",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
     true, false,
     {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", true}}},
    {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nabc", true, false,
     {{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nabc", true}}},
    {"not a status line", "SSH-2.0-x\r\n\r\nmore", true, false, {{"SSH-2.0-x\r\n\r\nmore", true}}},
    {"head cut off by the close", "HTTP/1.1 200 OK\r\nContent-Len", true, false,
     {{"HTTP/1.1 200 OK\r\nContent-Len", true}}},
    {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, false,
     {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true}}},
};

TEST(RawClient, FramesEveryRowWholeAndByteByByte) {
  for (const FramingCase& c : kFramingCases) {
    for (const bool split : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (split ? " (byte by byte)" : " (whole)"));
      ScriptedServer server([&](int fd) {
        sendAll(fd, c.wire, split);
        if (!c.peerCloses) drainUntilPeerCloses(fd);
      });
      ASSERT_TRUE(server.listening());
      RawClient client("127.0.0.1", server.port());
      for (const Expected& want : c.responses) {
        // A held-open peer never closes, so a response the client cannot end on its own would
        // show up here as a time-out.
        const ReadResult got = client.readResponse(3s, c.headRequest);
        EXPECT_EQ(got.bytes, want.bytes);
        EXPECT_EQ(got.eof, want.eof);
        EXPECT_FALSE(got.reset);
        EXPECT_FALSE(got.timedOut);
      }
    }
  }
}

// ---- Connection states -----------------------------------------------------------------------

TEST(RawClient, ReportsResetAndStaysReset) {
  ScriptedServer server([](int fd) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 5000);  // wait for the request, then abort the connection
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  });
  ASSERT_TRUE(server.listening());
  RawClient client("127.0.0.1", server.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  const ReadResult got = client.readResponse(3s);
  EXPECT_TRUE(got.reset);
  EXPECT_FALSE(got.eof);
  EXPECT_FALSE(got.timedOut);  // the reset ended the read, not the deadline
  EXPECT_EQ(got.bytes, "");
  EXPECT_TRUE(client.readResponse(3s).reset);
  EXPECT_FALSE(client.send("more"));
}

TEST(RawClient, SilentPeerTimesOutAtTheDeadline) {
  ScriptedServer server([](int fd) {
    sendAll(fd, "HTTP/1.1 200 OK\r\n");
    drainUntilPeerCloses(fd);
  });
  ASSERT_TRUE(server.listening());
  RawClient client("127.0.0.1", server.port());
  const Clock::time_point start = Clock::now();
  const ReadResult partial = client.readResponse(300ms);
  const auto elapsed = Clock::now() - start;
  EXPECT_TRUE(partial.timedOut);
  EXPECT_FALSE(partial.eof);
  EXPECT_FALSE(partial.reset);
  EXPECT_EQ(partial.bytes, "HTTP/1.1 200 OK\r\n");  // what arrived before the deadline
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 2s);

  const ReadResult quiet = client.readFor(100ms);
  EXPECT_TRUE(quiet.timedOut);
  EXPECT_EQ(quiet.bytes, "");
  EXPECT_TRUE(client.waitClosed(100ms).timedOut);
  EXPECT_TRUE(client.readExactly(1, 100ms).timedOut);
}

TEST(RawClient, ReadExactlyKeepsTheRestAndStopsAtEof) {
  ScriptedServer server([](int fd) { sendAll(fd, "abcdefgh"); });
  ASSERT_TRUE(server.listening());
  RawClient client("127.0.0.1", server.port());
  const ReadResult first = client.readExactly(3);
  EXPECT_EQ(first.bytes, "abc");
  EXPECT_FALSE(first.eof || first.reset || first.timedOut);
  const ReadResult rest = client.readExactly(10);
  EXPECT_EQ(rest.bytes, "defgh");
  EXPECT_TRUE(rest.eof);
  // End of stream is remembered: later reads report it with no time to wait.
  EXPECT_TRUE(client.waitClosed(0ms).eof);
  EXPECT_TRUE(client.readUntilEof(0ms).eof);
}

TEST(RawClient, HalfCloseStillReadsTheAnswerAfterAMove) {
  ScriptedServer server([](int fd) {
    std::string got;
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    sendAll(fd, "got:" + got);  // only after the client's end of stream
  });
  ASSERT_TRUE(server.listening());
  RawClient first("127.0.0.1", server.port());
  RawClient client = std::move(first);
  EXPECT_EQ(first.fd(), -1);
  ASSERT_TRUE(client.send("ping"));
  client.shutdownWrite();
  const ReadResult got = client.readUntilEof(3s);
  EXPECT_EQ(got.bytes, "got:ping");
  EXPECT_TRUE(got.eof);
}

TEST(RawClient, RoundTripOverIpv6) {
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  ScriptedServer server(
      [&](int fd) {
        sendAll(fd, response);
        drainUntilPeerCloses(fd);
      },
      AF_INET6);
  if (!server.listening()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(roundTrip("::1", server.port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n"), response);
}

TEST(RawClient, ConnectionRefusedThrows) {
  // Bind without listening: the port is ours and nothing accepts on it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_THROW(RawClient("127.0.0.1", ntohs(addr.sin_port), 1s), std::runtime_error);
  ::close(fd);
}

// ---- maskDate --------------------------------------------------------------------------------

struct DateCase {
  const char* name;
  std::string_view in;
  std::string_view want;
};

const DateCase kDateCases[] = {
    {"good", "HTTP/1.1 200 OK\r\nDate: Tue, 15 Dec 2026 07:10:28 GMT\r\nContent-Length: 0\r\n\r\n",
     "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n"},
    {"leap day, leap second", "HTTP/1.1 200 OK\r\nDate: Thu, 29 Feb 2024 23:59:60 GMT\r\n\r\n",
     "HTTP/1.1 200 OK\r\nDate: DATE\r\n\r\n"},
    {"wrong weekday", "HTTP/1.1 200 OK\r\nDate: Mon, 15 Dec 2026 07:10:28 GMT\r\n\r\n",
     "HTTP/1.1 200 OK\r\nDate: BAD-DATE\r\n\r\n"},
    {"no such day", "HTTP/1.1 200 OK\r\nDate: Sat, 29 Feb 2025 07:10:28 GMT\r\n\r\n",
     "HTTP/1.1 200 OK\r\nDate: BAD-DATE\r\n\r\n"},
    {"century is no leap year", "HTTP/1.1 200 OK\r\nDate: Thu, 29 Feb 1900 07:10:28 GMT\r\n\r\n",
     "HTTP/1.1 200 OK\r\nDate: BAD-DATE\r\n\r\n"},
    {"hour 24", "HTTP/1.1 200 OK\r\nDate: Tue, 15 Dec 2026 24:00:00 GMT\r\n\r\n",
     "HTTP/1.1 200 OK\r\nDate: BAD-DATE\r\n\r\n"},
    {"one-digit hour", "HTTP/1.1 200 OK\r\nDate: Tue, 15 Dec 2026 7:10:28 GMT\r\n\r\n",
     "HTTP/1.1 200 OK\r\nDate: BAD-DATE\r\n\r\n"},
    {"not GMT", "HTTP/1.1 200 OK\r\nDate: Tue, 15 Dec 2026 07:10:28 UTC\r\n\r\n",
     "HTTP/1.1 200 OK\r\nDate: BAD-DATE\r\n\r\n"},
    {"lower-case month", "HTTP/1.1 200 OK\r\nDate: Tue, 15 dec 2026 07:10:28 GMT\r\n\r\n",
     "HTTP/1.1 200 OK\r\nDate: BAD-DATE\r\n\r\n"},
    {"every Date line of the head, not other fields",
     "HTTP/1.1 200 OK\r\nDate: Tue, 15 Dec 2026 07:10:28 GMT\r\nX-Date: Tue, 15 Dec 2026 07:10:28 GMT\r\n"
     "Date: nonsense\r\n\r\n",
     "HTTP/1.1 200 OK\r\nDate: DATE\r\nX-Date: Tue, 15 Dec 2026 07:10:28 GMT\r\nDate: BAD-DATE\r\n\r\n"},
    {"body untouched",
     "HTTP/1.1 200 OK\r\nContent-Length: 37\r\n\r\nDate: Tue, 15 Dec 2026 07:10:28 GMT\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 37\r\n\r\nDate: Tue, 15 Dec 2026 07:10:28 GMT\r\n"},
};

TEST(MaskDate, EveryRow) {
  for (const DateCase& c : kDateCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(maskDate(std::string(c.in)), c.want);
  }
}

}  // namespace
}  // namespace test_support
