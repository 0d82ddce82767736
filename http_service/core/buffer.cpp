// Blocks: pool blocks come from the calling thread's BlockPool when it has
// one and keeps one, otherwise from the heap.
#include "http_service/core/buffer.hpp"

namespace http_service {

Block Block::tryPooled() noexcept {
  char* block = BlockPool::take();
  if (block == nullptr) block = static_cast<char*>(std::malloc(kBlockSize));
  return block != nullptr ? Block(block, kBlockSize) : Block();
}

Block Block::pooled() {
  Block block = tryPooled();
  if (!block) throw std::bad_alloc();
  return block;
}

Block Block::ofSize(std::size_t capacity) {
  if (capacity <= kBlockSize) return pooled();
  char* data = static_cast<char*>(std::malloc(capacity));
  if (data == nullptr) throw std::bad_alloc();
  return Block(data, capacity);
}

Block Block::copyOf(std::string_view bytes) {
  Block block = ofSize(bytes.size());
  if (!bytes.empty()) std::memcpy(block.data_, bytes.data(), bytes.size());
  return block;
}

void Block::reset() noexcept {
  if (data_ == nullptr) return;
  // Only pool blocks have this size (ofSize makes larger ones only).
  if (capacity_ == kBlockSize)
    BlockPool::give(data_);
  else
    std::free(data_);
  data_ = nullptr;
  capacity_ = 0;
}

}  // namespace http_service
