// Body memory: anonymous mappings that grow with mremap.
#include "http_service/shell/body_memory.hpp"

#include "http_service/core/memory_budget.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <utility>

namespace http_service {

struct BodyMemory::Shared {
  std::atomic<std::size_t> holders;
  char* data;
  std::size_t reserved;
  std::size_t counted;     // on `budget`, while shared
  std::shared_ptr<MemoryBudget> budget;  // the budget of the thread that shared it, if any
  std::thread::id owner;   // the thread whose cache may keep the mapping
};

namespace {
// The first reservation, and the steps in which what reads may write is
// counted: one large read's worth.
constexpr std::size_t kFirstReservation = 64u << 10;

std::size_t pageRounded(std::size_t n) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not follow mremap: the range a move leaves keeps the
// accesses of its old owner, and another thread's mapping that lands there
// later looks like a race with them. Under it, a move is a new mapping, a
// copy and an unmap, each of which it follows.
void* moved(char* data, std::size_t size, std::size_t reserved, std::size_t reserve) {
  void* mapped = ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  std::memcpy(mapped, data, size);
  ::munmap(data, reserved);
  return mapped;
}
#else
void* moved(char* data, std::size_t, std::size_t reserved, std::size_t reserve) {
  void* mapped = ::mremap(data, reserved, reserve, MREMAP_MAYMOVE);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  return mapped;
}
#endif

std::atomic<std::size_t> sharedMappingCount{0};

// Gives a mapping up, `counted` bytes of it on the calling thread's
// account: to the thread's cache while it keeps one with room, where it
// stays counted; otherwise back to the system.
void giveUp(char* data, std::size_t reserved, std::size_t counted) noexcept {
  KeptMappings* cache = BodyMemoryCache::current();
  if (cache != nullptr && cache->count < KeptMappings::kCapacity && reserved <= KeptMappings::kLargest &&
      cache->counted + counted <= cache->mostCounted) {
    cache->kept[cache->count++] = KeptMappings::Kept{data, reserved, counted};
    cache->counted += counted;
  } else {
    ::munmap(data, reserved);
    releaseMemory(counted);
  }
}

// One holder of a shared mapping lets go; the last gives it up, to the cache
// of the thread that shared it when that is the one, else to the system
// (another thread's cache is not ours to fill). The one place a shared
// mapping goes.
void letGo(BodyMemory::Shared* shared) noexcept {
  if (shared->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (shared->owner == std::this_thread::get_id()) {
    // Back on the account of the thread that shared it.
    holdMemory(shared->counted);
    giveUp(shared->data, shared->reserved, shared->counted);
  } else {
    ::munmap(shared->data, shared->reserved);
  }
  if (shared->budget != nullptr) shared->budget->remove(shared->counted);
  sharedMappingCount.fetch_sub(1, std::memory_order_relaxed);
  delete shared;
}
}  // namespace

bool BodyMemory::reserveExtra(std::size_t extra, std::size_t most, bool leader) {
  if (extra <= spare()) return true;
  assert(shared_ == nullptr);
  const std::size_t want = size_ + extra;
  if (want < size_) throw std::bad_alloc();
  if (data_ == nullptr) {
    // A kept mapping, counted already as far as reads wrote into it.
    KeptMappings* cache = BodyMemoryCache::current();
    if (cache != nullptr && cache->count > 0) {
      const KeptMappings::Kept& kept = cache->kept[--cache->count];
      cache->counted -= kept.counted;
      data_ = kept.data;
      reserved_ = kept.reserved;
      counted_ = kept.counted;
    }
  }
  if (want > counted_) {
    // Counted in steps of a large read, never past `most`.
    const std::size_t count = std::max(want, std::min(most, counted_ + kFirstReservation));
    MemoryAccount* account = ThreadAccount::current();
    if (account != nullptr && !account->tryHold(count - counted_, Need::Grow, leader)) return false;
    counted_ = count;
  }
  if (want <= reserved_) return true;
  std::size_t reserve = std::max({want, 2 * reserved_, kFirstReservation});
  reserve = pageRounded(std::max(want, std::min(reserve, most)));
  if (data_ == nullptr) {
    void* mapped = ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(mapped);
  } else {
    data_ = static_cast<char*>(moved(data_, size_, reserved_, reserve));
  }
  reserved_ = reserve;
  return true;
}

void BodyMemory::giveUp() noexcept {
  if (data_ == nullptr) {
    // Counted for a mapping that did not come (the address space ran out).
    releaseMemory(std::exchange(counted_, 0));
    return;
  }
  if (shared_ != nullptr)
    letGo(shared_);
  else
    http_service::giveUp(data_, reserved_, counted_);
  data_ = nullptr;
  size_ = reserved_ = counted_ = 0;
  shared_ = nullptr;
}

BodyShare BodyMemory::share() {
  if (shared_ == nullptr) {
    // Counted on the budget itself from now on: the last to let go may be
    // on a thread without the account.
    MemoryAccount* account = ThreadAccount::current();
    shared_ = new Shared{{1}, data_, reserved_, counted_,
                         account != nullptr ? account->budget().weak_from_this().lock() : nullptr,
                         std::this_thread::get_id()};
    if (account != nullptr) {
      if (shared_->budget) shared_->budget->add(counted_);
      account->release(counted_);
    }
    sharedMappingCount.fetch_add(1, std::memory_order_relaxed);
  }
  shared_->holders.fetch_add(1, std::memory_order_relaxed);
  return BodyShare(shared_);
}

std::size_t BodyMemory::sharedMappings() { return sharedMappingCount.load(std::memory_order_relaxed); }

BodyShare& BodyShare::operator=(BodyShare&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::exchange(other.shared_, nullptr);
  }
  return *this;
}

void BodyShare::release() noexcept {
  if (shared_ != nullptr) letGo(std::exchange(shared_, nullptr));
}

void KeptMappings::giveBack() noexcept {
  while (count > 0) {
    --count;
    ::munmap(kept[count].data, kept[count].reserved);
    releaseMemory(kept[count].counted);
  }
  counted = 0;
}

}  // namespace http_service
