// The service's own sockets and the way connections end, against an
// in-process server: the options of the listener and of accepted connections,
// the accept loop's retries when descriptors run out, how a connection whose
// request body was left unread is closed, and how long the graceful and the
// lingering close wait for a client that falls quiet.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.hpp"
#include "support/rows.hpp"
#include "support/socket_table.hpp"
#include "support/test_server.hpp"

using namespace std::chrono_literals;
using test_support::maskDate;
using test_support::RawClient;
using test_support::ReadResult;
using test_support::TestServer;
using test_support::After;
using test_support::runRows;
using test_support::intOption;
using test_support::socketsOnPort;

namespace {

using Clock = std::chrono::steady_clock;

// The listener: one dual-stack socket, not inherited by child processes, with
// address reuse on so that a restart can bind beside connections lingering in
// TIME_WAIT (on Linux that never lets a second listener share the port). An
// accepted connection: no-delay, keep-alive, and probes after 15 s of
// idleness, 15 s apart.
TEST(Sockets, ListenerAndAcceptedConnectionOptions) {
  TestServer server;
  std::vector<int> listeners = socketsOnPort(server.port(), /*listening=*/true);
  ASSERT_EQ(listeners.size(), 1u);
  const int listener = listeners.front();
  EXPECT_EQ(intOption(listener, SOL_SOCKET, SO_DOMAIN), AF_INET6);
  EXPECT_EQ(intOption(listener, IPPROTO_IPV6, IPV6_V6ONLY), 0);
  EXPECT_EQ(intOption(listener, SOL_SOCKET, SO_REUSEADDR), 1);
  // ...and a second listener on the same port is still refused.
  {
    int other = ::socket(AF_INET6, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(server.port());
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(other);
  }
  EXPECT_NE(::fcntl(listener, F_GETFD) & FD_CLOEXEC, 0);

  RawClient client = server.connect();
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_EQ(maskDate(client.readResponse().bytes), "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n");
  // The server shares this process: its side of the connection is here.
  const int accepted = test_support::serverSocketOf(client);
  ASSERT_NE(accepted, -1) << "the server's side of the connection was not found";
  EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(accepted, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPINTVL), 15);
}

// A request body left unread is read on after the response unless the
// request asked to close, where asking to close means a "close" element in
// any Connection line or a "close" token in the first one, whatever the
// version. A plain HTTP/1.0 request has not asked: its body is read and
// dropped (or abandoned, when too big, with the graceful close), so the
// client sees a clean end of stream. A "close" token that is not a whole
// element has asked: the body is left unread, and the connection lingers
// after the response, dropping the rest, so that closing never resets it.
TEST(UnreadBody, ReadOnUnlessTheRequestAskedToClose) {
  const std::string k10 = "HTTP/1.0 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n";
  const std::string k11Close = "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string body(100000, 'b');
  runRows({
      {"HTTP/1.0, whole body sent", "GET / HTTP/1.0\r\nContent-Length: 100000\r\n\r\n" + body, k10,
       After::ClosedCleanly},
      {"HTTP/1.0, body too big to read on", "GET / HTTP/1.0\r\nContent-Length: 300000\r\n\r\n" + body, k10,
       After::ClosedGracefully},
      {"close token inside one element",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: x close\r\nContent-Length: 300000\r\n\r\n" + body, k11Close,
       After::Lingering},
  });
}

// The close's pauses, measured on the wire. Each is measured from a moment
// the client knows to come before the server could start it (before the
// client sent what the server answers, or the last byte it sent) to the
// moment the client sees the server's side closed, which can only come
// later than the close itself: a wait on a busy machine makes the span
// longer, never shorter, so only a close that comes early fails.

// The socket's pending error: 0 unless a byte the client sent drew a reset.
int pendingError(const RawClient& client) {
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(client.fd(), SOL_SOCKET, SO_ERROR, &error, &size);
  return error;
}

// A head over the allowance: the 431 and the end of the stream at once; then
// the close, half a second after the server read the byte that used the
// allowance up, for a client that stays quiet. A byte the client sends after
// the end of the stream is read and dropped (never answered by a reset), and
// the pause starts again from it.
TEST(CloseTiming, GracefulCloseAfterA431PausesHalfASecond) {
  TestServer server;
  const std::string head = test_support::headOfSize("GET / HTTP/1.1\r\nHost: a\r\n", test_support::kHeadAllowance + 1);
  const std::size_t last = 1000;  // the part that uses the allowance up
  for (const bool sendsAfter : {false, true}) {
    SCOPED_TRACE(sendsAfter ? "a byte sent after the end of the stream" : "a quiet client");
    // The byte after the end of the stream must leave within the pause,
    // or the close may rightly come first: on a machine too busy for that,
    // the try is made again.
    bool inTime = false;
    for (int attempt = 0; attempt < 3 && !inTime; ++attempt) {
      RawClient client = server.connect();
      ASSERT_TRUE(client.send(std::string_view(head).substr(0, head.size() - last)));
      const Clock::time_point beforeLast = Clock::now();
      ASSERT_TRUE(client.send(std::string_view(head).substr(head.size() - last)));
      ReadResult refusal = client.readResponse(10s);
      ASSERT_EQ(refusal.bytes, test_support::kHeadTooLarge);
      ASSERT_TRUE(refusal.eof && !refusal.reset) << "no end of stream after the 431";
      Clock::time_point from = beforeLast;
      if (sendsAfter) {
        from = Clock::now();
        ASSERT_TRUE(client.send("x"));
        if (Clock::now() - beforeLast >= 400ms) continue;
      }
      inTime = true;
      ASSERT_TRUE(test_support::awaitServerSideClosed(client, 40s)) << "the connection was never closed";
      EXPECT_GE(Clock::now() - from, 500ms) << "the close came early";
      EXPECT_EQ(pendingError(client), 0) << "a reset: a byte sent after the end of the stream was left unread";
    }
    if (!inTime) GTEST_SKIP() << "the client never sent within the pause";
  }
}

// A refused request, with the client still sending: the refusal and the end
// of the stream at once; then the connection stays while bytes keep coming,
// each read and dropped (one left unread would draw a reset at the close),
// and closes no earlier than two seconds after the last of them. The client
// sends for longer than the two seconds in all, so a close that did not
// wait again for each byte would also come too early.
TEST(CloseTiming, LingeringCloseWaitsTwoSecondsAfterTheClientFallsQuiet) {
  TestServer server;
  bool inTime = false;
  for (int attempt = 0; attempt < 3 && !inTime; ++attempt) {
    RawClient client = server.connect();
    // The server lingers from after it read the request: no earlier than this.
    Clock::time_point previous = Clock::now();
    ASSERT_TRUE(client.send("BAD\r\n\r\n"));
    ReadResult refusal = client.readResponse(10s);
    ASSERT_TRUE(refusal.bytes.starts_with("HTTP/1.1 400 Bad Request\r\n")) << refusal.bytes;
    ASSERT_TRUE(refusal.eof && !refusal.reset) << "no end of stream after the refusal";
    // A byte every 100 ms for 2.5 s. Two of them further apart than the quiet
    // time (a test thread held up for that long) would let the server close
    // rightly: the try is then made again.
    bool sent = true;
    Clock::time_point lastSent{};
    inTime = true;
    for (int i = 0; i < 25; ++i) {
      std::this_thread::sleep_for(100ms);
      lastSent = Clock::now();
      sent = client.send("x") && sent;
      if (Clock::now() - previous >= 1500ms) inTime = false;
      previous = lastSent;
    }
    if (!inTime) continue;
    ASSERT_TRUE(sent) << "a send failed: the connection was closed while the client was still sending";
    ASSERT_TRUE(test_support::awaitServerSideClosed(client, 40s)) << "the connection was never closed";
    EXPECT_GE(Clock::now() - lastSent, 2s) << "the close came early";
    EXPECT_EQ(pendingError(client), 0) << "a reset: a byte sent while the server lingered was left unread";
  }
  if (!inTime) GTEST_SKIP() << "the client's bytes never came closer together than the quiet time";
}

// Runs in a child process of its own: with descriptors used up, accepting a
// pending connection fails. Each failure is logged as one line on standard
// error, and the next attempt waits 5 ms, then twice as long each time up to
// 1 s; once a descriptor is free the connection is accepted and served. While
// none is free, every attempt fails (the system takes the descriptor before
// it looks at the queue), so after a success the lines start again at 5 ms.
// Exits 0 on success, 1 with a message otherwise.
[[noreturn]] void acceptRetryChild() {
  // Standard error goes to a file that the child reads back; the verdict goes
  // to the test framework on a copy of the original descriptor.
  const int verdict = ::dup(2);
  auto fail = [&](const std::string& why) {
    ::dprintf(verdict, "%s\n", why.c_str());
    std::_Exit(1);
  };
  char path[] = "/tmp/accept_retry_stderr_XXXXXX";
  const int errFile = ::mkstemp(path);
  ::unlink(path);
  ::dup2(errFile, 2);
  auto logged = [&] { return test_support::fileContents(errFile); };
  auto lineCount = [&] {
    std::string text = logged();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };

  TestServer server(1);
  rlimit limit{256, 256};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("cannot limit descriptors");
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  if (fillers.size() < 2) fail("too few descriptors to play with");
  auto freeOne = [&] {
    ::close(fillers.back());
    fillers.pop_back();
  };

  freeOne();  // for the client's socket; the server has none left to accept with
  RawClient client = server.connect();
  // Nine failures take 5 + 10 + ... + 640 ms, and the ninth waits the full second.
  const auto deadline = Clock::now() + 5s;
  while (lineCount() < 9) {
    if (Clock::now() > deadline) fail("only " + std::to_string(lineCount()) + " lines logged:\n" + logged());
    std::this_thread::sleep_for(10ms);
  }
  freeOne();
  client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  if (maskDate(client.readResponse().bytes) != "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n")
    fail("the connection was not served once a descriptor was free");

  const std::string text = logged();
  const std::regex form(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: Too many open files; retrying in (\d+)(m?s))");
  const int run[] = {5, 10, 20, 40, 80, 160, 320, 640, 1000};
  std::size_t index = 0;
  int previous = 0;
  for (std::size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1, ++index) {
    const std::string line = text.substr(begin, end - begin);
    std::smatch m;
    if (!std::regex_match(line, m, form)) fail("malformed line: " + line);
    const int ms = std::stoi(m[1]) * (m[2] == "s" ? 1000 : 1);
    if (m[2] == "s" ? ms % 1000 != 0 || ms == 0 : ms >= 1000) fail("delay not written as a duration: " + line);
    // The first nine lines are one run; later ones start a run at 5 ms or
    // double the one before, up to 1 s.
    const int want = index < 9 ? run[index] : std::min(previous * 2, 1000);
    if (ms != want && !(index >= 9 && ms == 5)) fail("line " + std::to_string(index) + " waits " + m[1].str() + m[2].str() + ":\n" + text);
    previous = ms;
  }
  ::dprintf(verdict, "accept retried %zu times\n", index);
  std::_Exit(0);
}

TEST(AcceptLoop, RetriesWhenDescriptorsRunOut) {
#ifdef SERV_SANITIZED
  // The undefined-behaviour checks probe memory through a pipe; with no
  // descriptor left they report objects as invalid that are not.
  GTEST_SKIP() << "needs descriptors the sanitizers would take";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(acceptRetryChild(), testing::ExitedWithCode(0), "accept retried [0-9]+ times");
}

}  // namespace
