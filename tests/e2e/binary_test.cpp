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
#include <vector>

#include "support/descriptors.hpp"
#include "support/messages.hpp"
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

// Standard output on a file is written from the event loop, and the lines
// of pipelined requests may leave together; still every line is out, whole
// and in order, before its response arrives. The last request is cut short,
// so the server is still busy with it (waiting for its body) when the
// responses before it arrive.
TEST(Binary, LinesToAFileAreOutBeforeTheirResponses) {
  char path[] = "/tmp/serv-stdout-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  {
    ServProcess serv(file);
    serv.waitReady();
    RawClient client("127.0.0.1", 8081);
    constexpr int kRequests = 17;
    std::string requests;
    std::vector<std::string> lines{"listen 8081\n"};
    for (int i = 0; i < kRequests; ++i) {
      const std::string body = "pipelined " + std::to_string(i);
      requests += test_support::post(body);
      lines.push_back("input: " + body + "\n");
    }
    std::string all;
    for (const std::string& line : lines) all += line;
    ASSERT_TRUE(client.send(requests.substr(0, requests.size() - 3)));
    std::string logged = lines[0];
    for (int i = 1; i <= kRequests; ++i) {
      if (i == kRequests) {
        ASSERT_TRUE(client.send(requests.substr(requests.size() - 3)));
      }
      const std::string response = client.readResponse().bytes;
      ASSERT_NE(response.find("\r\n\r\npipelined " + std::to_string(i - 1)), std::string::npos) << response;
      logged += lines[i];
      const std::string text = test_support::fileContents(file);
      // Every line up to this response's is there; nothing is cut or mixed.
      EXPECT_EQ(text.substr(0, logged.size()), logged) << "response " << i;
      EXPECT_EQ(all.substr(0, text.size()), text);
    }
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(maskDate(client.readResponse().bytes), "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n");
  }
  ::close(file);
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

// The interrupt comes while a request is under way: a GET and, behind it, a
// POST whose body has not all arrived, sent together. The GET's response
// waits until the server has nothing more on hand to answer, so once it is in,
// the server has taken the POST's head and waits for the rest of its body.
TEST(Binary, InterruptEndsWithStatusTwoEvenMidRequest) {
  ServProcess serv;
  serv.waitReady();
  RawClient client("127.0.0.1", 8081);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"
                          "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"));
  ASSERT_EQ(maskDate(client.readResponse().bytes), "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n");
  serv.signal(SIGINT);
  EXPECT_EQ(serv.waitExit(), 2);
  EXPECT_EQ(serv.readStdout(100, 100ms), "listen 8081\n");
  EXPECT_EQ(serv.readStderr(1, 50ms), "");
}

}  // namespace
