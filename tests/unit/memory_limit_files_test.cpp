// Tests of the memory limit files: which files the text of /proc/self/cgroup
// and /proc/self/mountinfo point to on the layouts serv meets (v1, v2, hybrid,
// containers), and the values of those files and of /proc/meminfo.
#include "http_service/core/memory_limit_files.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string_view>
#include <vector>

namespace http_service {

void PrintTo(const LimitFile& file, std::ostream* out) {
  static const char* const kFormats[] = {"MemoryMax", "LimitInBytes", "HierarchicalLimit"};
  *out << "{" << file.path << ", " << kFormats[static_cast<int>(file.format)] << "}";
}

namespace {

constexpr auto kMax = LimitFormat::MemoryMax;
constexpr auto kV1 = LimitFormat::LimitInBytes;
constexpr auto kStat = LimitFormat::HierarchicalLimit;

// A build machine with cgroup v1, the memory hierarchy at
// /sys/fs/cgroup/memory, an empty unified hierarchy beside it, and the
// process in a nested memory cgroup of its own.
constexpr std::string_view kV1HostCgroup =
    "9:name=systemd:/\n"
    "8:pids:/\n"
    "7:blkio:/\n"
    "6:freezer:/\n"
    "5:devices:/\n"
    "4:memory:/process_api/8e58208556a36e7beb2ea28b4be6f660\n"
    "3:cpuset:/\n"
    "2:cpuacct:/\n"
    "1:cpu:/\n"
    "0::/\n";
constexpr std::string_view kV1HostMounts =
    "26 32 0:24 / /proc rw,relatime - proc proc rw\n"
    "27 32 0:25 / /sys rw,relatime - sysfs sysfs rw\n"
    "32 2 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "38 36 0:34 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
    "39 36 0:35 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "41 36 0:37 / /sys/fs/cgroup/devices rw,relatime - cgroup cgroup rw,devices\n"
    "45 36 0:41 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,name=systemd\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

// A current systemd host: cgroup v2 only, mounted with the options systemd
// gives it, and optional fields before the separator.
constexpr std::string_view kV2HostCgroup = "0::/user.slice/user-1000.slice/session-3.scope\n";
constexpr std::string_view kV2HostMounts =
    "22 28 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "28 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro\n"
    "31 21 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n"
    "33 21 0:28 / /sys/fs/bpf rw,nosuid,nodev,noexec,relatime shared:11 - bpf bpf rw,mode=700\n";

// systemd's hybrid layout: every controller on v1, v2 mounted empty.
constexpr std::string_view kHybridCgroup =
    "12:memory:/user.slice/user-1000.slice/session-3.scope\n"
    "1:name=systemd:/user.slice/user-1000.slice/session-3.scope\n"
    "0::/user.slice/user-1000.slice/session-3.scope\n";
constexpr std::string_view kHybridMounts =
    "25 24 0:22 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:4 - tmpfs tmpfs ro,mode=755\n"
    "26 25 0:23 / /sys/fs/cgroup/unified rw,nosuid,nodev,noexec,relatime shared:5 - cgroup2 cgroup2 "
    "rw,nsdelegate\n"
    "27 25 0:24 / /sys/fs/cgroup/systemd rw,nosuid,nodev,noexec,relatime shared:6 - cgroup cgroup "
    "rw,xattr,name=systemd\n"
    "36 25 0:33 / /sys/fs/cgroup/memory rw,nosuid,nodev,noexec,relatime shared:16 - cgroup cgroup rw,memory\n";

struct FilesCase {
  const char* name;
  std::string_view cgroup;
  std::string_view mountinfo;
  std::vector<LimitFile> want;
};

const std::vector<FilesCase>& filesCases() {
  static const std::vector<FilesCase> cases = {
      // v1: the memory line, not the first or the unified one; its own limit,
      // then memory.stat for the ancestors.
      {"v1 host, nested memory cgroup",
       kV1HostCgroup,
       kV1HostMounts,
       {{"/sys/fs/cgroup/memory/process_api/8e58208556a36e7beb2ea28b4be6f660/memory.limit_in_bytes", kV1},
        {"/sys/fs/cgroup/memory/process_api/8e58208556a36e7beb2ea28b4be6f660/memory.stat", kStat}}},
      // The hybrid's unified line names a cgroup too, but holds no memory.
      {"hybrid: the v1 memory hierarchy, not the unified one",
       kHybridCgroup,
       kHybridMounts,
       {{"/sys/fs/cgroup/memory/user.slice/user-1000.slice/session-3.scope/memory.limit_in_bytes", kV1},
        {"/sys/fs/cgroup/memory/user.slice/user-1000.slice/session-3.scope/memory.stat", kStat}}},
      // v2: every ancestor up to the mount's root, own first; the type
      // decides, not "memory" somewhere in the options.
      {"v2 host: own cgroup and every ancestor",
       kV2HostCgroup,
       kV2HostMounts,
       {{"/sys/fs/cgroup/user.slice/user-1000.slice/session-3.scope/memory.max", kMax},
        {"/sys/fs/cgroup/user.slice/user-1000.slice/memory.max", kMax},
        {"/sys/fs/cgroup/user.slice/memory.max", kMax},
        {"/sys/fs/cgroup/memory.max", kMax}}},

      // The root cgroup: the mount point itself, with no doubled slash.
      {"v2 root cgroup",
       "0::/\n",
       "31 21 0:26 / /sys/fs/cgroup rw,relatime shared:9 - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/memory.max", kMax}}},
      {"v1 root cgroup",
       "4:memory:/\n0::/\n",
       kV1HostMounts,
       {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", kV1}, {"/sys/fs/cgroup/memory/memory.stat", kStat}}},

      // Containers: the mount's root is the container's own cgroup (a
      // cgroup namespace shows it as "/"; without one it is the cgroup's full
      // path), or a prefix of it.
      {"container in a cgroup namespace",
       "0::/\n",
       "612 610 0:26 / /sys/fs/cgroup ro,nosuid,nodev,noexec,relatime - cgroup2 cgroup2 rw,nsdelegate\n",
       {{"/sys/fs/cgroup/memory.max", kMax}}},
      {"v1 container, mount root is its own cgroup",
       "13:memory:/docker/3f2a9c41d7e8\n12:cpu,cpuacct:/docker/3f2a9c41d7e8\n0::/system.slice/containerd.service\n",
       "701 695 0:36 /docker/3f2a9c41d7e8 /sys/fs/cgroup/memory ro,nosuid,nodev,noexec,relatime master:17 - "
       "cgroup cgroup rw,memory\n",
       {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", kV1}, {"/sys/fs/cgroup/memory/memory.stat", kStat}}},
      {"v2 mount root a prefix of the cgroup: ancestors stop at the mount",
       "0::/kubepods.slice/kubepods-pod1.slice/cri-containerd-ab12.scope\n",
       "812 800 0:26 /kubepods.slice /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/kubepods-pod1.slice/cri-containerd-ab12.scope/memory.max", kMax},
        {"/sys/fs/cgroup/kubepods-pod1.slice/memory.max", kMax},
        {"/sys/fs/cgroup/memory.max", kMax}}},
      {"mount root a prefix of the name only: not this cgroup's mount",
       "0::/podA2/app\n",
       "812 800 0:26 /podA /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n",
       {}},
      {"cgroup above the mount's root: no files",
       "0::/../../user.slice\n",
       "812 800 0:26 / /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n",
       {}},

      // Mount points with escaped characters (space, backslash), and the
      // hierarchy mounted at "/".
      {"escaped mount point",
       "0::/serv\n",
       "90 28 0:40 / /run/cg\\040test\\134x rw,relatime - cgroup2 none rw\n",
       {{"/run/cg test\\x/serv/memory.max", kMax}, {"/run/cg test\\x/memory.max", kMax}}},
      {"hierarchy mounted at /",
       "0::/a\n",
       "90 1 0:40 / / rw,relatime - cgroup2 none rw\n",
       {{"/a/memory.max", kMax}, {"/memory.max", kMax}}},

      // Several mounts: of the hierarchy's own type and controller, and the
      // one that shows the most ancestors.
      {"v1: the memory mount among several v1 mounts, not the first",
       "4:memory:/a\n",
       "37 36 0:33 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
       "40 36 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
       {{"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", kV1}, {"/sys/fs/cgroup/memory/a/memory.stat", kStat}}},
      {"v2: a bind mount of the own cgroup listed first",
       "0::/a/b\n",
       "31 21 0:26 /a/b /run/inner rw - cgroup2 cgroup2 rw\n"
       "32 21 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/a/b/memory.max", kMax}, {"/sys/fs/cgroup/a/memory.max", kMax},
        {"/sys/fs/cgroup/memory.max", kMax}}},
      {"v1: a mount of another cgroup listed first",
       "4:memory:/a\n",
       "40 36 0:36 /other /mnt/other rw - cgroup cgroup rw,memory\n"
       "41 36 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
       {{"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", kV1}, {"/sys/fs/cgroup/memory/a/memory.stat", kStat}}},
      {"v1 memory co-mounted with other controllers",
       "3:cpu,memory:/a\n",
       "40 36 0:36 / /sys/fs/cgroup/cpu,memory rw - cgroup cgroup rw,cpu,memory\n",
       {{"/sys/fs/cgroup/cpu,memory/a/memory.limit_in_bytes", kV1},
        {"/sys/fs/cgroup/cpu,memory/a/memory.stat", kStat}}},
      {"colon in a cgroup name",
       "0::/system.slice/a:b\n",
       "31 21 0:26 /system.slice /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/a:b/memory.max", kMax}, {"/sys/fs/cgroup/memory.max", kMax}}},

      // Nothing to read: memory on v1 but not mounted here, a mount line
      // without its separator, text that is no cgroup list.
      {"v1 memory not mounted: the unified mount holds no memory",
       "4:memory:/a\n0::/a\n",
       "46 36 0:42 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
       {}},
      {"mount line without its separator",
       "4:memory:/a\n",
       "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime cgroup cgroup rw,memory\n",
       {}},
      {"garbage", "memory\n::\n", kV1HostMounts, {}},
      {"empty", "", "", {}},
  };
  return cases;
}

TEST(MemoryLimitFiles, EveryLayout) {
  for (const FilesCase& c : filesCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memoryLimitFiles(c.cgroup, c.mountinfo), c.want);
  }
}

// Each file's text as the kernel writes it, and what is not a limit.
struct ValueCase {
  const char* name;
  LimitFormat format;
  std::string_view text;
  std::optional<std::uint64_t> want;
};

constexpr std::uint64_t k64MiB = 64u << 20;

const ValueCase kValueCases[] = {
    // v2 memory.max.
    {"v2 bytes", kMax, "67108864\n", k64MiB},
    {"v2 bytes without a line feed", kMax, "67108864", k64MiB},
    {"v2 max", kMax, "max\n", std::nullopt},
    {"v2 zero is a limit", kMax, "0\n", 0},
    {"v2 suffix", kMax, "64M\n", std::nullopt},
    {"v2 negative", kMax, "-1\n", std::nullopt},
    {"v2 two line feeds", kMax, "67108864\n\n", std::nullopt},
    {"v2 beyond 64 bits", kMax, "18446744073709551616\n", std::nullopt},
    {"v2 empty", kMax, "", std::nullopt},
    // v1 memory.limit_in_bytes: no limit is near 2^63, whatever the page size.
    {"v1 bytes", kV1, "67108864\n", k64MiB},
    {"v1 no limit, 4 KiB pages", kV1, "9223372036854771712\n", std::nullopt},
    {"v1 no limit, 64 KiB pages", kV1, "9223372036854710272\n", std::nullopt},
    {"v1 from 2^62 on is no limit", kV1, "4611686018427387904\n", std::nullopt},
    {"v1 below 2^62 is a limit", kV1, "4611686018427383808\n", 4611686018427383808u},
    {"v1 no limit of a 32-bit kernel reads as a limit", kV1, "8796093018112\n", 8796093018112u},
    {"v1 max is not a v1 value", kV1, "max\n", std::nullopt},
    {"v1 leading space", kV1, " 67108864\n", std::nullopt},
    // v1 memory.stat: the one line, not its neighbours.
    {"stat limited",
     kStat,
     "cache 6586368\nrss 1978368\nunevictable 0\nhierarchical_memory_limit 67108864\n"
     "hierarchical_memsw_limit 9223372036854771712\ntotal_cache 6586368\n",
     k64MiB},
    {"stat unlimited",
     kStat,
     "cache 0\nhierarchical_memory_limit 9223372036854771712\nhierarchical_memsw_limit 9223372036854771712\n",
     std::nullopt},
    {"stat without the line", kStat, "cache 0\nrss 67108864\ntotal_rss 67108864\n", std::nullopt},
};

TEST(MemoryLimitFiles, LimitValues) {
  for (const ValueCase& c : kValueCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseLimit(c.format, c.text), c.want);
  }
}

TEST(MemoryLimitFiles, MemTotal) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"first line", "MemTotal:       24678064 kB\nMemFree:        23748012 kB\n", 24678064ull * 1024},
      {"not the first line", "MemFree:  1 kB\nMemTotal:  2 kB\n", 2048},
      {"missing", "MemFree:        23748012 kB\n", std::nullopt},
      {"another unit", "MemTotal: 24 MB\n", std::nullopt},
      {"bytes beyond 64 bits", "MemTotal: 18014398509481984 kB\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseMemTotal(c.text), c.want);
  }
}

}  // namespace
}  // namespace http_service
