// Reads the memory limits that apply to this process: the files that
// memoryLimitFiles names, and the machine's memory.
#include "http_service/shell/memory_limit.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "http_service/core/memory_limit_files.hpp"

namespace http_service {
namespace {

// Limit files hold a line; mountinfo on a host with thousands of mounts runs
// to megabytes. Anything larger is not what the kernel writes there.
constexpr std::size_t kLargestFile = 64u << 20;

// The whole of the file at `path`, or none when it cannot be opened or read.
std::optional<std::string> readWholeFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[16384];
  ssize_t n;
  do {
    n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
  } while ((n > 0 && text.size() <= kLargestFile) || (n < 0 && errno == EINTR));
  ::close(fd);
  if (n != 0) return std::nullopt;
  return text;
}

// The machine's memory as sysinfo(2) gives it: the same figure as MemTotal,
// for a sandbox whose /proc shows processes only (systemd's ProcSubset=pid,
// as serv's unit has it). Takes no memory, so it serves when nothing else
// can.
MemoryLimit memoryFromSysinfo() noexcept {
  MemoryLimit machine;
  machine.bytes = UINT64_MAX;
  struct sysinfo info;
  if (::sysinfo(&info) != 0) return machine;
  const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  if (info.totalram > UINT64_MAX / unit) return machine;
  machine.bytes = info.totalram * unit;
  machine.origin = "sysinfo";
  return machine;
}

// MemTotal from /proc/meminfo, where the machine's memory is stated: in a
// container whose /proc shows the container's share, that share.
MemoryLimit machineMemory() {
  if (const std::optional<std::string> meminfo = readWholeFile("/proc/meminfo")) {
    if (const std::optional<std::uint64_t> total = parseMemTotal(*meminfo)) {
      return {*total, MemoryLimitSource::Machine, "/proc/meminfo"};
    }
  }
  return memoryFromSysinfo();
}

// The lowest limit among the files, the first on a tie; none when no file
// states one.
std::optional<MemoryLimit> lowestCgroupLimit() {
  const std::optional<std::string> cgroups = readWholeFile("/proc/self/cgroup");
  const std::optional<std::string> mountinfo = readWholeFile("/proc/self/mountinfo");
  if (!cgroups || !mountinfo) return std::nullopt;
  std::optional<MemoryLimit> lowest;
  for (const LimitFile& file : memoryLimitFiles(*cgroups, *mountinfo)) {
    const std::optional<std::string> text = readWholeFile(file.path.c_str());
    if (!text) continue;
    const std::optional<std::uint64_t> bytes = parseLimit(file.format, *text);
    if (!bytes || (lowest && *bytes >= lowest->bytes)) continue;
    const MemoryLimitSource source =
        file.format == LimitFormat::MemoryMax ? MemoryLimitSource::CgroupV2 : MemoryLimitSource::CgroupV1;
    lowest = MemoryLimit{*bytes, source, file.path};
  }
  return lowest;
}

}  // namespace

MemoryLimit readMemoryLimit() noexcept {
  try {
    MemoryLimit machine = machineMemory();
    std::optional<MemoryLimit> cgroup = lowestCgroupLimit();
    if (cgroup && cgroup->bytes <= machine.bytes) return std::move(*cgroup);
    return machine;
  } catch (...) {
    // Only memory for the paths can run out here, at start: the machine's
    // figure is the one that needs none.
    return memoryFromSysinfo();
  }
}

}  // namespace http_service
