// Blocks of other sizes than a pool block's.
#include "http_service/core/buffer.hpp"

namespace http_service {

Block Block::ofSize(std::size_t capacity) {
  // A request for 4096 bytes still gets a pool block and 4097 goes to the heap; reset() tells the
  // two apart by capacity alone.
  if (capacity <= kBlockSize) return pooled();
  char* data = static_cast<char*>(std::malloc(capacity));
  if (data == nullptr) throw std::bad_alloc();
  holdMemory(capacity);
  return Block(data, capacity);
}

Block Block::toGrow(std::size_t capacity, bool leader) noexcept {
  if (capacity <= kBlockSize) return tryPooled();
  MemoryAccount* account = ThreadAccount::current();
  // The account is asked before malloc, so a refusal costs no allocation, and a failed malloc must
  // return the hold.
  if (account != nullptr && !account->tryHold(capacity, Need::Grow, leader)) return Block();
  char* data = static_cast<char*>(std::malloc(capacity));
  if (data == nullptr) {
    if (account != nullptr) account->release(capacity);
    return Block();
  }
  return Block(data, capacity);
}

Block Block::copyOf(std::string_view bytes) {
  Block block = ofSize(bytes.size());
  // An empty view may hold a null pointer, which memcpy must not get.
  if (!bytes.empty()) std::memcpy(block.data_, bytes.data(), bytes.size());
  return block;
}

}  // namespace http_service
