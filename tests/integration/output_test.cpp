// The output streams when writes fail part-way: a line that a write cut short
// is finished before any other line is written, so every line stays whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "http_service/shell/stdio.hpp"

namespace {

std::string readAll(int fd) {
  std::string text;
  char buf[4096];
  off_t offset = 0;
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, offset)) > 0; offset += n) text.append(buf, n);
  return text;
}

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
    out.writeNow("input: first\n");                 // 13 bytes: whole
    out.writeNow("input: second line\n");           // cut after 7 bytes
    out.writeNow("input: lost while the disk is full\n");
    if (::setrlimit(RLIMIT_FSIZE, &saved) != 0) std::_Exit(3);
    out.writeNow("input: third\n");
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readAll(fd), "input: first\ninput: second line\ninput: third\n");
  ::close(fd);
}

}  // namespace
