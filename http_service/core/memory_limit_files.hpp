// Which files hold the memory limits the kernel applies to this process, and
// what those files say. Worked out from the kernel's own description of the
// process: /proc/self/cgroup names its cgroups, /proc/self/mountinfo says
// where their hierarchies are mounted. Text in, values out: the shell reads
// the files (shell/memory_limit.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http_service {

enum class CgroupVersion { V1, V2 };

/// The cgroup whose memory controller governs this process.
struct MemoryCgroup {
  CgroupVersion version = CgroupVersion::V2;
  std::string_view path;  // within its hierarchy, as /proc/self/cgroup names it: "/", "/a/b"
};

/// From the text of /proc/self/cgroup: the v1 line whose controllers include
/// memory, else the v2 line ("0::/path"); none when there is neither. The
/// path points into `procSelfCgroup`.
std::optional<MemoryCgroup> findMemoryCgroup(std::string_view procSelfCgroup);

/// A cgroup file system as one line of /proc/self/mountinfo shows it.
struct CgroupMount {
  CgroupVersion version = CgroupVersion::V2;
  std::string root;        // the cgroup seen at the mount point, within its hierarchy
  std::string mountPoint;  // where that cgroup's directory is on this machine
  bool memory = false;     // v1: the hierarchy holds the memory controller
};

/// Every cgroup (v1) and cgroup2 mount in the text of /proc/self/mountinfo,
/// in order, with their paths' octal escapes ("\040" for a space) decoded.
std::vector<CgroupMount> findCgroupMounts(std::string_view mountinfo);

/// The directory of cgroup `path` under `mount`, then those of its ancestors
/// up to the mount's root; empty when `path` lies outside what the mount
/// shows (beside or above its root).
std::vector<std::string> cgroupDirectories(const CgroupMount& mount, std::string_view path);

/// How a limit file states its limit.
enum class LimitFormat {
  MemoryMax,          // v2 memory.max: bytes, or "max" for none
  LimitInBytes,       // v1 memory.limit_in_bytes: bytes, near 2^63 for none
  HierarchicalLimit,  // v1 memory.stat: its "hierarchical_memory_limit" line, as LimitInBytes
};

struct LimitFile {
  std::string path;
  LimitFormat format = LimitFormat::MemoryMax;
  bool operator==(const LimitFile&) const = default;
};

/// The files that hold the memory limits on this process, given the text of
/// /proc/self/cgroup and /proc/self/mountinfo. v2: memory.max of its cgroup
/// and of each ancestor the mount shows. v1: memory.limit_in_bytes of its
/// memory cgroup, then that cgroup's memory.stat, whose hierarchical limit is
/// the kernel's own lowest over every ancestor whose limit applies, those
/// above the mount's root too. Empty when the memory cgroup is not mounted
/// where this process can see it.
std::vector<LimitFile> memoryLimitFiles(std::string_view procSelfCgroup, std::string_view mountinfo);

/// The limit in bytes that a file of `format` holding `text` states; none for
/// "no limit" and for text that is not a limit.
std::optional<std::uint64_t> parseLimit(LimitFormat format, std::string_view text);

/// MemTotal from the text of /proc/meminfo, in bytes; none when it is missing
/// or malformed.
std::optional<std::uint64_t> parseMemTotal(std::string_view procMeminfo);

}  // namespace http_service
