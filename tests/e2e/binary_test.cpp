// End-to-end tests of the real serv binary on port 8081: its start-up line,
// its log lines, how it reports a port it cannot take, and how it ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/raw_client.hpp"
#include "support/serv_process.hpp"

using namespace std::chrono_literals;
using test_support::maskDate;
using test_support::RawClient;
using test_support::ServProcess;

namespace {

TEST(Binary, EchoesAndLogsEachPost) {
  ServProcess serv;
  serv.waitReady();
  RawClient client("127.0.0.1", 8081);
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(maskDate(client.readResponse().bytes),
            "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello");
  std::string multi("a\nb\0\xff", 5);
  RawClient v6("::1", 8081);
  ASSERT_TRUE(v6.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n" + multi));
  EXPECT_NE(v6.readResponse().bytes.find(multi), std::string::npos);
  ASSERT_TRUE(v6.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  v6.readResponse();
  std::string want = "listen 8081\ninput: hello\ninput: " + multi + "\n";
  EXPECT_EQ(serv.readStdout(want.size()), want);
  // The GET logged nothing.
  EXPECT_EQ(serv.readStdout(want.size() + 1, 200ms), want);
  EXPECT_EQ(serv.readStderr(1, 50ms), "");
}

TEST(Binary, PortTakenIsReportedAsFailure) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // Earlier tests leave the port's connections in TIME_WAIT; this listener
  // must take the port anyway (a second listener would still be refused).
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(8081);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 16), 0);
  ServProcess serv;
  EXPECT_EQ(serv.waitExit(), 1);
  EXPECT_EQ(serv.readStdout(100, 200ms), "listen 8081\n");
  std::string err = serv.readStderr(1000, 200ms);
  // One line: local date and time, then the failure.
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.find('\n'), err.size() - 1);
  EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
  ::close(fd);
}

TEST(Binary, RestartsAtOnceAfterServingConnections) {
  {
    ServProcess first;
    first.waitReady();
    for (int i = 0; i < 5; ++i) {
      RawClient c("127.0.0.1", 8081);
      c.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      c.readResponse();
      c.waitClosed();
    }
    first.signal(SIGINT);
    EXPECT_EQ(first.waitExit(), 2);
  }
  ServProcess second;
  second.waitReady();
  EXPECT_EQ(second.waitExit(200ms), -1);  // still running: it bound the port again
}

TEST(Binary, InterruptEndsWithStatusTwoEvenMidRequest) {
  ServProcess serv;
  serv.waitReady();
  RawClient client("127.0.0.1", 8081);
  // A request whose body has not all arrived keeps its handler waiting.
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"));
  std::this_thread::sleep_for(50ms);
  serv.signal(SIGINT);
  EXPECT_EQ(serv.waitExit(), 2);
  EXPECT_EQ(serv.readStdout(100, 100ms), "listen 8081\n");
  EXPECT_EQ(serv.readStderr(1, 50ms), "");
}

}  // namespace
