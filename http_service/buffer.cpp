// The per-thread pool of 4096-byte blocks.
#include "http_service/buffer.hpp"

#include <vector>

namespace http_service {

namespace {
// Blocks kept per thread beyond which released blocks go back to the heap, so
// a burst of busy connections does not pin its memory forever.
constexpr std::size_t kMaxPooledBlocks = 256;

struct BlockPool {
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

char* acquireBlock() {
  BlockPool& p = pool();
  if (!p.free.empty()) {
    char* block = p.free.back();
    p.free.pop_back();
    return block;
  }
  void* block = std::malloc(kBlockSize);
  if (block == nullptr) throw std::bad_alloc();
  return static_cast<char*>(block);
}

void releaseBlock(char* block) {
  if (block == nullptr) return;
  BlockPool& p = pool();
  if (p.free.size() < kMaxPooledBlocks) {
    p.free.push_back(block);
    return;
  }
  std::free(block);
}

}  // namespace http_service
