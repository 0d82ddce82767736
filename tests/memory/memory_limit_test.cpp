// readMemoryLimit under real limits: a child process, placed in a memory
// cgroup made by the test before it looks, reads the limit that applies to it
// and reports it back.
#include "http_service/shell/memory_limit.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "memory/test_cgroup.hpp"

namespace {

using http_service::CgroupVersion;
using http_service::MemoryLimit;
using http_service::MemoryLimitSource;
using test_support::TestCgroup;

constexpr std::uint64_t kMiB = 1 << 20;

// "67108864 bytes, cgroup v1"
std::string figure(const MemoryLimit& limit) {
  static const char* const kSources[] = {"cgroup v2", "cgroup v1", "machine"};
  return std::to_string(limit.bytes) + " bytes, " + kSources[static_cast<int>(limit.source)];
}
std::string describe(const MemoryLimit& limit) { return figure(limit) + ", " + limit.origin; }

MemoryLimitSource sourceOf(const TestCgroup& group) {
  return group.version() == CgroupVersion::V2 ? MemoryLimitSource::CgroupV2 : MemoryLimitSource::CgroupV1;
}

// What readMemoryLimit() returns in a child process moved into `group` before
// it calls it; none, with `error` saying why, when the child could not be
// moved or gave no answer.
std::optional<MemoryLimit> readInside(TestCgroup& group, std::string& error) {
  int go[2], answer[2];
  if (pipe2(go, O_CLOEXEC) != 0 || pipe2(answer, O_CLOEXEC) != 0) {
    error = "pipe2 failed";
    return std::nullopt;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(go[1]);
    close(answer[0]);
    // Nothing is read before the parent has moved this process.
    char byte;
    if (read(go[0], &byte, 1) != 1) _exit(1);
    const MemoryLimit limit = http_service::readMemoryLimit();
    const std::string text =
        std::to_string(limit.bytes) + " " + std::to_string(static_cast<int>(limit.source)) + " " + limit.origin;
    _exit(write(answer[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(go[0]);
  close(answer[1]);
  const bool moved = group.addProcess(pid);
  if (moved) {
    if (write(go[1], "g", 1) != 1) error = "the child did not take its go-ahead";
  } else {
    error = group.error();
  }
  // Closed unwritten, the go-ahead ends the child without an answer.
  close(go[1]);

  std::string text;
  pollfd readable{answer[0], POLLIN, 0};
  char chunk[512];
  ssize_t n = 1;
  while (n > 0 && poll(&readable, 1, 30000) == 1) {
    n = read(answer[0], chunk, sizeof chunk);
    if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
  }
  close(answer[0]);
  if (n != 0) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!moved || !error.empty()) return std::nullopt;
  if (n != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "the child gave no answer (status " + std::to_string(status) + ")";
    return std::nullopt;
  }
  // "bytes source origin", the origin a path that may hold spaces.
  const std::size_t space1 = text.find(' ');
  const std::size_t space2 = text.find(' ', space1 + 1);
  if (space2 == std::string::npos) {
    error = "unreadable answer: " + text;
    return std::nullopt;
  }
  MemoryLimit limit;
  limit.bytes = std::stoull(text.substr(0, space1));
  limit.source = static_cast<MemoryLimitSource>(std::stoi(text.substr(space1 + 1, space2 - space1 - 1)));
  limit.origin = text.substr(space2 + 1);
  return limit;
}

TEST(ReadMemoryLimit, TheOwnCgroupsLimit) {
  TestCgroup group("serv-memory-limit");
  ASSERT_TRUE(group.made()) << group.error();
  ASSERT_TRUE(group.setLimit(64 * kMiB)) << group.error();
  std::string error;
  const std::optional<MemoryLimit> limit = readInside(group, error);
  ASSERT_TRUE(limit) << error;
  EXPECT_EQ(describe(*limit), describe({64 * kMiB, sourceOf(group), group.limitFile()}));
}

// The parent's limit binds the child, which has a higher one of its own. v1
// states the two in one figure in the child's memory.stat; v2 has the
// parent's memory.max read.
TEST(ReadMemoryLimit, ALowerLimitOfAnAncestor) {
  TestCgroup parent("serv-memory-parent");
  ASSERT_TRUE(parent.made()) << parent.error();
  ASSERT_TRUE(parent.setLimit(64 * kMiB)) << parent.error();
  TestCgroup child("child", &parent);
  ASSERT_TRUE(child.made()) << child.error();
  ASSERT_TRUE(child.setLimit(128 * kMiB)) << child.error();
  std::string error;
  const std::optional<MemoryLimit> limit = readInside(child, error);
  ASSERT_TRUE(limit) << error;
  const std::string origin =
      child.version() == CgroupVersion::V1 ? child.directory() + "/memory.stat" : parent.limitFile();
  EXPECT_EQ(describe(*limit), describe({64 * kMiB, sourceOf(child), origin}));
}

// A cgroup limit above what already binds this process (on a machine
// without one, its memory) changes nothing.
TEST(ReadMemoryLimit, ALimitAboveWhatAppliesChangesNothing) {
  const MemoryLimit outside = http_service::readMemoryLimit();
  ASSERT_LT(outside.bytes, UINT64_MAX / 2) << describe(outside);
  TestCgroup group("serv-memory-above");
  ASSERT_TRUE(group.made()) << group.error();
  ASSERT_TRUE(group.setLimit((outside.bytes | (kMiB - 1)) + 1 + 1024 * kMiB)) << group.error();
  std::string error;
  const std::optional<MemoryLimit> limit = readInside(group, error);
  ASSERT_TRUE(limit) << error;
  EXPECT_EQ(figure(*limit), figure(outside)) << "inside: " << limit->origin << ", outside: " << outside.origin;
}

}  // namespace
