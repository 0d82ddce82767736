// Per-thread free lists: memory a thread gives up is kept for its next
// taker instead of going back to the heap.
//
// A list keeps at most Capacity entries, in slots inside the list itself,
// so giving an entry back never allocates: it may run in a destructor or in
// noexcept code, on any thread. A thread has a list only while a
// ThreadFreeList object lives on it (made where running out of memory can
// still be reported, e.g. before a loop thread runs its loop); on any other
// thread, taking finds nothing and giving back disposes of the entry at once.
// ThreadOwned makes other per-thread state the same way.
#pragma once

#include <cstddef>
#include <utility>

namespace http_service {

/// At most Capacity entries of T*, disposed of with Dispose when the list is
/// full or goes away.
template <typename T, std::size_t Capacity, void (*Dispose)(T*) noexcept>
class FreeList {
  static_assert(Capacity > 0);

 public:
  using Entry = T;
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

/// A T that is the calling thread's while this object lives on it: one per
/// thread and type at a time (an inner one stands in for the outer one until
/// it goes). Per-thread state made so, rather than as a thread_local
/// variable with a destructor, costs the thread no registration with the C
/// library, which ends the process when it finds no memory for one.
template <typename T>
class ThreadOwned {
 public:
  template <typename... Args>
  explicit ThreadOwned(Args&&... args) : value_(std::forward<Args>(args)...), outer_(current_) {
    current_ = &value_;
  }
  ~ThreadOwned() { current_ = outer_; }
  ThreadOwned(const ThreadOwned&) = delete;
  ThreadOwned& operator=(const ThreadOwned&) = delete;

  /// The calling thread's T, or null when it has none.
  static T* current() noexcept { return current_; }
  T& value() { return value_; }
  const T& value() const { return value_; }

 private:
  T value_;
  T* outer_;
  // A plain pointer: nothing runs to make or destroy it, so touching it on
  // any thread never allocates.
  static inline thread_local T* current_ = nullptr;
};

/// The calling thread's free list while this object lives on it. Making it
/// allocates nothing; the entries it keeps are disposed of when it goes.
template <typename List>
class ThreadFreeList : public ThreadOwned<List> {
 public:
  /// An entry from this thread's list, or null (none kept, or no list).
  static typename List::Entry* take() noexcept {
    List* list = ThreadOwned<List>::current();
    return list != nullptr ? list->take() : nullptr;
  }
  /// Gives `entry` to this thread's list, or disposes of it when there is
  /// no list or it is full. Never allocates.
  static void give(typename List::Entry* entry) noexcept {
    if (List* list = ThreadOwned<List>::current())
      list->give(entry);
    else if (entry != nullptr)
      List::dispose(entry);
  }
};

}  // namespace http_service
