// The per-thread pool of 4096-byte blocks.
#include "http_service/core/buffer.hpp"

#include <vector>

namespace http_service {

namespace {
// Blocks kept per thread beyond which released blocks go back to the heap, so
// a burst of busy connections does not pin its memory forever.
constexpr std::size_t kMaxPooledBlocks = 32;

struct BlockPool {
  // Room for every pooled block up front, so returning a block never allocates.
  BlockPool() { free.reserve(kMaxPooledBlocks); }
  std::vector<char*> free;
  ~BlockPool() {
    for (char* block : free) std::free(block);
  }
};

BlockPool& pool() {
  thread_local BlockPool p;
  return p;
}
}  // namespace

char* tryAcquireBlock() noexcept {
  BlockPool& p = pool();
  if (!p.free.empty()) {
    char* block = p.free.back();
    p.free.pop_back();
    return block;
  }
  return static_cast<char*>(std::malloc(kBlockSize));
}

char* acquireBlock() {
  char* block = tryAcquireBlock();
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void releaseBlock(char* block) noexcept {
  if (block == nullptr) return;
  BlockPool& p = pool();
  if (p.free.size() < kMaxPooledBlocks) {
    p.free.push_back(block);
    return;
  }
  std::free(block);
}

}  // namespace http_service
