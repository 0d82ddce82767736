// Memory of one size that a thread keeps for its next takers. A chunk given
// back is linked through its own first bytes, so keeping it costs nothing
// and never fails, and the cache grows to what its thread holds at once
// (every request of a batch included) instead of sending the rest through
// the heap, whose lock every thread shares.
//
// Chunks are counted on the thread's memory account from the heap to the
// heap, kept or not: keeping is holding. The thread trims its cache now and
// then to what it lately held at once, and a cache never keeps more than
// the share of the budget its thread gives it.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "http_service/core/memory_budget.hpp"

namespace http_service {

template <std::size_t Size>
class ChunkCache {
  static_assert(Size >= sizeof(void*));

 public:
  ChunkCache() = default;
  ChunkCache(const ChunkCache&) = delete;
  ChunkCache& operator=(const ChunkCache&) = delete;
  ~ChunkCache() { trimTo(0); }

  /// A chunk of Size bytes: one kept, else one from the heap; null when the
  /// heap has none.
  void* take() noexcept {
    void* chunk = kept_;
    if (chunk != nullptr) {
      kept_ = *static_cast<void**>(chunk);
      --keptCount_;
    } else {
      chunk = std::malloc(Size);
      if (chunk == nullptr) return nullptr;
      holdMemory(Size);
    }
    if (++inUse_ > mostInUse_) mostInUse_ = inUse_;
    return chunk;
  }
  /// Keeps `chunk`, one of this thread's, unless the cache is full.
  void give(void* chunk) noexcept {
    if (inUse_ > 0) --inUse_;
    if (keptCount_ >= mostKept_) return drop(chunk);
    *static_cast<void**>(chunk) = kept_;
    kept_ = chunk;
    ++keptCount_;
  }

  /// Gives back to the heap what is kept beyond what was in use at once
  /// since the last call, beyond what is in use now.
  void trim() noexcept {
    trimTo(mostInUse_ - inUse_);
    mostInUse_ = inUse_;
  }
  /// Gives back to the heap everything kept.
  void emptyOut() noexcept {
    trimTo(0);
    mostInUse_ = inUse_;
  }
  /// Keeps at most `most` chunks from now on.
  void keepAtMost(std::size_t most) noexcept {
    mostKept_ = most;
    trimTo(most);
  }
  std::size_t kept() const { return keptCount_; }
  std::size_t inUse() const { return inUse_; }

 private:
  void drop(void* chunk) noexcept {
    std::free(chunk);
    releaseMemory(Size);
  }
  void trimTo(std::size_t keep) noexcept {
    while (keptCount_ > keep) {
      void* chunk = kept_;
      kept_ = *static_cast<void**>(chunk);
      --keptCount_;
      drop(chunk);
    }
  }

  void* kept_ = nullptr;
  std::size_t keptCount_ = 0;
  std::size_t inUse_ = 0;      // taken and not given back
  std::size_t mostInUse_ = 0;  // since the last trim
  std::size_t mostKept_ = SIZE_MAX;
};

}  // namespace http_service
