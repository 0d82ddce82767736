// Memory for connections: blocks of bytes that know their size (most of them
// fixed 4096-byte blocks from a per-thread cache), counted on the thread's
// memory account, and a growable byte buffer that does not zero what it
// allocates.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "http_service/core/chunk_cache.hpp"
#include "http_service/core/free_list.hpp"
#include "http_service/core/memory_budget.hpp"

namespace http_service {

inline constexpr std::size_t kBlockSize = 4096;

/// Pool blocks given back on a thread are kept for its next ones while a
/// BlockCache lives on it.
using BlockCache = ThreadOwned<ChunkCache<kBlockSize>>;

/// Memory for bytes that knows its own size: a pool block of kBlockSize
/// bytes, or a heap buffer of any larger size, counted on the thread's
/// account (see MemoryAccount). Whoever holds one may write capacity() bytes
/// at data(). Going away, it gives a pool block back to the thread's cache
/// (see BlockCache) and frees any other; that never allocates.
class Block {
 public:
  Block() = default;
  /// A pool block. Throws std::bad_alloc when memory runs out.
  static Block pooled() {
    Block block = tryPooled();
    if (!block) throw std::bad_alloc();
    return block;
  }
  /// A pool block, or an empty Block when memory runs out.
  static Block tryPooled() noexcept {
    ChunkCache<kBlockSize>* cache = BlockCache::current();
    void* block = cache != nullptr ? cache->take() : std::malloc(kBlockSize);
    return Block(static_cast<char*>(block), kBlockSize);
  }
  /// At least `capacity` bytes: a pool block when that suffices, otherwise a
  /// heap buffer of exactly `capacity`. Throws std::bad_alloc.
  static Block ofSize(std::size_t capacity);
  /// ofSize() for a request that grows (see Need::Grow), `leader` saying
  /// whether it may grow past the budget's share: an empty Block when the
  /// thread's account refuses the memory or the heap has none.
  static Block toGrow(std::size_t capacity, bool leader) noexcept;
  /// A Block of ofSize(bytes.size()) holding a copy of `bytes` at its start.
  static Block copyOf(std::string_view bytes);

  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  Block(Block&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
  Block& operator=(Block&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~Block() { reset(); }

  char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  explicit operator bool() const { return data_ != nullptr; }
  /// Gives the memory back (to the pool or the heap); the Block is empty.
  void reset() noexcept {
    if (data_ == nullptr) return;
    // Only pool blocks have this size (ofSize makes larger ones only).
    if (capacity_ != kBlockSize) {
      std::free(data_);
      releaseMemory(capacity_);
    } else if (ChunkCache<kBlockSize>* cache = BlockCache::current()) {
      cache->give(data_);
    } else {
      std::free(data_);
    }
    data_ = nullptr;
    capacity_ = 0;
  }

 private:
  // An empty Block when `data` is null.
  Block(char* data, std::size_t capacity) : data_(data), capacity_(data != nullptr ? capacity : 0) {}

  char* data_ = nullptr;
  std::size_t capacity_ = 0;
};

/// A growable byte array whose new bytes are left uninitialised; growth uses
/// realloc so large buffers move without copying where the system allows.
/// Throws std::bad_alloc when memory runs out.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~ByteBuffer() { std::free(data_); }

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t spare() const { return capacity_ - size_; }
  std::string_view view() const { return {data_, size_}; }
  char* end() { return data_ + size_; }

  void reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
  }
  /// Makes room for at least `extra` more bytes, growing geometrically.
  void reserveExtra(std::size_t extra) {
    if (extra <= spare()) return;
    std::size_t want = size_ + extra;
    std::size_t doubled = capacity_ < 64 ? 64 : capacity_ * 2;
    reserve(want > doubled ? want : doubled);
  }
  void append(std::string_view bytes) {
    reserveExtra(bytes.size());
    if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  /// append() for bytes that fit the spare room (see reserveExtra).
  void appendFitting(std::string_view bytes) {
    if (bytes.empty()) return;
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  void push_back(char c) {
    reserveExtra(1);
    data_[size_++] = c;
  }
  /// Marks `n` bytes written into the spare space as part of the buffer.
  void commit(std::size_t n) { size_ += n; }
  void clear() { size_ = 0; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace http_service
