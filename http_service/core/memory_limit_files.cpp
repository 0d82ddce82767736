// The memory limit files of this process, found from /proc/self/cgroup and
// /proc/self/mountinfo, and the values of those files and of /proc/meminfo.
#include "http_service/core/memory_limit_files.hpp"

#include <charconv>

#include "http_service/core/text.hpp"

namespace http_service {
namespace {

// The line at the front of `rest`, without its line feed; `rest` moves past it.
std::string_view takeLine(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return line;
}

// The text up to the first `separator` in `rest`, or all of it; `rest`
// moves past the separator.
std::string_view takeUntil(std::string_view& rest, char separator) {
  const std::size_t end = rest.find(separator);
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return field;
}

// Whether the comma-separated `list` has `item` as one of its elements.
bool listHas(std::string_view list, std::string_view item) {
  while (!list.empty()) {
    if (takeUntil(list, ',') == item) return true;
  }
  return false;
}

constexpr bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }

// The kernel writes a space, tab, line feed or backslash in a mountinfo path
// as a backslash and three octal digits.
std::string unescapeMountPath(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && isOctalDigit(field[i + 1]) && isOctalDigit(field[i + 2]) &&
        isOctalDigit(field[i + 3])) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The mount that shows the most of `cgroup`'s ancestors among those of its
// hierarchy, with the directories it shows; none when no mount shows it.
std::vector<std::string> bestDirectories(const std::vector<CgroupMount>& mounts, const MemoryCgroup& cgroup) {
  std::vector<std::string> best;
  for (const CgroupMount& mount : mounts) {
    if (mount.version != cgroup.version) continue;
    if (mount.version == CgroupVersion::V1 && !mount.memory) continue;
    std::vector<std::string> directories = cgroupDirectories(mount, cgroup.path);
    // A mount whose root lies higher up shows more ancestors, and so more
    // of the limits that apply.
    if (directories.size() > best.size()) best = std::move(directories);
  }
  return best;
}

std::string fileIn(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// A whole file of decimal bytes, with or without its line feed.
std::optional<std::uint64_t> parseBytes(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// v1 shows "no limit" as the largest page count it keeps times the page
// size: 9223372036854771712 (2^63 - 4096) with 4 KiB pages, a little less
// with larger ones. No real limit comes near: anything from 2^62 on is none.
// (A 32-bit kernel shows about 8 TiB instead, more than such a machine has,
// so the machine's own memory is the lower limit there.)
constexpr std::uint64_t kV1NoLimitFrom = std::uint64_t{1} << 62;

std::optional<std::uint64_t> parseV1Limit(std::string_view text) {
  const std::optional<std::uint64_t> bytes = parseBytes(text);
  if (!bytes || *bytes >= kV1NoLimitFrom) return std::nullopt;
  return bytes;
}

// The value of the line "`key` value" among the lines of `text`.
std::optional<std::string_view> keyedValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    std::string_view value = takeLine(text);
    if (takeUntil(value, ' ') == key) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<MemoryCgroup> findMemoryCgroup(std::string_view procSelfCgroup) {
  std::optional<MemoryCgroup> unified;
  while (!procSelfCgroup.empty()) {
    // "hierarchy-id:controller-list:path"; the path itself may hold colons.
    std::string_view rest = takeLine(procSelfCgroup);
    const std::string_view id = takeUntil(rest, ':');
    const std::string_view controllers = takeUntil(rest, ':');
    const std::string_view path = rest;
    if (path.empty() || path.front() != '/') continue;
    // A v1 hierarchy that holds the memory controller is where memory is
    // counted: the controller is then in no other hierarchy, v2's included.
    if (listHas(controllers, "memory")) return MemoryCgroup{CgroupVersion::V1, path};
    if (id == "0" && controllers.empty()) unified = MemoryCgroup{CgroupVersion::V2, path};
  }
  return unified;
}

std::vector<CgroupMount> findCgroupMounts(std::string_view mountinfo) {
  std::vector<CgroupMount> mounts;
  while (!mountinfo.empty()) {
    // "id parent major:minor root mount-point options [optional fields...]
    //  - type source super-options"
    std::string_view rest = takeLine(mountinfo);
    std::string_view fields[5];
    for (std::string_view& field : fields) field = takeUntil(rest, ' ');
    // The optional fields end at a lone "-".
    std::string_view field;
    do field = takeUntil(rest, ' ');
    while (!rest.empty() && field != "-");
    if (field != "-") continue;
    const std::string_view type = takeUntil(rest, ' ');
    takeUntil(rest, ' ');  // the source
    const std::string_view superOptions = takeUntil(rest, ' ');

    CgroupMount mount;
    if (type == "cgroup") {
      mount.version = CgroupVersion::V1;
      mount.memory = listHas(superOptions, "memory");
    } else if (type != "cgroup2") {
      continue;
    }
    mount.root = unescapeMountPath(fields[3]);
    mount.mountPoint = unescapeMountPath(fields[4]);
    if (mount.root.empty() || mount.root.front() != '/' || mount.mountPoint.empty()) continue;
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

std::vector<std::string> cgroupDirectories(const CgroupMount& mount, std::string_view path) {
  // What of `path` lies below the mount's root: "" for the root itself,
  // "/b/c" for "/a/b/c" under a root of "/a".
  std::string_view below;
  if (mount.root == "/") {
    below = path == "/" ? std::string_view() : path;
  } else if (path == mount.root) {
    below = {};
  } else if (path.size() > mount.root.size() && path.substr(0, mount.root.size()) == mount.root &&
             path[mount.root.size()] == '/') {
    below = path.substr(mount.root.size());
  } else {
    return {};
  }
  // A cgroup outside the process's cgroup namespace is named with ".." from
  // there: the mount does not show it.
  for (std::string_view rest = below.substr(below.empty() ? 0 : 1); !rest.empty();) {
    if (takeUntil(rest, '/') == "..") return {};
  }
  const std::string_view top = mount.mountPoint == "/" ? std::string_view() : std::string_view(mount.mountPoint);
  std::vector<std::string> directories;
  for (;;) {
    std::string directory(top);
    directory += below;
    directories.push_back(directory.empty() ? "/" : directory);
    if (below.empty()) break;
    const std::size_t parent = below.rfind('/');
    below = below.substr(0, parent == std::string_view::npos ? 0 : parent);
  }
  return directories;
}

std::vector<LimitFile> memoryLimitFiles(std::string_view procSelfCgroup, std::string_view mountinfo) {
  const std::optional<MemoryCgroup> cgroup = findMemoryCgroup(procSelfCgroup);
  if (!cgroup) return {};
  const std::vector<std::string> directories = bestDirectories(findCgroupMounts(mountinfo), *cgroup);
  if (directories.empty()) return {};
  std::vector<LimitFile> files;
  if (cgroup->version == CgroupVersion::V2) {
    // v2 has no file that sums up the ancestors: every one that the mount
    // shows is read. (The root has no memory.max; its absence is no limit.)
    for (const std::string& directory : directories) {
      files.push_back({fileIn(directory, "memory.max"), LimitFormat::MemoryMax});
    }
  } else {
    // The cgroup's own limit comes first so that a limit set there is named
    // as its own file; memory.stat adds the ancestors' in one figure,
    // following use_hierarchy as the kernel does.
    files.push_back({fileIn(directories.front(), "memory.limit_in_bytes"), LimitFormat::LimitInBytes});
    files.push_back({fileIn(directories.front(), "memory.stat"), LimitFormat::HierarchicalLimit});
  }
  return files;
}

std::optional<std::uint64_t> parseLimit(LimitFormat format, std::string_view text) {
  switch (format) {
    case LimitFormat::MemoryMax:
      if (text == "max\n" || text == "max") return std::nullopt;
      return parseBytes(text);
    case LimitFormat::LimitInBytes:
      return parseV1Limit(text);
    case LimitFormat::HierarchicalLimit:
      if (const std::optional<std::string_view> value = keyedValue(text, "hierarchical_memory_limit")) {
        return parseV1Limit(*value);
      }
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parseMemTotal(std::string_view procMeminfo) {
  while (!procMeminfo.empty()) {
    // "MemTotal:       24678064 kB"
    std::string_view value = takeLine(procMeminfo);
    if (takeUntil(value, ':') != "MemTotal") continue;
    value = trimSpaceTab(value);
    if (value.size() < 3 || value.substr(value.size() - 3) != " kB") return std::nullopt;
    const std::optional<std::uint64_t> kibibytes = parseBytes(trimSpaceTab(value.substr(0, value.size() - 3)));
    if (!kibibytes || *kibibytes > UINT64_MAX / 1024) return std::nullopt;
    return *kibibytes * 1024;
  }
  return std::nullopt;
}

}  // namespace http_service
