// The service under a small memory budget: requests that need more memory
// than is free wait for it, with their sockets unread, and are all served
// once it comes back; what the budget counts never goes past it; a request
// that could never fit fails its connection alone; small requests go on.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http_service/core/memory_budget.hpp"
#include "http_service/shell/router.hpp"
#include "http_service/shell/server.hpp"
#include "http_service/shell/stdio.hpp"
#include "serv/echo.hpp"
#include "support/bodies.hpp"
#include "support/messages.hpp"
#include "support/raw_client.hpp"

using namespace std::chrono_literals;
using test_support::maskDate;
using test_support::RawClient;

namespace {

constexpr std::uint64_t kMiB = 1u << 20;
const std::string kEmpty200 = "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n";

// The echo service in-process with the memory limit `limit` on two loops.
class LimitedServer {
 public:
  explicit LimitedServer(std::uint64_t limit) {
    router_.handle("/", httpHandler, httpHandlerReadsBody);
    http_service::ServerConfig config{":0", 2};
    config.log = &log_;
    config.memoryLimit = limit;
    server_ = std::make_unique<http_service::Server>(router_, config);
    if (std::error_code ec = server_->listen()) throw std::runtime_error(ec.message());
    server_->start();
  }
  ~LimitedServer() { server_->stop(); }
  RawClient connect() const { return RawClient("127.0.0.1", server_->port(), 20s); }
  const http_service::MemoryBudget& budget() const { return server_->budget(); }

 private:
  http_service::OutputStream log_{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  http_service::Router router_;
  std::unique_ptr<http_service::Server> server_;
};

// Waits until what `budget` counts has stayed the same a while: the loops
// have read what they will.
void awaitSettled(const http_service::MemoryBudget& budget) {
  std::size_t last = SIZE_MAX;
  for (int same = 0, polls = 0; same < 5 && polls < 400; ++polls) {
    std::this_thread::sleep_for(20ms);
    same = budget.used() == last ? same + 1 : 0;
    last = budget.used();
  }
}

// A GET whose head is `size` bytes, most of them one field.
std::string getOfSize(std::size_t size) {
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: ";
  head += std::string(size - head.size() - 4, 'p');
  head += "\r\n\r\n";
  return head;
}

TEST(MemoryBudget, HeadsThatNeedMoreThanIsFreeWaitAndAreAllServed) {
  LimitedServer server(40 * kMiB);
  const std::size_t budget = server.budget().limit();
  ASSERT_LT(budget, 30 * kMiB);
  // Sixty heads of a megabyte at once, far more than the budget: each
  // client sends most of its head, and once the server has read what it
  // will of them, the rest.
  const std::string head = getOfSize(1000000);
  std::vector<std::string> answers(60);
  std::barrier allSent(static_cast<std::ptrdiff_t>(answers.size()));
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    clients.emplace_back([&, i] {
      RawClient client = server.connect();
      bool sent = client.send(std::string_view(head).substr(0, 900000));
      allSent.arrive_and_wait();
      // Once the server has read what it will of them.
      if (i == 0) awaitSettled(server.budget());
      allSent.arrive_and_wait();
      if (sent && client.send(std::string_view(head).substr(900000))) answers[i] = maskDate(client.readResponse(60s).bytes);
    });
  }
  for (std::thread& t : clients) t.join();
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], kEmpty200) << "client " << i;
  // What the loops counted stayed within the budget, give or take the
  // steps in which they take memory from it.
  EXPECT_LE(server.budget().peak(), budget + 2 * kMiB);
}

TEST(MemoryBudget, AHeadThatCouldNeverFitFailsItsConnectionAlone) {
  LimitedServer server(2 * kMiB);  // a budget of one megabyte
  ASSERT_LT(server.budget().growthLimit(), kMiB);
  RawClient big = server.connect();
  RawClient small = server.connect();
  ASSERT_TRUE(small.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(maskDate(small.readResponse(10s).bytes), kEmpty200);
  big.send(getOfSize(1000000));
  test_support::ReadResult r = big.waitClosed(10s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.bytes, "");
  // The others go on.
  ASSERT_TRUE(small.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(maskDate(small.readResponse(10s).bytes), kEmpty200);
}

// What becomes of a chunked upload of `body` with its echo read back.
enum class Upload { Echoed, Failed, Wrong };
Upload upload(const LimitedServer& server, const std::string& body) {
  RawClient client = server.connect();
  if (!client.send(test_support::chunkedPost(test_support::inChunks(body, 1 << 20)))) return Upload::Failed;
  test_support::ReadResult r = client.readResponse(60s);
  if (r.bytes.empty() && !r.timedOut) return Upload::Failed;
  std::optional<std::string> echo = test_support::echoedBody(r.bytes);
  return echo && *echo == body ? Upload::Echoed : Upload::Wrong;
}

// Uploads that together need far more than the budget, each needing more
// than what is left to one once the others hold their share: when every
// holder waits for more, the largest fails, alone, and the others go on.
// Nothing waits forever: the test ends, each upload echoed or failed.
TEST(MemoryBudget, WhenEveryHolderWaitsTheLargestFailsAndTheOthersGoOn) {
  LimitedServer server(40 * kMiB);
  const std::size_t bodySize = server.budget().growthLimit() - server.budget().shareLimit() / 2;
  std::vector<Upload> results(6);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < results.size(); ++i)
    clients.emplace_back([&, i] { results[i] = upload(server, test_support::numberedBody("upload", static_cast<int>(i), 0, bodySize)); });
  for (std::thread& t : clients) t.join();
  std::size_t echoed = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_NE(results[i], Upload::Wrong) << "upload " << i;
    echoed += results[i] == Upload::Echoed;
  }
  EXPECT_GE(echoed, 1u);
  EXPECT_LE(server.budget().peak(), server.budget().limit() + 2 * kMiB);
}

TEST(MemoryBudget, ABodyThatCouldNeverFitFailsItsConnectionAlone) {
  LimitedServer server(40 * kMiB);
  RawClient small = server.connect();
  EXPECT_EQ(upload(server, test_support::numberedBody("too big", 7, 0, server.budget().growthLimit() + kMiB)), Upload::Failed);
  ASSERT_TRUE(small.send(test_support::post("hello")));
  EXPECT_EQ(maskDate(small.readResponse(10s).bytes), test_support::echoed("hello"));
}

}  // namespace
