// Real HTTP clients (curl, Python's http.client, Node's http) against an
// in-process server, each run as a child process with a time limit. A test
// is skipped when its client program is not installed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/bodies.hpp"
#include "support/same_bytes.hpp"
#include "support/test_server.hpp"

extern char** environ;

using namespace std::chrono_literals;
using test_support::bodyOf;
using test_support::TestServer;
using test_support::sameBytes;

namespace {

namespace fs = std::filesystem;

struct RunResult {
  bool timedOut = false;
  int exitCode = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// The full path of `name` on PATH, if it is there and executable.
std::optional<std::string> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Echo bodies are logged on the test process's standard output, and
// megabytes of binary there would bury the test report: while a client runs,
// standard output goes to /dev/null. Every log line is written before its
// response ends, so none is left to leak out once the client has finished.
class SilencedStandardOutput {
 public:
  SilencedStandardOutput() {
    std::fflush(stdout);
    saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 0);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::close(null);
  }
  ~SilencedStandardOutput() {
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  SilencedStandardOutput(const SilencedStandardOutput&) = delete;
  SilencedStandardOutput& operator=(const SilencedStandardOutput&) = delete;

 private:
  int saved_;
};

// Runs `argv` with standard input from /dev/null, collecting standard output
// and standard error, and kills it when it outlives `timeout`. Waits on the
// pipes and on a pidfd, so the child's exit is awaited, not polled for.
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 30s) {
  RunResult result;
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  std::optional<SilencedStandardOutput> silenced(std::in_place);
  int spawnError = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (spawnError != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    silenced.reset();
    ADD_FAILURE() << "cannot start " << argv[0];
    return result;
  }
  int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fds[2] = {outPipe[0], errPipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  bool exited = false;
  // Until both pipes reach end of stream and the child has exited.
  while (fds[0] >= 0 || fds[1] >= 0 || (!exited && pidFd >= 0)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      result.timedOut = true;
      break;
    }
    pollfd pfds[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {exited ? -1 : pidFd, POLLIN, 0}};
    if (::poll(pfds, 3, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || pfds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
    if (pidFd >= 0 && pfds[2].revents != 0) exited = true;
  }
  if (result.timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  if (pidFd >= 0) ::close(pidFd);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

// A directory of its own under the test temp directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "serv-clients-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The file's bytes; a missing file reads as empty (curl creates no output
// file for an empty body).
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The sizes around the response buffer's edge, and one far beyond it.
const std::size_t kSizes[] = {0, 1, 2048, 2049, 1 << 20};

std::string url(const TestServer& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

// curl, quiet but for errors, bounded in time and never through a proxy.
std::vector<std::string> curl(std::initializer_list<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "*", "--max-time", "20"};
  argv.insert(argv.end(), args);
  return argv;
}

#define REQUIRE_PROGRAM(name) \
  if (!findProgram(name)) GTEST_SKIP() << name << " is not installed"

TEST(Curl, EchoesBodiesByteForByte) {
  REQUIRE_PROGRAM("curl");
  TestServer server;
  TempDir dir;
  for (std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    std::string body = bodyOf(size);
    std::string in = dir.file("in-" + std::to_string(size));
    std::string out = dir.file("out-" + std::to_string(size));
    writeFile(in, body);
    RunResult r = run(curl({"--data-binary", "@" + in, "-o", out, "-w", "%{http_code} %{size_download}",
                            url(server, "/echo")}));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "200 " + std::to_string(size));
    EXPECT_TRUE(sameBytes(readFile(out), body));
  }
}

// The upload waits for the interim response: curl is told to wait far longer
// than the run may take, so only a 100 Continue lets it finish in time.
TEST(Curl, ExpectContinueUpload) {
  REQUIRE_PROGRAM("curl");
  TestServer server;
  TempDir dir;
  std::string body = bodyOf(100000);
  writeFile(dir.file("in"), body);
  RunResult r = run(curl({"-v", "-H", "Expect: 100-continue", "--expect100-timeout", "60", "--data-binary",
                          "@" + dir.file("in"), "-o", dir.file("out"), url(server, "/echo")}),
                    20s);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("< HTTP/1.1 100 Continue"), std::string::npos) << r.err;
  EXPECT_TRUE(sameBytes(readFile(dir.file("out")), body));
}

TEST(Curl, ChunkedUpload) {
  REQUIRE_PROGRAM("curl");
  TestServer server;
  TempDir dir;
  std::string body = bodyOf(100000);
  writeFile(dir.file("in"), body);
  RunResult r = run(curl({"-v", "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + dir.file("in"), "-o",
                          dir.file("out"), url(server, "/echo")}));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("> Transfer-Encoding: chunked"), std::string::npos) << r.err;
  EXPECT_TRUE(sameBytes(readFile(dir.file("out")), body));
}

// HTTP/1.0: a short echo carries its length, a long one ends with the connection.
TEST(Curl, Http10) {
  REQUIRE_PROGRAM("curl");
  TestServer server;
  TempDir dir;
  for (std::size_t size : {std::size_t{5}, std::size_t{4000}}) {
    SCOPED_TRACE(size);
    std::string body = bodyOf(size);
    std::string in = dir.file("in-" + std::to_string(size));
    std::string out = dir.file("out-" + std::to_string(size));
    writeFile(in, body);
    RunResult r = run(curl({"--http1.0", "--data-binary", "@" + in, "-o", out, "-D", out + ".head",
                            url(server, "/echo")}));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(out + ".head").substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_TRUE(sameBytes(readFile(out), body));
  }
}

TEST(Curl, FollowsRedirectToCanonicalPath) {
  REQUIRE_PROGRAM("curl");
  TestServer server;
  TempDir dir;
  RunResult r = run(curl({"-L", "--path-as-is", "-o", dir.file("out"), "-w",
                          "%{http_code} %{num_redirects} %{url_effective}", url(server, "/a/../b")}));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "200 1 " + url(server, "/b"));
  EXPECT_EQ(readFile(dir.file("out")), "");
}

TEST(Curl, Ipv6) {
  REQUIRE_PROGRAM("curl");
  TestServer server;
  TempDir dir;
  RunResult r = run(curl({"-g", "-o", dir.file("out"), "-w", "%{http_code} %{remote_ip}",
                          "http://[::1]:" + std::to_string(server.port()) + "/"}));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "200 ::1");
  EXPECT_EQ(readFile(dir.file("out")), "");
}

// Writes the bodies of kSizes to files and returns their paths.
std::vector<std::string> writeBodies(const TempDir& dir) {
  std::vector<std::string> paths;
  for (std::size_t size : kSizes) {
    paths.push_back(dir.file("body-" + std::to_string(size)));
    writeFile(paths.back(), bodyOf(size));
  }
  return paths;
}

// Checks that each echo (written beside its body as ".out") matches, and that
// every request line printed by a client script reads "200 <same port>":
// one status and one local port for all, the connection kept alive.
void checkEchoesOnOneConnection(const std::vector<std::string>& paths, const std::string& printed,
                                const std::string& firstExtra, const std::string& laterExtra) {
  std::istringstream lines(printed);
  std::string port;
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_LT(count, paths.size()) << printed;
    SCOPED_TRACE(paths[count]);
    std::istringstream words(line);
    std::string status, extra, localPort;
    words >> status >> extra >> localPort;
    EXPECT_EQ(status, "200");
    EXPECT_EQ(extra, count == 0 ? firstExtra : laterExtra);
    if (count == 0) port = localPort;
    EXPECT_EQ(localPort, port);
    EXPECT_TRUE(sameBytes(readFile(paths[count] + ".out"), readFile(paths[count])));
  }
  EXPECT_EQ(count, paths.size()) << printed;
}

// Python's http.client: one connection, the bodies in order; each line is the
// status, the response version and the local port of the socket used.
TEST(Python, EchoesOnOneKeptAliveConnection) {
  REQUIRE_PROGRAM("python3");
  TestServer server;
  TempDir dir;
  std::vector<std::string> paths = writeBodies(dir);
  const std::string script = R"(
import http.client, sys
conn = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=10)
for path in sys.argv[2:]:
    with open(path, 'rb') as f:
        body = f.read()
    conn.request('POST', '/echo', body=body)
    resp = conn.getresponse()
    data = resp.read()
    with open(path + '.out', 'wb') as f:
        f.write(data)
    print(resp.status, resp.version, conn.sock.getsockname()[1] if conn.sock else 'closed', flush=True)
conn.close()
)";
  std::vector<std::string> argv = {"python3", "-c", script, std::to_string(server.port())};
  argv.insert(argv.end(), paths.begin(), paths.end());
  RunResult r = run(argv);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  checkEchoesOnOneConnection(paths, r.out, "11", "11");
}

// Node's http client with a keep-alive agent of one socket; each line is the
// status, whether the request went out on a reused socket, and its local port.
TEST(Node, EchoesOnOneKeptAliveSocket) {
  REQUIRE_PROGRAM("node");
  TestServer server;
  TempDir dir;
  std::vector<std::string> paths = writeBodies(dir);
  const std::string script = R"(
const http = require('http');
const fs = require('fs');
const [port, ...files] = process.argv.slice(1);
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
function post(body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: '/echo', method: 'POST', agent,
                               headers: { 'Content-Length': body.length } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, data: Buffer.concat(chunks),
                                    reused: req.reusedSocket, localPort: req.socket.localPort }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}
(async () => {
  for (const file of files) {
    const r = await post(fs.readFileSync(file));
    fs.writeFileSync(file + '.out', r.data);
    console.log(r.status, r.reused, r.localPort);
  }
  agent.destroy();
})().catch((e) => { console.error(e); process.exit(1); });
)";
  std::vector<std::string> argv = {"node", "-e", script, std::to_string(server.port())};
  argv.insert(argv.end(), paths.begin(), paths.end());
  RunResult r = run(argv);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  checkEchoesOnOneConnection(paths, r.out, "false", "true");
}

}  // namespace
