// The memory this process may use, as the system describes it at the time of
// the call: the limits of its memory cgroup and of that cgroup's ancestors,
// and the machine's memory.
#pragma once

#include <cstdint>
#include <string>

namespace http_service {

enum class MemoryLimitSource { CgroupV2, CgroupV1, Machine };

struct MemoryLimit {
  std::uint64_t bytes = 0;
  MemoryLimitSource source = MemoryLimitSource::Machine;
  // The file the figure was read from: a cgroup's limit file, or
  // "/proc/meminfo", or "sysinfo" when that was not to be read; empty when
  // not even sysinfo answered.
  std::string origin;
};

/// The lowest of the memory limits that apply to this process (its cgroup's
/// and its ancestors', as memoryLimitFiles finds them) and the machine's
/// memory; on a tie, the cgroup's. A file that is missing, unreadable or not
/// a limit holds no limit. Never throws; `bytes` is UINT64_MAX only when not
/// even the machine's memory can be learned.
MemoryLimit readMemoryLimit() noexcept;

}  // namespace http_service
