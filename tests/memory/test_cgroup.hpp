// TestCgroup: a memory cgroup that a test makes, gives a limit and processes,
// and removes when it is done. Made where this machine's memory hierarchy
// lets one be made for the test process: inside its own memory cgroup on v1;
// on v2 beside it, since a v2 cgroup that holds processes cannot give its
// children a memory controller.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "http_service/core/memory_limit_files.hpp"

namespace test_support {

class TestCgroup {
 public:
  /// Makes a memory cgroup named after `name` and this process: inside
  /// `parent` when one is given, else where this process may make one. When
  /// that fails, made() is false and error() says why.
  explicit TestCgroup(const std::string& name, TestCgroup* parent = nullptr);
  /// Removes the group. Its processes must have ended, its children be gone.
  ~TestCgroup();
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;

  bool made() const { return made_; }
  /// Why the last step failed, with the path and the system's reason.
  const std::string& error() const { return error_; }
  http_service::CgroupVersion version() const { return version_; }
  const std::string& directory() const { return directory_; }
  /// The file that holds the group's own limit: memory.max or
  /// memory.limit_in_bytes.
  std::string limitFile() const;

  /// Sets the group's memory limit; false (with error()) when refused.
  bool setLimit(std::uint64_t bytes);
  /// Moves process `pid` into the group; false (with error()) when refused.
  bool addProcess(pid_t pid);

 private:
  bool write(const std::string& file, const std::string& text);

  http_service::CgroupVersion version_ = http_service::CgroupVersion::V1;
  std::string directory_;
  std::string error_;
  bool made_ = false;
};

}  // namespace test_support
