// TestCgroup: memory cgroups made and removed by tests.
#include "memory/test_cgroup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace test_support {
namespace {

using http_service::CgroupVersion;
using http_service::LimitFile;
using http_service::LimitFormat;

std::string readText(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::string systemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

TestCgroup::TestCgroup(const std::string& name, TestCgroup* parent) {
  std::string base;
  if (parent != nullptr) {
    version_ = parent->version_;
    base = parent->directory_;
    // A v2 group hands its children the memory controller only when asked,
    // and only while it holds no processes itself.
    if (version_ == CgroupVersion::V2 && !parent->write("cgroup.subtree_control", "+memory")) {
      error_ = parent->error_;
      return;
    }
  } else {
    // This process's own memory cgroup, as the code under test finds it:
    // the directory of its first limit file (and, on v2, its ancestors').
    const std::vector<LimitFile> files =
        http_service::memoryLimitFiles(readText("/proc/self/cgroup"), readText("/proc/self/mountinfo"));
    if (files.empty()) {
      error_ = "no memory cgroup hierarchy is mounted here (see /proc/self/cgroup and /proc/self/mountinfo)";
      return;
    }
    version_ = files.front().format == LimitFormat::MemoryMax ? CgroupVersion::V2 : CgroupVersion::V1;
    base = parentOf(files.front().path);
    // On v2 the group goes beside this process's cgroup, which holds a
    // process (this one); at the root, where that rule does not hold, inside.
    if (version_ == CgroupVersion::V2 && files.size() > 1) base = parentOf(files[1].path);
  }
  directory_ = base + "/" + name + "-" + std::to_string(getpid());
  if (::mkdir(directory_.c_str(), 0755) != 0) {
    error_ = systemError("cannot make the memory cgroup", directory_) +
             " (the memory tests make memory cgroups, which needs root and a mounted memory controller)";
    return;
  }
  made_ = true;
  struct stat st;
  if (::stat(limitFile().c_str(), &st) != 0) {
    error_ = systemError("the new cgroup has no memory controller: no", limitFile()) +
             " (on v2 its parent must hand the memory controller to its children)";
    made_ = false;
    ::rmdir(directory_.c_str());
  }
}

TestCgroup::~TestCgroup() {
  if (made_ && ::rmdir(directory_.c_str()) != 0) ADD_FAILURE() << systemError("cannot remove", directory_);
}

std::string TestCgroup::limitFile() const {
  return directory_ + (version_ == CgroupVersion::V2 ? "/memory.max" : "/memory.limit_in_bytes");
}

bool TestCgroup::setLimit(std::uint64_t bytes) {
  return write(version_ == CgroupVersion::V2 ? "memory.max" : "memory.limit_in_bytes", std::to_string(bytes));
}

bool TestCgroup::addProcess(pid_t pid) { return write("cgroup.procs", std::to_string(pid)); }

bool TestCgroup::write(const std::string& file, const std::string& text) {
  const std::string path = directory_ + "/" + file;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    error_ = systemError("cannot open", path);
    return false;
  }
  // A cgroup file takes its value in one write, and says no by failing it.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (!written) error_ = systemError("\"" + text + "\" refused by", path);
  ::close(fd);
  return written;
}

}  // namespace test_support
