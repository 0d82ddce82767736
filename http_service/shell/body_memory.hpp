// Memory for a request body read whole: address space reserved ahead of the
// bytes and committed by the system only as bytes are written into it, so
// what a body holds never exceeds what has arrived plus one read, whatever
// length was declared. Growing moves the mapping, never a byte.
//
// Bodies of a megabyte come and go with every request under load, and
// faulting their memory in afresh each time costs more than the copying
// itself: a loop thread keeps some of the mappings it gave up (see
// BodyMemoryCache) and gives them back to the system once it is idle.
//
// A log line that must wait for its stream shares the body it logs rather
// than copy it (see BodyShare): the mapping goes once the body and every
// line that shares it are done with it.
//
// What reads may write into a mapping is counted on the thread's memory
// account before they may (see MemoryAccount), and stays counted while the
// mapping is kept; a shared mapping is counted on the budget itself, as
// whoever lets go of it last may be on another thread.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>

#include "http_service/core/free_list.hpp"

namespace http_service {

class BodyShare;

class BodyMemory {
 public:
  BodyMemory() = default;
  BodyMemory(const BodyMemory&) = delete;
  BodyMemory& operator=(const BodyMemory&) = delete;
  ~BodyMemory() { release(); }

  std::size_t size() const { return size_; }
  /// Room for the next reads: reserved and counted.
  std::size_t spare() const { return std::min(reserved_, counted_) - size_; }
  /// The memory counted for it: what its reads may have written.
  std::size_t counted() const { return counted_; }
  char* end() { return data_ + size_; }
  std::string_view view() const { return {data_, size_}; }
  /// Whether `bytes` lie in the body.
  bool holds(std::string_view bytes) const {
    const std::less<> before;
    return !bytes.empty() && !before(bytes.data(), data_) && !before(data_ + size_, bytes.data() + bytes.size());
  }
  /// Marks `n` bytes written at end() as part of the body.
  void commit(std::size_t n) { size_ += n; }

  /// Room for at least `extra` more bytes (the reservation at least
  /// doubles, up to `most` bytes in all when that is more than needed),
  /// counted on the thread's account as memory to grow with (Need::Grow;
  /// `leader` asks for the request that may grow past the budget's share).
  /// False when the account refuses it; throws std::bad_alloc when the
  /// address space is not to be had. Not once the memory is shared.
  bool reserveExtra(std::size_t extra, std::size_t most = SIZE_MAX, bool leader = false);
  /// Gives the memory up: to this thread's cache, or back to the system;
  /// shared memory stays until its last share goes too.
  void release() noexcept {
    if (data_ != nullptr || counted_ > 0) giveUp();
  }

  /// Keeps the bytes where they are for another holder, on any thread,
  /// until both have let go. Throws std::bad_alloc.
  BodyShare share();
  /// Body mappings shared and not yet given up, in the whole process.
  static std::size_t sharedMappings();

  // A shared mapping and how many hold it.
  struct Shared;

 private:
  void giveUp() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t reserved_ = 0;
  std::size_t counted_ = 0;
  Shared* shared_ = nullptr;
};

/// A hold on shared body memory (see BodyMemory::share); moves, does not copy.
class BodyShare {
 public:
  BodyShare() = default;
  BodyShare(BodyShare&& other) noexcept : shared_(other.shared_) { other.shared_ = nullptr; }
  BodyShare& operator=(BodyShare&& other) noexcept;
  ~BodyShare() { release(); }

  void release() noexcept;

 private:
  friend class BodyMemory;
  explicit BodyShare(BodyMemory::Shared* shared) : shared_(shared) {}
  BodyMemory::Shared* shared_ = nullptr;
};

/// The mappings a loop thread keeps for its next bodies while this lives on
/// it: enough for the bodies of the connections a busy loop serves at once,
/// within the share of the budget its loop gives it (`mostCounted`). Its
/// loop gives them back once it is idle.
struct KeptMappings {
  static constexpr std::size_t kCapacity = 16;
  // The largest mapping kept: larger ones go back to the system at once.
  static constexpr std::size_t kLargest = 4u << 20;
  struct Kept {
    char* data;
    std::size_t reserved;
    std::size_t counted;
  };
  Kept kept[kCapacity];
  std::size_t count = 0;
  std::size_t counted = 0;  // of the mappings kept
  std::size_t mostCounted = SIZE_MAX;

  KeptMappings() = default;
  KeptMappings(const KeptMappings&) = delete;
  KeptMappings& operator=(const KeptMappings&) = delete;
  ~KeptMappings() { giveBack(); }

  /// Gives every mapping kept back to the system.
  void giveBack() noexcept;
};
using BodyMemoryCache = ThreadOwned<KeptMappings>;

}  // namespace http_service
