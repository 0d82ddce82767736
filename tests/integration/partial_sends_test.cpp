// Responses that leave a part at a time, against an in-process server; every
// byte of every response is checked, one request at a time and pipelined.
// Two ways a send is cut short: the system's own, with the server's side of
// the connection given a small send buffer and the client reading a little
// at a time; and sends cut where the test says, at lengths that move the cut
// through every offset of a response's header, a chunk's size line, a body,
// the end of the chunked framing and the run of pipelined responses queued
// together (the system's own cuts fall only every few tens of kilobytes).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http_service/shell/service.hpp"
#include "support/bodies.hpp"
#include "support/messages.hpp"
#include "support/same_bytes.hpp"
#include "support/socket_table.hpp"
#include "support/test_server.hpp"

namespace {

// The descriptor whose sends are cut, -1 for none, and how many were.
std::atomic<int> cutDescriptor{-1};
std::atomic<std::uint64_t> sendsOnIt{0};
std::atomic<std::uint64_t> sendsCut{0};

// The most the n-th send may take when its first piece holds `first` bytes
// and starts `offset` bytes into its piece. The first bytes of a piece (a
// header, most often), and all of a short piece (a chunk's size line, the
// end of the chunks, a response with a short body, or what is left of a
// longer piece) go mostly a byte at a time, so that a cut falls on every
// offset of them, and now and then 2 to 12 bytes, so that others fall just
// past the end of a piece, inside the next. Of the rest of a long piece (a
// body, or a run of responses queued together), now and then a part of any
// length, otherwise all but its last few hundred bytes, a number that moves
// from one send to the next: the short steps then walk across its end.
std::size_t cutLength(std::size_t first, std::size_t offset, std::uint64_t n) {
  if (first <= 600 || offset < 160) return n % 4 == 3 ? 2 + n % 11 : 1;
  if (n % 3 == 0) return 1 + (n * 7919) % (first - 1);
  return first - 1 - (n * 37) % 509;
}

// Where the last cut fell, inside a piece, and how far into the piece that
// was: a send whose first piece starts there goes on with that piece.
const char* lastCutAt = nullptr;
std::size_t lastCutOffset = 0;

}  // namespace

// The shell sends with sendmsg: this one stands in for the system's in this
// program. On the descriptor a test names, each call takes at most the next
// cut length, and then the socket reports room again, as a socket that took
// part of a send and drained at once would: the shell's loop watches it
// edge-triggered and resumes the send only on a new event. Polling it marks
// a socket that truly has no room as waiting for some (the system then
// reports room when it comes); changing its unsent-bytes mark, to the value
// it has, makes a socket that has room report it.
extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  using Real = ssize_t (*)(int, const msghdr*, int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "sendmsg"));
  if (fd < 0 || fd != cutDescriptor.load(std::memory_order_acquire)) return real(fd, msg, flags);
  if (msg->msg_iovlen == 0) return real(fd, msg, flags);
  const char* start = static_cast<const char*>(msg->msg_iov[0].iov_base);
  const std::size_t offset = start == lastCutAt ? lastCutOffset : 0;
  std::size_t limit = cutLength(msg->msg_iov[0].iov_len, offset, sendsOnIt.fetch_add(1));
  std::size_t total = 0;
  for (std::size_t i = 0; i < msg->msg_iovlen; ++i) total += msg->msg_iov[i].iov_len;
  if (total <= limit || msg->msg_iovlen > 64) return real(fd, msg, flags);
  iovec cut[64];
  msghdr shortened = *msg;
  shortened.msg_iov = cut;
  shortened.msg_iovlen = 0;
  for (std::size_t i = 0; i < msg->msg_iovlen && limit > 0; ++i) {
    cut[i] = msg->msg_iov[i];
    cut[i].iov_len = std::min(cut[i].iov_len, limit);
    limit -= cut[i].iov_len;
    shortened.msg_iovlen = i + 1;
  }
  const ssize_t sent = real(fd, &shortened, flags);
  if (sent > 0) {
    sendsCut.fetch_add(1);
    std::size_t left = static_cast<std::size_t>(sent);
    lastCutAt = nullptr;
    for (std::size_t i = 0; i < msg->msg_iovlen; ++i) {
      if (left < msg->msg_iov[i].iov_len) {
        lastCutAt = static_cast<const char*>(msg->msg_iov[i].iov_base) + left;
        lastCutOffset = (i == 0 ? offset : 0) + left;
        break;
      }
      left -= msg->msg_iov[i].iov_len;
    }
    const int saved = errno;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 0);
    int mark = 0;
    socklen_t size = sizeof mark;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &mark, &size) == 0)
      ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &mark, sizeof mark);
    errno = saved;
  }
  return sent;
}

namespace {

using namespace std::chrono_literals;
using test_support::echoed;
using test_support::kDateWidth;
using test_support::maskDate;
using test_support::RawClient;
using test_support::sameBytes;
using test_support::TestServer;

// Bodies on both sides of every edge the framing and the output have: an
// empty body, a declared length up to 2048 bytes and one chunk beyond, the
// output buffer's 4096 bytes (a larger body leaves from where it lies), and
// bodies many sends long.
const std::size_t kSizes[] = {0, 1, 100, 2047, 2048, 2049, 3000, 4095, 4096, 4097, 5000, 8191, 8192, 8193, 20000, 65543, 300000};

// Reads `size` bytes in reads of 1 to `most` bytes, drawn from `rng`; fewer
// when the stream ends, fails or stays silent for 10 s first.
std::string readSlowly(int fd, std::size_t size, std::mt19937& rng, std::size_t most) {
  std::string got;
  char buf[4096];
  while (got.size() < size) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const std::size_t want = std::min({size - got.size(), sizeof buf, 1 + rng() % most});
    const ssize_t n = ::recv(fd, buf, want, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Reads the responses `expected` (Date masked) one after the other, each
// exactly as long as it is on the wire, and compares them.
void expectResponses(RawClient& client, const std::vector<std::string>& expected, std::mt19937& rng) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string got = readSlowly(client.fd(), expected[i].size() - 4 + kDateWidth, rng, i % 2 ? 1400 : 64);
    ASSERT_TRUE(sameBytes(maskDate(got), expected[i])) << "response " << i << " of " << expected.size();
  }
}

// Every size one request at a time, then three times over pipelined (sent
// by a thread of their own, so that neither side waits for the other):
// responses queued together leave together, and each is cut anywhere.
// `prepare` is given each new connection once it has been served.
template <typename Prepare>
void echoEverySize(const TestServer& server, unsigned& seed, Prepare prepare) {
  std::mt19937 rng(seed);
  RawClient client = server.connect();
  ASSERT_TRUE(client.send(test_support::kGet));
  ASSERT_EQ(maskDate(client.readResponse(10s).bytes), test_support::kEmpty200);
  prepare(client);
  for (std::size_t size : kSizes) {
    SCOPED_TRACE("one at a time, " + std::to_string(size) + " bytes");
    const std::string body = test_support::textOf(size, ++seed);
    ASSERT_TRUE(client.send(test_support::post(body)));
    ASSERT_NO_FATAL_FAILURE(expectResponses(client, {echoed(body)}, rng));
  }
  std::string requests;
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i)
    for (std::size_t size : kSizes) {
      const std::string body = test_support::textOf(size, ++seed);
      requests += test_support::post(body);
      expected.push_back(echoed(body));
    }
  bool sent = false;
  std::thread sender([&] { sent = client.send(requests); });
  SCOPED_TRACE("pipelined");
  expectResponses(client, expected, rng);
  sender.join();
  EXPECT_TRUE(sent);
}

const char* nameOf(http_service::TurnPath path) {
  return path == http_service::TurnPath::Chosen ? "served at once" : "every step after the end of a batch";
}

// The system cuts the sends itself: the server's side of the connection
// holds only a few kilobytes (its send buffer made small once the connection
// has been served), and the client reads a little at a time.
TEST(PartialSends, SlowReaderGetsEveryByte) {
  for (http_service::TurnPath path : {http_service::TurnPath::Chosen, http_service::TurnPath::Waiting}) {
    SCOPED_TRACE(nameOf(path));
    TestServer server(2, path);
    unsigned seed = 100;
    echoEverySize(server, seed, [](RawClient& client) {
      const int serverSide = test_support::serverSocketOf(client);
      ASSERT_GE(serverSide, 0) << "the server's side of the connection was not found";
      const int small = 2048;
      ASSERT_EQ(::setsockopt(serverSide, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    });
  }
}

// Every send on the connection is cut at the test's lengths.
TEST(PartialSends, SendsCutAtEveryOffsetLoseNoByte) {
  for (http_service::TurnPath path : {http_service::TurnPath::Chosen, http_service::TurnPath::Waiting}) {
    SCOPED_TRACE(nameOf(path));
    TestServer server(2, path);
    unsigned seed = 200;
    sendsCut = 0;
    struct StopCutting {
      ~StopCutting() { cutDescriptor = -1; }
    } stopCutting;
    echoEverySize(server, seed, [](RawClient& client) {
      const int serverSide = test_support::serverSocketOf(client);
      ASSERT_GE(serverSide, 0) << "the server's side of the connection was not found";
      cutDescriptor = serverSide;
    });
    // Every response at least once, the long ones many times over.
    EXPECT_GT(sendsCut.load(), 4 * std::size(kSizes) * 10) << "sends cut";
  }
}

}  // namespace
