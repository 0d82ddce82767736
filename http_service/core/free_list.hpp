// Per-thread free lists: memory a thread gives up is kept for its next
// taker instead of going back to the heap.
//
// A list keeps at most Capacity entries, in slots inside the list itself,
// so giving an entry back never allocates: it may run in a destructor or in
// noexcept code, on any thread. A thread has a list only while a
// ThreadFreeList object lives on it (made where running out of memory can
// still be reported, e.g. before a loop thread runs its loop); on any other
// thread, taking finds nothing and giving back disposes of the entry at once.
#pragma once

#include <cstddef>

namespace http_service {

/// At most Capacity entries of T*, disposed of with Dispose when the list is
/// full or goes away.
template <typename T, std::size_t Capacity, void (*Dispose)(T*) noexcept>
class FreeList {
  static_assert(Capacity > 0);

 public:
  using Entry = T;
  static constexpr std::size_t kCapacity = Capacity;
  static void dispose(T* entry) noexcept { Dispose(entry); }

  FreeList() = default;
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;
  ~FreeList() {
    while (size_ > 0) Dispose(slots_[--size_]);
  }

  /// The entry given back last, or null when the list is empty.
  T* take() noexcept { return size_ > 0 ? slots_[--size_] : nullptr; }
  /// Keeps `entry` for the next take(), or disposes of it when the list is
  /// full. Never allocates.
  void give(T* entry) noexcept {
    if (entry == nullptr) return;
    if (size_ < Capacity) {
      slots_[size_++] = entry;
      return;
    }
    Dispose(entry);
  }
  std::size_t size() const noexcept { return size_; }

 private:
  T* slots_[Capacity];
  std::size_t size_ = 0;
};

/// The calling thread's List while this object lives; one per thread and
/// list type at a time (an inner one stands in for the outer one until it
/// goes). Making it allocates nothing; its entries are disposed of when it
/// goes.
template <typename List>
class ThreadFreeList {
 public:
  ThreadFreeList() noexcept : outer_(current_) { current_ = &list_; }
  ~ThreadFreeList() { current_ = outer_; }
  ThreadFreeList(const ThreadFreeList&) = delete;
  ThreadFreeList& operator=(const ThreadFreeList&) = delete;

  /// This thread's list, or null when it has none.
  static List* current() noexcept { return current_; }
  /// An entry from this thread's list, or null (none kept, or no list).
  static typename List::Entry* take() noexcept { return current_ != nullptr ? current_->take() : nullptr; }
  /// Gives `entry` to this thread's list, or disposes of it when there is
  /// no list or it is full. Never allocates.
  static void give(typename List::Entry* entry) noexcept {
    if (current_ != nullptr)
      current_->give(entry);
    else if (entry != nullptr)
      List::dispose(entry);
  }

 private:
  List list_;
  List* outer_;
  // A plain pointer: no constructor or destructor runs for it, so touching
  // it on a thread never allocates.
  static inline thread_local List* current_ = nullptr;
};

}  // namespace http_service
