// Ten thousand idle keep-alive connections against a server in a process of
// its own, while other clients keep being answered exactly; then every idle
// connection is still answered when it finally sends a request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.hpp"
#include "support/messages.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

using namespace std::chrono_literals;
using test_support::echoed;
using test_support::kEmpty200;
using test_support::kGet;
using test_support::maskDate;
using test_support::post;
using test_support::RawClient;

namespace {

constexpr int kIdle = 10000;
// Source addresses 127.0.0.1 to 127.0.0.16 spread the client ports, so that
// local ports left in TIME_WAIT by other tests cannot run short.
constexpr int kSourceAddresses = 16;
constexpr int kIoTimeoutSeconds = 5;

void raiseOpenFileLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The server process: the echo service on an ephemeral port, which it writes
// to `portOut`; it ends when `stopIn` reaches end of stream (the test closed
// it or ended).
[[noreturn]] void runServer(int portOut, int stopIn) {
  raiseOpenFileLimit();
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 1);  // the log lines of ten thousand POSTs
  test_support::TestServer server;
  std::uint16_t port = server.port();
  if (::write(portOut, &port, sizeof port) != sizeof port) std::_Exit(1);
  char ignored;
  while (::read(stopIn, &ignored, 1) > 0) {
  }
  std::_Exit(0);
}

class ServerProcess {
 public:
  ServerProcess() {
    int portPipe[2], stopPipe[2];
    if (::pipe2(portPipe, O_CLOEXEC) != 0 || ::pipe2(stopPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(portPipe[0]);
      ::close(stopPipe[1]);
      runServer(portPipe[1], stopPipe[0]);
    }
    ::close(portPipe[1]);
    ::close(stopPipe[0]);
    stop_ = stopPipe[1];
    pollfd p{portPipe[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1 && ::read(portPipe[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(portPipe[0]);
  }
  ~ServerProcess() {
    ::close(stop_);
    ::waitpid(pid_, nullptr, 0);
  }

  std::uint16_t port() const { return port_; }

  std::size_t openDescriptors() const { return test_support::openDescriptors(pid_); }

  /// A line of /proc/<pid>/status, such as "VmRSS:".
  std::string status(const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key, 0) == 0) return line;
    return key + " ?";
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  std::uint16_t port_ = 0;
};

// A blocking connection from 127.0.0.(1 + index % 16) whose sends and
// receives each give up after kIoTimeoutSeconds; -1 on failure.
int connectFrom(int index, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  timeval timeout{kIoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(index % kSourceAddresses));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one response with a declared length (every response here has one).
std::string readResponse(int fd) {
  std::string in;
  char buf[4096];
  for (;;) {
    if (std::size_t end = in.find("\r\n\r\n"); end != std::string::npos) {
      std::size_t cl = in.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) return in;
      std::size_t length = std::stoul(in.substr(cl + 16));
      if (in.size() >= end + 4 + length) return in;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return in;  // closed, failed or timed out: the caller sees a short response
    in.append(buf, static_cast<std::size_t>(n));
  }
}

// Other clients: exact echoes and GETs on kept-alive connections, 50 to a
// connection, until `stopAt` requests have been answered (0: no stop yet).
struct ActiveClients {
  std::atomic<std::size_t> answered{0};
  std::atomic<std::size_t> wrong{0};
  std::atomic<std::size_t> stopAt{0};
  std::string firstWrong;

  bool done() const { return stopAt != 0 && answered >= stopAt; }

  void run(std::uint16_t port) {
    std::mt19937 rng(5);
    try {
      while (!done() && wrong == 0) {
        RawClient client("127.0.0.1", port);
        for (int i = 0; i < 50 && !done(); ++i) {
          // Up to 2048 bytes: echoes that go out with a declared length.
          std::string body(rng() % 2049, '\0');
          for (char& c : body) c = static_cast<char>('a' + rng() % 26);
          bool get = body.empty() || rng() % 4 == 0;
          std::string request = get ? kGet : post(body);
          client.send(request);
          std::string got = maskDate(client.readResponse(5s).bytes);
          if (got != (get ? kEmpty200 : echoed(body))) {
            firstWrong = got.substr(0, 300);
            ++wrong;
            return;
          }
          ++answered;
        }
      }
    } catch (const std::exception& e) {
      firstWrong = e.what();
      ++wrong;
    }
  }
};

TEST(Load, TenThousandIdleConnectionsStayServed) {
  raiseOpenFileLimit();
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_GT(limit.rlim_cur, static_cast<rlim_t>(kIdle + 100)) << "too few descriptors for this test";

  ServerProcess server;
  ASSERT_NE(server.port(), 0) << "the server process did not start";
  const std::size_t serverBaseline = server.openDescriptors();
  const auto start = std::chrono::steady_clock::now();

  ActiveClients active;
  std::thread activeThread([&] { active.run(server.port()); });

  // Each idle connection is opened with one GET answered, then left alone.
  std::vector<int> idle;
  idle.reserve(kIdle);
  std::string firstBad;
  for (int i = 0; i < kIdle; ++i) {
    int fd = connectFrom(i, server.port());
    if (fd < 0) {
      firstBad = "connection " + std::to_string(i) + " failed: " + std::strerror(errno);
      break;
    }
    idle.push_back(fd);
    std::string got;
    if (sendAll(fd, kGet)) got = maskDate(readResponse(fd));
    if (got != kEmpty200) {
      firstBad = "first GET on connection " + std::to_string(i) + ": " + got;
      break;
    }
  }
  const std::size_t answeredWhileOpening = active.answered;
  const std::size_t serverHolding = server.openDescriptors();
  const std::string rss = server.status("VmRSS:");
  const auto opened = std::chrono::steady_clock::now();

  // Held open and idle while the other clients go on.
  active.stopAt = active.answered + 200;
  activeThread.join();
  ASSERT_EQ(firstBad, "");
  ASSERT_EQ(idle.size(), static_cast<std::size_t>(kIdle));

  // Each idle connection is answered when it finally speaks: all send, then
  // all read, each its own body back.
  std::size_t answeredIdle = 0;
  for (int i = 0; i < kIdle; ++i) {
    std::string body = "idle-" + std::to_string(i);
    if (!sendAll(idle[i], post(body))) {
      firstBad = "send on idle connection " + std::to_string(i) + " failed";
      break;
    }
  }
  for (int i = 0; i < kIdle && firstBad.empty(); ++i) {
    std::string got = maskDate(readResponse(idle[i]));
    if (got != echoed("idle-" + std::to_string(i))) {
      firstBad = "idle connection " + std::to_string(i) + " answered: " + got.substr(0, 200);
      break;
    }
    ++answeredIdle;
  }
  for (int fd : idle) ::close(fd);
  const auto done = std::chrono::steady_clock::now();

  EXPECT_EQ(firstBad, "");
  EXPECT_EQ(answeredIdle, static_cast<std::size_t>(kIdle));
  EXPECT_EQ(active.wrong, 0u) << active.firstWrong;
  EXPECT_GT(answeredWhileOpening, 0u);
  // The server held every idle connection open at once.
  EXPECT_GE(serverHolding, serverBaseline + kIdle);
  auto ms = [](auto d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  std::printf("idle connections held: %d; server descriptors %zu before, %zu holding them; server %s\n"
              "other clients answered: %zu while the idle ones opened, %zu in all; opening took %ld ms, "
              "answering every idle one %ld ms\n",
              kIdle, serverBaseline, serverHolding, rss.c_str(), answeredWhileOpening, active.answered.load(),
              ms(opened - start), ms(done - opened));
}

}  // namespace
