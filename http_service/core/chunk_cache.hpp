// Memory of one size that a thread keeps for its next takers. A chunk given
// back is linked through its own first bytes, so keeping it costs nothing
// and never fails, and the cache grows to what its thread holds at once
// (every request of a batch included) instead of sending the rest through
// the heap, whose lock every thread shares.
//
// Chunks are counted on the thread's memory account from the heap to the
// heap, kept or not: keeping is holding. The thread trims its cache now and
// then of what it did not take lately, and a cache never keeps more than the
// share of the budget its thread gives it.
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
    if (chunk == nullptr) {
      chunk = std::malloc(Size);
      if (chunk != nullptr) holdMemory(Size);
      return chunk;
    }
    kept_ = *static_cast<void**>(chunk);
    if (--keptCount_ < leastKept_) leastKept_ = keptCount_;
    return chunk;
  }
  /// Keeps `chunk`, one of this thread's, unless the cache is full.
  void give(void* chunk) noexcept {
    if (keptCount_ >= mostKept_) return drop(chunk);
    *static_cast<void**>(chunk) = kept_;
    kept_ = chunk;
    ++keptCount_;
  }

  /// Gives back to the heap the chunks that stayed kept since the last call:
  /// what was not taken when the most were in use at once. Returns how many.
  std::size_t trim() noexcept {
    const std::size_t before = keptCount_;
    trimTo(keptCount_ - leastKept_);
    leastKept_ = keptCount_;
    return before - keptCount_;
  }
  /// Keeps at most `most` chunks from now on.
  void keepAtMost(std::size_t most) noexcept {
    mostKept_ = most;
    trimTo(most);
  }
  std::size_t kept() const { return keptCount_; }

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
    if (leastKept_ > keptCount_) leastKept_ = keptCount_;
  }

  void* kept_ = nullptr;
  std::size_t keptCount_ = 0;
  std::size_t leastKept_ = 0;  // the fewest kept since the last trim
  std::size_t mostKept_ = SIZE_MAX;
};

}  // namespace http_service
