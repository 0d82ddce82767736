// The output streams, on descriptors the tests make (a file, a pipe, a
// terminal, a stream socket): lines stay whole and in order whatever the
// stream does; a stream that will not take a line queues it without making
// anyone wait but those who await it; the description we share with whoever
// started us keeps its flags; a reader that goes away or a write that fails
// part-way never leaves half a line followed by another; a waiting line
// shares the body it logs until both are done with it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_service/shell/body_memory.hpp"
#include "http_service/shell/loop.hpp"
#include "http_service/shell/response.hpp"
#include "http_service/shell/router.hpp"
#include "http_service/shell/server.hpp"
#include "http_service/shell/service.hpp"
#include "http_service/shell/stdio.hpp"
#include "serv/echo.hpp"
#include "support/bodies.hpp"
#include "support/descriptors.hpp"
#include "support/raw_client.hpp"
#include "support/same_bytes.hpp"

namespace {

// A file-size limit makes the kernel cut a write at the limit and fail the
// next one (EFBIG), as a disk that fills up does with ENOSPC. The limit is
// the process's, so the writing runs in a child.
TEST(OutputStream, LineCutByFailedWriteIsFinishedBeforeTheNext) {
  char path[] = "/tmp/output_test_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    http_service::OutputStream out(fd);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 20;
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) std::_Exit(3);
    out.writeAndWait("input: first\n");                 // 13 bytes: whole
    out.writeAndWait("input: second line\n");           // cut after 7 bytes
    out.writeAndWait("input: lost while the disk is full\n");
    if (::setrlimit(RLIMIT_FSIZE, &saved) != 0) std::_Exit(3);
    out.writeAndWait("input: third\n");
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(test_support::fileContents(fd), "input: first\ninput: second line\ninput: third\n");
  ::close(fd);
}

// Body memory holding `bytes`, as a connection reads a body into it.
void readInto(http_service::BodyMemory& memory, std::string_view bytes) {
  memory.reserveExtra(bytes.size());
  std::memcpy(memory.end(), bytes.data(), bytes.size());
  memory.commit(bytes.size());
}

// A short line and a long one that logs a body held in body memory, both
// naming the round they belong to, of the same sizes in every round.
struct CutRound {
  static constexpr std::size_t kShort = 40, kBody = 6000;
  std::string shortLine;
  std::string body;
  std::string longLine() const { return "input: " + body + "\n"; }
};

CutRound cutRound(bool held, std::size_t cut) {
  CutRound r;
  r.shortLine = std::string(held ? "held" : "queued") + " short line, cut at " + std::to_string(cut) + " ";
  r.shortLine.resize(CutRound::kShort - 1, '.');
  r.shortLine.push_back('\n');
  r.body = std::string(held ? "held" : "queued") + " body, cut at " + std::to_string(cut) + " ";
  while (r.body.size() < CutRound::kBody) r.body.push_back(static_cast<char>('a' + (r.body.size() * 7 + cut) % 26));
  return r;
}

// Where the rounds cut the two lines: every byte near the short line and
// the start and end of the long one, and every 97th byte between.
std::vector<std::size_t> cutOffsets() {
  const std::size_t first = CutRound::kShort, all = first + cutRound(true, 0).longLine().size();
  std::vector<std::size_t> cuts;
  for (std::size_t k = 0; k <= all; ++k)
    if (k <= first + 20 || k + 20 >= all || k % 97 == 0) cuts.push_back(k);
  return cuts;
}

// What a round leaves in the file: `held` writes both lines from the calling
// thread as one write (the held short line, then the long one), which keeps
// the rest of whichever it cut; otherwise the writer thread writes them, and a
// failure loses the long line unless its start is out. A line lost to the full
// disk, then the round's last line, follow.
std::string expectedRound(const CutRound& r, std::size_t cut, bool held) {
  std::string text;
  if (cut > 0) text += r.shortLine;
  if (held ? cut > 0 : cut > r.shortLine.size()) text += r.longLine();
  return text + "round " + std::to_string(cut) + " over\n";
}

// Each round lets the file grow by `cut` bytes only, so that its write is cut
// there and the next fails; then it lets the file grow again. Returns 0 when
// the file holds what the rounds should leave, and otherwise says where it
// differs. In a process of its own, as the limit is the process's (and
// started afresh, as a forked child of a process with threads may not start
// one under ThreadSanitizer).
int cutRounds() {
  char path[] = "/tmp/output_test_XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return 2;
  ::unlink(path);
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  const std::size_t sharedBefore = http_service::BodyMemory::sharedMappings();
  std::string expected;
  {
    http_service::OutputStream out(fd);
    for (bool held : {true, false}) {
      for (std::size_t cut : cutOffsets()) {
        const CutRound r = cutRound(held, cut);
        expected += expectedRound(r, cut, held);
        http_service::BodyMemory body;
        readInto(body, r.body);
        struct stat st;
        if (::fstat(fd, &st) != 0) return 3;
        rlimit small = saved;
        small.rlim_cur = static_cast<rlim_t>(st.st_size) + cut;
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 3;
        const std::string_view shortLine[1] = {r.shortLine};
        const std::string_view longLine[3] = {"input: ", body.view(), "\n"};
        if (held) {
          out.hold(shortLine);
          out.hold(longLine, &body);
          http_service::flushHeldLines();
        } else {
          out.queue(shortLine);
          out.queue(longLine, &body);
        }
        body.release();
        out.drain(std::chrono::seconds(30));
        out.writeAndWait("lost while the disk is full\n");
        if (::setrlimit(RLIMIT_FSIZE, &saved) != 0) return 3;
        out.writeAndWait("round " + std::to_string(cut) + " over\n");
      }
    }
  }
  const testing::AssertionResult same = test_support::sameBytes(test_support::fileContents(fd), expected);
  if (!same) std::fprintf(stderr, "%s\n", same.message());
  // Every line that shared its body is done with it.
  if (http_service::BodyMemory::sharedMappings() != sharedBefore) return 4;
  return same ? 0 : 1;
}

// A write cut at any byte of the lines it carries, then a write that fails:
// the line it cut is finished before any other, the lines after it are lost
// or kept whole, and nothing is torn, whether a calling thread or the
// writer thread made the write.
TEST(OutputStream, WriteCutAtEveryByteThenFailedLeavesWholeLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(cutRounds()), testing::ExitedWithCode(0), "");
}

// The two ends of a stream the tests write to and read from.
enum class Kind { Pipe, Socket, Terminal };

const char* name(Kind kind) {
  switch (kind) {
    case Kind::Pipe: return "pipe";
    case Kind::Socket: return "socket";
    case Kind::Terminal: return "terminal";
  }
  return "?";
}

struct Channel {
  int writeEnd = -1;
  int readEnd = -1;
  void closeReadEnd() {
    if (readEnd >= 0) ::close(readEnd);
    readEnd = -1;
  }
  ~Channel() {
    if (writeEnd >= 0) ::close(writeEnd);
    closeReadEnd();
  }
};

// A blocking channel of `kind`; a terminal passes bytes unchanged.
void open(Kind kind, Channel& c) {
  int fds[2];
  switch (kind) {
    case Kind::Pipe:
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      c.readEnd = fds[0];
      c.writeEnd = fds[1];
      return;
    case Kind::Socket:
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      c.readEnd = fds[0];
      c.writeEnd = fds[1];
      return;
    case Kind::Terminal: {
      c.readEnd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(c.readEnd, 0);
      ASSERT_EQ(::grantpt(c.readEnd), 0);
      ASSERT_EQ(::unlockpt(c.readEnd), 0);
      c.writeEnd = ::open(::ptsname(c.readEnd), O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(c.writeEnd, 0);
      termios raw{};
      ASSERT_EQ(::tcgetattr(c.writeEnd, &raw), 0);
      ::cfmakeraw(&raw);
      ASSERT_EQ(::tcsetattr(c.writeEnd, TCSANOW, &raw), 0);
      return;
    }
  }
}

// Reads `size` bytes, in reads of at most `chunk`. Gives up (returning what
// came) if nothing comes for 30 seconds, so that lost bytes fail the test
// rather than hang it.
std::string readExactly(int fd, std::size_t size, std::size_t chunk = 1 << 16, bool slowly = false) {
  std::string text;
  std::vector<char> buf(chunk);
  while (text.size() < size) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::read(fd, buf.data(), std::min(chunk, size - text.size()));
    if (n <= 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
    if (slowly) std::this_thread::yield();
  }
  return text;
}

void hold(http_service::OutputStream& out, const std::string& line) {
  std::string_view piece = line;
  out.hold(std::span<const std::string_view>(&piece, 1));
}

// A line of `size` bytes that names its writer and its place, so that a
// line mixed with another or cut does not match.
std::string numberedLine(int writer, int seq, std::size_t size) {
  const std::string label = "w" + std::to_string(writer) + " #" + std::to_string(seq) + " ";
  return test_support::numberedBody(label, writer, seq, size - 1) + "\n";
}

// Holds lines of `size` bytes, flushing each, until the stream will not
// take one at once; returns the lines written and the ticket of the first
// that was queued.
http_service::LineTicket fill(http_service::OutputStream& out, std::string& written, std::size_t size) {
  for (int seq = 0; seq < 1 << 20; ++seq) {
    std::string line = numberedLine(0, seq, size);
    hold(out, line);
    written += line;
    if (http_service::LinesDue due = http_service::flushHeldLines()) {
      EXPECT_EQ(due.stream, &out);
      return due.ticket;
    }
  }
  return 0;
}

// Waits for `ticket` as an event loop does, on a loop run by a thread of its
// own: the stream wakes the loop once the lines are out, and the loop
// records that it was woken for them.
struct Awaiter final : http_service::EventLoop::Hooks {
  Awaiter(http_service::OutputStream& stream, http_service::LineTicket awaited)
      : out(stream), ticket(awaited), loop(*this) {
    waiter.loop = &loop;
    if (!out.wakeWhenOut(waiter, ticket)) resumed = true;
    runner = std::thread([this] {
      loopThread = std::this_thread::get_id();
      while (!resumed) loop.runOnce(-1);
    });
  }
  void woken() noexcept override {
    if (!out.isOut(ticket)) return;
    resumedOnLoop = std::this_thread::get_id() == loopThread;
    resumed = true;
  }
  void beforeSleep(bool&) noexcept override {}
  // Waits for the loop to have been woken for the lines.
  void join() {
    if (runner.joinable()) runner.join();
  }
  ~Awaiter() {
    out.forget(waiter);
    if (!resumed) {
      resumed = true;
      loop.wake();
    }
    join();
  }
  http_service::OutputStream& out;
  http_service::LineTicket ticket;
  http_service::EventLoop loop;
  http_service::LinesWaiter waiter;
  std::atomic<bool> resumed{false};
  bool resumedOnLoop = false;
  std::thread::id loopThread;
  std::thread runner;
};

class Streams : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    // A pipe whose reader went away: a failed write, never a signal.
    ::signal(SIGPIPE, SIG_IGN);
  }
};

INSTANTIATE_TEST_SUITE_P(Kinds, Streams, testing::Values(Kind::Pipe, Kind::Socket, Kind::Terminal),
                         [](const testing::TestParamInfo<Kind>& info) { return std::string(name(info.param)); });

// Writing through the stream leaves the flags of the description we were
// given as they were: whoever shares it (our parent) is not switched to
// non-blocking writes behind its back. Bytes come out unchanged.
TEST_P(Streams, DescriptionFlagsUntouchedAndBytesUnchanged) {
  Channel c;
  ASSERT_NO_FATAL_FAILURE(open(GetParam(), c));
  int before = ::fcntl(c.writeEnd, F_GETFL);
  ASSERT_EQ(before & O_NONBLOCK, 0);
  std::string expected;
  {
    http_service::OutputStream out(c.writeEnd);
    std::string line = "first: \t\r\x01\xff bytes as they are\n";
    hold(out, line);
    EXPECT_FALSE(http_service::flushHeldLines());
    out.writeAndWait("second\n");
    expected = line + "second\n";
    EXPECT_EQ(::fcntl(c.writeEnd, F_GETFL), before);
  }
  EXPECT_EQ(readExactly(c.readEnd, expected.size()), expected);
}

// Two threads hold lines, short and long, at the same time, while the
// reader drains the stream a little at a time: every line comes out whole,
// and each thread's lines in the order it held them.
TEST_P(Streams, LinesFromTwoThreadsWholeAndInOrderWithASlowReader) {
  Channel c;
  ASSERT_NO_FATAL_FAILURE(open(GetParam(), c));
  constexpr int kLines = 400;
  auto sizeOf = [](int seq) -> std::size_t { return seq % 50 == 7 ? 9000 + seq : 40 + seq % 300; };
  std::size_t total = 0;
  for (int writer = 0; writer < 2; ++writer)
    for (int seq = 0; seq < kLines; ++seq) total += numberedLine(writer, seq, sizeOf(seq)).size();

  std::string text;
  std::thread reader([&] { text = readExactly(c.readEnd, total, 512, /*slowly=*/true); });
  {
    http_service::OutputStream out(c.writeEnd);
    std::vector<std::thread> writers;
    for (int writer = 0; writer < 2; ++writer)
      writers.emplace_back([&out, writer, &sizeOf] {
        for (int seq = 0; seq < kLines; ++seq) {
          hold(out, numberedLine(writer, seq, sizeOf(seq)));
          if (seq % 3 == 2) http_service::flushHeldLines();
        }
        http_service::flushHeldLines();
      });
    for (std::thread& t : writers) t.join();
    reader.join();
  }
  ASSERT_EQ(text.size(), total);
  int next[2] = {0, 0};
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    ASSERT_NE(eol, std::string::npos);
    std::string line = text.substr(pos, eol + 1 - pos);
    pos = eol + 1;
    ASSERT_TRUE(line.rfind("w0 ", 0) == 0 || line.rfind("w1 ", 0) == 0) << line.substr(0, 40);
    int writer = line[1] - '0';
    ASSERT_LT(next[writer], kLines);
    ASSERT_EQ(line, numberedLine(writer, next[writer], sizeOf(next[writer]))) << line.substr(0, 40);
    ++next[writer];
  }
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
}

// A stream nobody reads: holding and flushing never wait; the line that
// did not fit, and a line another thread holds later, wait in order; a
// loop waiting for the later line is woken, on its own thread, once the
// reader drains the stream.
TEST_P(Streams, FullStreamQueuesInOrderAndAwaitResumesOnceDrained) {
  Channel c;
  ASSERT_NO_FATAL_FAILURE(open(GetParam(), c));
  http_service::OutputStream out(c.writeEnd);
  std::string written;
  http_service::LineTicket first = fill(out, written, 1000);
  ASSERT_NE(first, 0u);
  EXPECT_FALSE(out.isOut(first));

  const std::string later = numberedLine(1, 0, 5000);  // a long line: written at once, or queued
  http_service::LinesDue due;
  std::thread other([&] {
    hold(out, later);
    due = http_service::flushHeldLines();
  });
  other.join();
  ASSERT_TRUE(due);
  EXPECT_EQ(due.stream, &out);
  EXPECT_GT(due.ticket, first);
  EXPECT_FALSE(out.isOut(due.ticket));

  Awaiter awaiter(out, due.ticket);
  // Nothing has been read: the loop cannot have been woken for the line.
  EXPECT_FALSE(awaiter.resumed);
  written += later;
  EXPECT_EQ(readExactly(c.readEnd, written.size()), written);
  awaiter.join();
  EXPECT_TRUE(awaiter.resumed);
  EXPECT_TRUE(awaiter.resumedOnLoop);
  EXPECT_TRUE(out.isOut(first));
  // Drained, the stream takes lines at once again.
  hold(out, "after\n");
  EXPECT_FALSE(http_service::flushHeldLines());
  EXPECT_EQ(readExactly(c.readEnd, 6), "after\n");
}

// A long line the stream will not take at once waits as a copy: here one cut
// by the full stream and two queued behind it, whose memory changes or goes
// as soon as they are handed over. Each comes out as it was held, in its
// place.
TEST_P(Streams, QueuedLongLinesComeOutAsHeld) {
  Channel c;
  ASSERT_NO_FATAL_FAILURE(open(GetParam(), c));
  std::string bodies[3];
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    bodies[i] = numberedLine(i, 0, 1 << 20);  // more than any of the streams takes at once
    bodies[i].pop_back();
    expected += "input: " + bodies[i] + "\n";
  }
  http_service::OutputStream out(c.writeEnd);
  http_service::LineTicket tickets[3];
  for (int i = 0; i < 3; ++i) {
    const std::string_view pieces[3] = {"input: ", bodies[i], "\n"};
    out.hold(pieces);
    http_service::LinesDue due = http_service::flushHeldLines();
    ASSERT_TRUE(due) << i;
    tickets[i] = due.ticket;
    if (i == 1)
      bodies[i] = std::string();
    else
      bodies[i].assign(bodies[i].size(), '!');
  }
  EXPECT_FALSE(out.isOut(tickets[0]));
  const std::string text = readExactly(c.readEnd, expected.size());
  EXPECT_TRUE(test_support::sameBytes(text, expected));
  out.drain(std::chrono::seconds(30));
  EXPECT_TRUE(out.isOut(tickets[2]));
  EXPECT_FALSE(http_service::flushHeldLines());
}

// A long line the stream will not take at once shares the body's memory
// rather than copy it, whether the body goes first (its turn is over) or
// the line does: the mapping stays until both are done. Pieces outside the
// body are copied, and so is a line whose body lies elsewhere.
TEST_P(Streams, WaitingLineSharesItsBodyUntilBothAreDone) {
  using http_service::BodyMemory;
  Channel c;
  ASSERT_NO_FATAL_FAILURE(open(GetParam(), c));
  http_service::OutputStream out(c.writeEnd);
  const std::size_t shared = BodyMemory::sharedMappings();
  for (bool bodyFirst : {true, false}) {
    SCOPED_TRACE(bodyFirst ? "the body goes first" : "the line goes first");
    std::string text = numberedLine(bodyFirst ? 1 : 2, 0, 1 << 20);  // more than any of the streams takes at once
    text.pop_back();
    const std::string line = "input: " + text + "\n";
    BodyMemory body;
    readInto(body, text);
    std::string prefix = "input: ";
    const std::string_view pieces[3] = {prefix, body.view(), "\n"};
    out.hold(pieces, &body);
    http_service::LinesDue due = http_service::flushHeldLines();
    ASSERT_TRUE(due);
    prefix.assign(prefix.size(), '!');
    EXPECT_EQ(BodyMemory::sharedMappings(), shared + 1);
    EXPECT_EQ(out.queuedBytes(), line.size());
    if (bodyFirst) body.release();
    EXPECT_TRUE(test_support::sameBytes(readExactly(c.readEnd, line.size()), line));
    out.drain(std::chrono::seconds(30));
    EXPECT_TRUE(out.isOut(due.ticket));
    EXPECT_EQ(out.queuedBytes(), 0u);
    EXPECT_EQ(BodyMemory::sharedMappings(), shared + (bodyFirst ? 0 : 1));
    body.release();
    EXPECT_EQ(BodyMemory::sharedMappings(), shared);
  }
  // A line whose body lies elsewhere than the memory named waits as a copy.
  BodyMemory other;
  readInto(other, "not the body logged");
  const std::string text = numberedLine(3, 0, 1 << 20);
  const std::string_view piece[1] = {text};
  out.hold(piece, &other);
  ASSERT_TRUE(http_service::flushHeldLines());
  EXPECT_EQ(BodyMemory::sharedMappings(), shared);
  EXPECT_TRUE(test_support::sameBytes(readExactly(c.readEnd, text.size()), text));
  out.drain(std::chrono::seconds(30));
  EXPECT_FALSE(http_service::flushHeldLines());
}

// The echo's line of a large body, which waits for a full stream, shares the
// body its turn read and goes out whole before the response, also when the
// turn ends first (here with its server) and the line alone holds the body.
TEST(OutputStream, EchoLineThatWaitsSharesTheBodyItsTurnRead) {
  using http_service::BodyMemory;
  ::signal(SIGPIPE, SIG_IGN);
  Channel c;
  ASSERT_NO_FATAL_FAILURE(open(Kind::Pipe, c));
  http_service::OutputStream log(c.writeEnd);
  http_service::Router router;
  router.handle("/", httpHandler, httpHandlerReadsBody);
  auto server = std::make_unique<http_service::Server>(
      router, http_service::ServerConfig{"127.0.0.1:0", 1, http_service::TurnPath::Chosen, &log});
  ASSERT_FALSE(server->listen());
  server->start();
  const std::size_t shared = BodyMemory::sharedMappings();
  auto awaitShared = [&](std::size_t count) {
    for (int i = 0; i < 3000 && BodyMemory::sharedMappings() != count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return BodyMemory::sharedMappings() == count;
  };
  for (bool turnEndsFirst : {false, true}) {
    SCOPED_TRACE(turnEndsFirst ? "the turn ends first" : "the response follows the line");
    std::string before;
    ASSERT_NE(fill(log, before, 1000), 0u);  // the stream is full: the next line waits
    std::string body = numberedLine(turnEndsFirst ? 5 : 4, 0, 1 << 20);
    body.pop_back();
    test_support::RawClient client("127.0.0.1", server->port());
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body));
    ASSERT_TRUE(awaitShared(shared + 1));
    if (turnEndsFirst) {
      server->stop();
      EXPECT_EQ(BodyMemory::sharedMappings(), shared + 1);
    }
    const std::string line = "input: " + body + "\n";
    EXPECT_TRUE(test_support::sameBytes(readExactly(c.readEnd, before.size() + line.size()), before + line));
    if (!turnEndsFirst) {
      char size[16];
      std::snprintf(size, sizeof size, "%zx", body.size());
      EXPECT_TRUE(test_support::sameBytes(
          test_support::maskDate(client.readResponse(std::chrono::seconds(10)).bytes),
          "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n" +
              std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n"));
    }
    EXPECT_TRUE(awaitShared(shared));
    log.drain(std::chrono::seconds(30));
    EXPECT_FALSE(http_service::flushHeldLines());  // the lines that filled the stream are out
  }
}

// A stream destroyed while its writer waits in a write that nobody takes
// goes at once; the writer ends on its own once the write returns (here
// when the reader goes away).
TEST(OutputStream, DestroyedWhileItsWriterWaitsInAWrite) {
  ::signal(SIGPIPE, SIG_IGN);
  Channel c;
  ASSERT_NO_FATAL_FAILURE(open(Kind::Pipe, c));
  // The threads of this process in a writev call, by the system call each
  // is in.
  auto threadsInWritev = [] {
    std::vector<std::string> found;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return found;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream syscall(std::string("/proc/self/task/") + entry->d_name + "/syscall");
      long number = -1;
      if (syscall >> number && number == SYS_writev) found.push_back(entry->d_name);
    }
    ::closedir(dir);
    return found;
  };
  auto* out = new http_service::OutputStream(c.writeEnd);
  // Held on a thread of its own, whose held lines go with it: what this
  // thread's would wait for must not outlive the stream.
  std::thread([out] {
    hold(*out, numberedLine(6, 0, 1 << 20));
    EXPECT_TRUE(http_service::flushHeldLines());
  }).join();
  std::vector<std::string> writer;
  for (int i = 0; i < 3000 && writer.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    writer = threadsInWritev();
  }
  ASSERT_EQ(writer.size(), 1u);
  delete out;  // does not wait for the write
  EXPECT_EQ(threadsInWritev(), writer);
  c.closeReadEnd();
  bool ended = false;
  for (int i = 0; i < 3000 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ended = ::access(("/proc/self/task/" + writer[0]).c_str(), F_OK) != 0;
  }
  EXPECT_TRUE(ended);
}

// A response writer that goes before its long line is out (its connection
// dropped, say): the line comes out as logged although the body's memory
// then changes. In a process of its own, whose standard output is a pipe it
// reads itself.
int lineOutlivesItsWriter() {
  int fds[2];
  if (::pipe(fds) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) return 2;
  ::close(fds[1]);
  std::string body = numberedLine(0, 0, 1 << 20);
  const std::string logged = "input: " + body + "\n";
  {
    http_service::ResponseWriter writer;
    writer.write(body);
    const std::string_view pieces[3] = {"input: ", body, "\n"};
    writer.logLine(pieces);
  }
  body.assign(body.size(), '!');
  return readExactly(fds[0], logged.size()) == logged ? 0 : 1;
}

TEST(OutputStream, LineOutlivesTheResponseThatLoggedIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(lineOutlivesItsWriter()), testing::ExitedWithCode(0), "");
}

// A reader that goes away while lines wait: nothing ends the process, the
// waiting lines are dropped, and the loop waiting for them is woken; later
// lines are dropped as well, without queueing up.
// (A terminal whose other side closes is not among them: it keeps taking
// bytes.)
class ClosingStreams : public Streams {};

INSTANTIATE_TEST_SUITE_P(Kinds, ClosingStreams, testing::Values(Kind::Pipe, Kind::Socket),
                         [](const testing::TestParamInfo<Kind>& info) { return std::string(name(info.param)); });

TEST_P(ClosingStreams, ReaderThatGoesAwayReleasesWaiters) {
  Channel c;
  ASSERT_NO_FATAL_FAILURE(open(GetParam(), c));
  http_service::OutputStream out(c.writeEnd);
  std::string written;
  http_service::LineTicket ticket = fill(out, written, 1000);
  ASSERT_NE(ticket, 0u);
  Awaiter awaiter(out, ticket);
  EXPECT_FALSE(awaiter.resumed);
  c.closeReadEnd();
  awaiter.join();
  EXPECT_TRUE(awaiter.resumed);
  EXPECT_TRUE(out.isOut(ticket));
  // The queue is empty again; new lines meet the closed stream at once and
  // are lost, with nothing left to wait for.
  for (int i = 0; i < 100; ++i) {
    hold(out, numberedLine(2, i, i % 10 == 0 ? 6000 : 100));
    EXPECT_FALSE(http_service::flushHeldLines()) << i;
  }
  out.writeAndWait("dropped\n");
}

// A stream that cannot be written without waiting (here a datagram
// socket) goes through the queue alone: writeAndWait returns once its bytes are
// out, after the lines handed over before it.
TEST(OutputStream, StreamWrittenThroughTheQueueOnly) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  {
    http_service::OutputStream out(fds[1]);
    hold(out, "first\n");
    http_service::LinesDue due = http_service::flushHeldLines();
    hold(out, numberedLine(0, 1, 5000));
    out.writeAndWait("last\n");
    if (due) {
      EXPECT_TRUE(out.isOut(due.ticket));
    }
    // Everything this thread handed over is out: nothing left to wait for.
    EXPECT_FALSE(http_service::flushHeldLines());
  }
  std::string text;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fds[0], buf, sizeof buf, MSG_DONTWAIT)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(text, "first\n" + numberedLine(0, 1, 5000) + "last\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
