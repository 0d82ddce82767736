// Memory for connections: a per-thread pool of fixed 4096-byte blocks, and a
// growable byte buffer that does not zero what it allocates.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

namespace http_service {

inline constexpr std::size_t kBlockSize = 4096;

/// Takes a 4096-byte block from this thread's free list, or from the heap.
/// Throws std::bad_alloc when memory runs out.
char* acquireBlock();
/// Like acquireBlock(), but returns null when memory runs out.
char* tryAcquireBlock() noexcept;
/// Returns a block taken with acquireBlock() on this thread's free list
/// (null is ignored). Never allocates.
void releaseBlock(char* block) noexcept;

/// Gives a pool block back when it goes out of scope.
struct BlockRelease {
  void operator()(char* block) const noexcept { releaseBlock(block); }
};
using PoolBlock = std::unique_ptr<char, BlockRelease>;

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
