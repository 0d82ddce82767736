// A process's descriptors, counted to show that a server gives back what it
// took, and the whole of a file read without moving its descriptor's offset.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace test_support {

/// The descriptors `pid` holds (this process: not counting the one that
/// lists them).
std::size_t openDescriptors(pid_t pid = ::getpid());

/// Polls openDescriptors(pid) until it is at most `atMost` or `timeout`
/// passes; returns the last count seen.
std::size_t awaitDescriptors(std::size_t atMost, std::chrono::milliseconds timeout, pid_t pid = ::getpid());

/// Everything the file open on `fd` holds, from its start (pread: the
/// descriptor's offset stays where its writer left it).
std::string fileContents(int fd);

}  // namespace test_support
