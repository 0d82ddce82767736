// End-to-end tests of the order of log lines and responses with standard
// output on each kind of descriptor a user gives serv: a regular file, a
// pipe, a pseudo-terminal in raw mode and a unix stream socket. A POST's line
// "input: <body>\n" is whole on standard output before the first byte of its
// response leaves; lines of concurrent connections never mix.
//
// The test reads every response itself, and each time bytes arrive it takes
// what standard output holds at that moment, without waiting: a line still
// missing then was written after its response went out.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/bodies.hpp"
#include "support/descriptors.hpp"
#include "support/messages.hpp"
#include "support/raw_client.hpp"
#include "support/serv_process.hpp"
#include "support/socket_table.hpp"
#include "support/stdout_sink.hpp"

using namespace std::chrono_literals;
using test_support::kDateWidth;
using test_support::maskDate;
using test_support::post;
using test_support::RawClient;
using test_support::ServProcess;
using test_support::StdoutKind;
using test_support::StdoutSink;

namespace {

const std::string kStartUp = "listen 8081\n";

// A body that names its connection and its place in that connection's
// sequence, then letters that depend on both, with a line feed every 53
// bytes and a NUL every 600 (past the 512 bytes the content type is taken
// from). `binary` puts a NUL right after the name. Empty when size is 0.
std::string body(int connection, int seq, std::size_t size, bool binary = false) {
  if (size == 0) return "";
  std::string label = "c" + std::to_string(connection) + "-s" + std::to_string(seq) + "-";
  if (binary) label.push_back('\0');
  std::string b = test_support::numberedBody(label, connection, seq, size);
  for (std::size_t i = label.size(); i < b.size(); ++i) {
    if (i % 53 == 52)
      b[i] = '\n';
    else if (i % 600 == 599)
      b[i] = '\0';
  }
  return b;
}

// The body sent in chunks of 1000 bytes.
std::string chunkedPost(const std::string& b) { return test_support::chunkedPost(test_support::inChunks(b, 1000)); }

// The echo of `b`, Date masked. The bodies here have no binary control byte
// but NUL, so a NUL in the first 512 bytes makes them octet-stream.
std::string echo(const std::string& b) {
  const bool binary = b.substr(0, 512).find('\0') != std::string::npos;
  return test_support::echoed(b, false, binary ? test_support::kOctetStream : test_support::kTextPlain);
}

struct Request {
  std::string body;
  bool chunked = false;  // the request's body in chunks; the echo is the same
};

// One connection: its requests, all written at once by a thread of their
// own (so no write waits on the test reading responses), and what came back.
struct Connection {
  Connection(int index, std::vector<Request> requests) : index(index), requests(std::move(requests)) {
    for (const Request& r : this->requests) {
      wire += r.chunked ? chunkedPost(r.body) : post(r.body);
      starts.push_back(expectedBytes);
      expectedBytes += echo(r.body).size() - 4 + kDateWidth;
    }
  }

  void startSending() {
    sender = std::thread([this] { sent = client.send(wire); });
  }
  void finishSending() {
    if (sender.joinable()) sender.join();
  }
  ~Connection() { finishSending(); }

  int index;
  std::vector<Request> requests;
  RawClient client{"127.0.0.1", 8081};
  std::string wire;
  std::vector<std::size_t> starts;  // where each response begins in what comes back
  std::size_t expectedBytes = 0;
  std::string received;
  bool closed = false;
  bool sent = false;
  std::thread sender;
};

// Follows standard output as it grows: the start-up line, then whole lines,
// each one the next line of some connection. Lines of one connection come in
// the order of its requests; lines of different connections in any order.
class LineTracker {
 public:
  explicit LineTracker(const std::vector<Connection*>& conns) : next_(conns.size(), 0) {
    for (const Connection* c : conns) {
      lines_.emplace_back();
      for (const Request& r : c->requests) lines_.back().push_back("input: " + r.body + "\n");
    }
  }

  // Consumes the whole lines `out` holds past what was consumed before; false
  // (with `error` set) when what follows is not the start of any expected line.
  bool follow(const std::string& out, std::string& error) {
    if (pos_ == 0) {
      if (out.compare(0, kStartUp.size(), kStartUp, 0, std::min(out.size(), kStartUp.size())) != 0) {
        error = "standard output does not start with the start-up line: " + out.substr(0, 40);
        return false;
      }
      if (out.size() < kStartUp.size()) return true;
      pos_ = kStartUp.size();
    }
    while (pos_ < out.size()) {
      bool whole = false, partial = false;
      for (std::size_t c = 0; c < lines_.size() && !whole; ++c) {
        if (next_[c] == lines_[c].size()) continue;
        const std::string& line = lines_[c][next_[c]];
        const std::size_t have = std::min(line.size(), out.size() - pos_);
        if (out.compare(pos_, have, line, 0, have) != 0) continue;
        if (have < line.size()) {
          partial = true;
          continue;
        }
        whole = true;
        pos_ += line.size();
        ++next_[c];
      }
      if (whole) continue;
      if (partial) return true;  // a line still being written
      error = "at byte " + std::to_string(pos_) + " of standard output, no connection's next line: " +
              out.substr(pos_, 40);
      return false;
    }
    return true;
  }

  std::size_t logged(std::size_t connection) const { return next_[connection]; }
  std::size_t consumed() const { return pos_; }

 private:
  std::vector<std::vector<std::string>> lines_;
  std::vector<std::size_t> next_;
  std::size_t pos_ = 0;
};

// Reads every connection's responses as they come. Whenever bytes arrive,
// each response they start must find its line already on standard output.
void receiveChecking(std::vector<Connection*> conns, StdoutSink& sink, LineTracker& tracker) {
  std::vector<std::size_t> checked(conns.size(), 0);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (!conns[i]->closed && conns[i]->received.size() < conns[i]->expectedBytes) {
        fds.push_back({conns[i]->client.fd(), POLLIN, 0});
        which.push_back(i);
      }
    }
    if (fds.empty()) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ASSERT_GT(left.count(), 0) << "responses still missing at the deadline";
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Connection& c = *conns[which[k]];
      char buf[65536];
      for (;;) {
        const ssize_t n = ::recv(c.client.fd(), buf, sizeof buf, 0);
        if (n > 0) {
          c.received.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) c.closed = true;
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      std::size_t started = 0;
      while (started < c.starts.size() && c.starts[started] < c.received.size()) ++started;
      if (started == checked[which[k]]) continue;
      std::string error;
      ASSERT_TRUE(tracker.follow(sink.now(), error)) << error;
      EXPECT_GE(tracker.logged(which[k]), started)
          << "connection " << c.index << ": response #" << started - 1 << " (a body of "
          << c.requests[started - 1].body.size() << " bytes) arrived before its log line";
      checked[which[k]] = started;
    }
  }
}

// Every response exactly the echo of its request, in order.
void expectEchoes(const Connection& c) {
  ASSERT_EQ(c.received.size(), c.expectedBytes) << "connection " << c.index;
  for (std::size_t i = 0; i < c.requests.size(); ++i) {
    const std::size_t end = i + 1 < c.starts.size() ? c.starts[i + 1] : c.received.size();
    EXPECT_EQ(maskDate(c.received.substr(c.starts[i], end - c.starts[i])), echo(c.requests[i].body))
        << "connection " << c.index << " #" << i;
  }
}

// Standard output is the start-up line and every expected line, nothing else.
void expectAllLogged(const std::string& out, LineTracker& tracker, const std::vector<Connection*>& conns) {
  std::string error;
  ASSERT_TRUE(tracker.follow(out, error)) << error;
  EXPECT_EQ(tracker.consumed(), out.size()) << "a line cut short at the end of standard output";
  for (std::size_t i = 0; i < conns.size(); ++i)
    EXPECT_EQ(tracker.logged(i), conns[i]->requests.size()) << "connection " << conns[i]->index;
}

std::size_t totalLogBytes(const std::vector<Connection*>& conns) {
  std::size_t n = kStartUp.size();
  for (const Connection* c : conns)
    for (const Request& r : c->requests) n += r.body.size() + 8;
  return n;
}

// A server with its standard output on the sink; the sink keeps no copy of
// the server's end, so the server's exit ends the stream.
struct Served {
  explicit Served(StdoutKind kind, bool drained = true) : sink(kind, drained), serv(sink.serverEnd()) {
    sink.closeServerEnd();
  }
  StdoutSink sink;
  ServProcess serv;
};

std::string nameOf(const testing::TestParamInfo<StdoutKind>& info) { return test_support::kindName(info.param); }

}  // namespace

namespace test_support {
// Test names and failure messages say "pipe", not four bytes in hex.
void PrintTo(StdoutKind kind, std::ostream* os) { *os << kindName(kind); }
}  // namespace test_support

namespace {

class StdoutOrder : public testing::TestWithParam<StdoutKind> {};

// Sends every connection's requests at once and checks, as the bytes
// arrive, that each response finds its line already out; then that every
// echo is exact and standard output holds every line, whole and in order.
void sendAndCheck(Served& s, const std::vector<Connection*>& conns) {
  LineTracker tracker(conns);
  for (Connection* c : conns) c->startSending();
  receiveChecking(conns, s.sink, tracker);
  for (Connection* c : conns) {
    c->finishSending();
    EXPECT_TRUE(c->sent) << "connection " << c->index;
    expectEchoes(*c);
  }
  expectAllLogged(s.sink.waitFor(totalLogBytes(conns)), tracker, conns);
  EXPECT_EQ(s.serv.readStderr(1, 50ms), "");
}

// Alone, pipelined and side by side: small bodies with a declared length,
// an empty one, ones at and past 2048 bytes (answered in chunks), bodies
// sent in chunks, line feeds and NULs inside.
TEST_P(StdoutOrder, EachLineIsOutBeforeItsResponse) {
  Served s(GetParam());
  s.serv.waitReady();
  ASSERT_EQ(s.sink.waitFor(kStartUp.size()), kStartUp);

  Connection pipelined(0, {{body(0, 0, 13)},
                           {""},
                           {body(0, 2, 3000)},
                           {body(0, 3, 40, true)},
                           {body(0, 4, 700), true},
                           {body(0, 5, 2048)},
                           {body(0, 6, 2049)},
                           {body(0, 7, 5000), true},
                           {body(0, 8, 10240)}});
  Connection small(1, {{body(1, 0, 20)}});
  Connection large(2, {{body(2, 0, 9000)}});
  std::vector<Connection*> conns{&pipelined, &small, &large};
  sendAndCheck(s, conns);
}

// Eight connections at once, each pipelining ten POSTs of 0 to 10 KiB: every
// line whole, each connection's lines in its order, every echo exact.
TEST_P(StdoutOrder, LinesStayWholeUnderConcurrentRequests) {
  Served s(GetParam());
  s.serv.waitReady();
  ASSERT_EQ(s.sink.waitFor(kStartUp.size()), kStartUp);

  struct Shape {
    std::size_t size;
    bool binary;
    bool chunked;
  };
  // An empty body names no connection: only connection 0 sends one, so
  // every line says whose it is.
  const Shape shapes[] = {{13, false, false},  {2048, false, false}, {2049, false, false}, {700, true, false},
                          {10240, false, false}, {64, false, true},   {5000, false, true},  {1, false, false},
                          {4097, true, false},   {300, false, false}};
  constexpr int kConnections = 8;
  std::vector<std::unique_ptr<Connection>> owned;
  std::vector<Connection*> conns;
  for (int c = 0; c < kConnections; ++c) {
    std::vector<Request> requests;
    for (int i = 0; i < 10; ++i) {
      const Shape& shape = shapes[(i + c) % std::size(shapes)];
      const std::size_t size = c == 0 && i == 7 ? 0 : shape.size;
      requests.push_back({body(c, i, size, shape.binary), shape.chunked});
    }
    owned.push_back(std::make_unique<Connection>(c, std::move(requests)));
    conns.push_back(owned.back().get());
  }
  sendAndCheck(s, conns);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StdoutOrder,
                         testing::Values(StdoutKind::File, StdoutKind::Pipe, StdoutKind::Pty, StdoutKind::Socket),
                         nameOf);

// Standard output that waits for its reader. The test reads the first byte
// of a line far larger than any kernel buffer and then nothing more, so that
// line cannot be finished; no POST on any connection may be answered while
// it is not, its own included, since each line comes whole and before its
// response. A server that answered first would have its responses out while
// the test waits here. Then the test drains, and each response in turn finds
// its line already out.
class StdoutHeldBack : public testing::TestWithParam<StdoutKind> {};

TEST_P(StdoutHeldBack, UnfinishedLineHoldsBackEveryResponse) {
  Served s(GetParam(), /*drained=*/false);
  s.serv.waitReady();
  ASSERT_EQ(s.sink.waitFor(kStartUp.size()), kStartUp);

  // 4 MiB: beyond a pipe even at its largest size, a socket's send buffer
  // and a pty's buffers. Its response is read as it comes (so sending it
  // never holds the server up) until its line starts: none of it may have
  // come by then, since the line cannot have been finished.
  Connection huge(0, {{body(0, 0, 4 << 20)}});
  huge.startSending();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (s.sink.waitFor(kStartUp.size() + 1, 20ms).size() <= kStartUp.size() &&
         std::chrono::steady_clock::now() < deadline) {
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(huge.client.fd(), buf, sizeof buf, 0)) > 0) huge.received.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(s.sink.waitFor(kStartUp.size() + 1, 0ms).size(), kStartUp.size() + 1)
      << "the large POST was never logged; " << huge.received.size() << " bytes of its response came";
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(huge.client.fd(), buf, sizeof buf, 0)) > 0) huge.received.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(huge.received.size(), 0u) << "the large POST's response began before its line was out: "
                                      << huge.received.substr(0, 40);

  // Small and pipelined POSTs on other connections queue behind that line.
  Connection pipelined(1, {{body(1, 0, 13)}, {""}, {body(1, 2, 3000)}, {body(1, 3, 500), true}});
  Connection small(2, {{body(2, 0, 30, true)}});
  pipelined.startSending();
  small.startSending();
  pipelined.finishSending();
  small.finishSending();
  ASSERT_TRUE(pipelined.sent && small.sent);
  std::vector<Connection*> conns{&huge, &pipelined, &small};
  // Bounded wait for something that must not happen: a server that answers
  // before logging has its answers on the way by now.
  pollfd fds[] = {{pipelined.client.fd(), POLLIN, 0}, {small.client.fd(), POLLIN, 0}};
  EXPECT_EQ(::poll(fds, std::size(fds), 300), 0) << "a response came while standard output held an unfinished line";

  s.sink.drain();
  LineTracker tracker(conns);
  receiveChecking(conns, s.sink, tracker);
  huge.finishSending();
  for (Connection* c : conns) {
    EXPECT_TRUE(c->sent) << "connection " << c->index;
    expectEchoes(*c);
  }
  expectAllLogged(s.sink.waitFor(totalLogBytes(conns)), tracker, conns);
  EXPECT_EQ(s.serv.readStderr(1, 50ms), "");
}

// Clients that give up while their responses wait behind a stalled standard
// output cost serv no descriptor once they have gone: each connection is
// closed as its client leaves, and each line still comes out, whole and once,
// when the reader comes back. A reader that never came back would otherwise
// walk serv up to its descriptor limit.
TEST_P(StdoutHeldBack, ClientsThatLeaveWhileTheirLinesWaitCostNoDescriptor) {
  Served s(GetParam(), /*drained=*/false);
  s.serv.waitReady();
  ASSERT_EQ(s.sink.waitFor(kStartUp.size()), kStartUp);
  // A line larger than the stream takes, of which the reader takes nothing
  // more: what is logged after it waits in serv's queue.
  Connection huge(0, {{body(0, 0, 4 << 20)}});
  huge.startSending();
  huge.finishSending();
  ASSERT_TRUE(huge.sent);
  ASSERT_EQ(s.sink.waitFor(kStartUp.size() + 1).size(), kStartUp.size() + 1) << "the large POST was never logged";
  const std::size_t baseline = test_support::openDescriptors(s.serv.pid());

  constexpr int kClients = 20;
  std::string lines;
  for (int c = 1; c <= kClients; ++c) {
    const std::string b = body(c, 0, 100);
    lines += "input: " + b + "\n";
    RawClient client("127.0.0.1", 8081);
    ASSERT_TRUE(client.send(post(b)));
    ASSERT_TRUE(test_support::awaitServerRead(client, 30s)) << "client " << c;
    EXPECT_EQ(client.readFor(50ms).bytes, "") << "a response came while its line waited";
  }
  // Every client has gone (closed its socket); so have serv's ends.
  const std::size_t held = test_support::awaitDescriptors(baseline, 30s, s.serv.pid());
  EXPECT_EQ(held, baseline) << "descriptors serv still holds for clients that left";

  s.sink.drain();
  huge.client.shutdownWrite();
  const std::string hugeLine = "input: " + body(0, 0, 4 << 20) + "\n";
  const std::string out = s.sink.waitFor(kStartUp.size() + hugeLine.size() + lines.size());
  ASSERT_EQ(out.size(), kStartUp.size() + hugeLine.size() + lines.size());
  EXPECT_TRUE(out.compare(kStartUp.size(), hugeLine.size(), hugeLine) == 0) << "the large line is not whole";
  EXPECT_EQ(out.substr(kStartUp.size() + hugeLine.size()), lines);
  EXPECT_EQ(s.serv.readStderr(1, 50ms), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, StdoutHeldBack,
                         testing::Values(StdoutKind::Pipe, StdoutKind::Pty, StdoutKind::Socket), nameOf);

// The write system calls a process has made so far, every thread counted
// (sends on sockets are not among them; writes to a pipe are).
long writeCalls(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long value = -1;
  while (io >> key >> value)
    if (key == "syscw:") return value;
  return -1;
}

// POSTs that arrive together are served in one batch of their loop, and the
// lines of that batch leave in one write, before any of its responses. The
// test stops serv while the requests arrive, so that each loop finds all of
// its connections ready at once, and counts serv's write system calls: at
// most one per loop, where a write per line would make one per request.
TEST(StdoutBatch, LinesOfRequestsThatArriveTogetherLeaveInOneWritePerLoop) {
#ifdef SERV_SANITIZED
  GTEST_SKIP() << "the sanitizers' own checks write to pipes of their own, which the count would take for lines";
#endif
  cpu_set_t cpus;
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const int loops = CPU_COUNT(&cpus);  // serv runs a loop per CPU it may use
  const int connections = 4 * loops;
  Served s(StdoutKind::Pipe);
  s.serv.waitReady();
  ASSERT_EQ(s.sink.waitFor(kStartUp.size()), kStartUp);
  ASSERT_GE(writeCalls(s.serv.pid()), 0) << "no write count in /proc/<pid>/io";

  // A GET on each first: every connection is accepted and waits on its
  // loop, and a GET logs nothing.
  std::vector<RawClient> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back("127.0.0.1", 8081);
    ASSERT_TRUE(clients.back().send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_EQ(clients.back().readResponse().bytes.substr(0, 15), "HTTP/1.1 200 OK");
  }
  const long before = writeCalls(s.serv.pid());
  s.serv.signal(SIGSTOP);
  // Stopped once every thread is: a loop must not take a request early.
  int status = 0;
  ASSERT_EQ(::waitpid(s.serv.pid(), &status, WUNTRACED), s.serv.pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  for (int c = 0; c < connections; ++c) ASSERT_TRUE(clients[c].send(post(body(c, 0, 13))));
  s.serv.signal(SIGCONT);

  std::string lines;
  for (int c = 0; c < connections; ++c) {
    const std::string b = body(c, 0, 13);
    EXPECT_EQ(maskDate(clients[c].readResponse().bytes), echo(b)) << "connection " << c;
    lines += "input: " + b + "\n";
  }
  const long writes = writeCalls(s.serv.pid()) - before;
  EXPECT_GE(writes, 1);
  EXPECT_LE(writes, loops) << connections << " lines in " << writes << " writes";
  // Every line whole, in any order between connections.
  std::string out = s.sink.waitFor(kStartUp.size() + lines.size()).substr(kStartUp.size());
  EXPECT_EQ(out.size(), lines.size());
  for (int c = 0; c < connections; ++c)
    EXPECT_NE(out.find("input: " + body(c, 0, 13) + "\n"), std::string::npos) << "connection " << c;
  EXPECT_EQ(s.serv.readStderr(1, 50ms), "");
}

}  // namespace
