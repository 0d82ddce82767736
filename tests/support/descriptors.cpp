// Descriptor counts and file contents.
#include "support/descriptors.hpp"

#include <dirent.h>

#include <thread>

namespace test_support {

std::size_t openDescriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  // A directory that cannot be opened, for example because the process is gone, counts as 0, which
  // meets any limit awaitDescriptors() is given.
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  // This process's list holds the directory stream's own descriptor.
  return pid == ::getpid() && count > 0 ? count - 1 : count;
}

std::size_t awaitDescriptors(std::size_t atMost, std::chrono::milliseconds timeout, pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t count = openDescriptors(pid);
  // The count taken before the loop means a zero timeout still returns a real one.
  while (count > atMost && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = openDescriptors(pid);
  }
  return count;
}

std::string fileContents(int fd) {
  std::string text;
  char buf[4096];
  off_t offset = 0;
  // A 5000-byte file takes reads of 4096, 904 and 0 bytes; an error ends the loop just as the end
  // of the file does, leaving the text read so far.
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, offset)) > 0; offset += n) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

}  // namespace test_support
