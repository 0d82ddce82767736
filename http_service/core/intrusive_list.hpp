// Intrusive lists: the links live in the listed object, so listing costs no
// memory and never fails, and an object leaves its list when it goes, so no
// list can hold an object that is gone.
#pragma once

namespace http_service {

/// The links an object carries into one kind of list (Tag names the kind,
/// so that an object may sit in lists of several kinds at once). In at most
/// one list of its kind at a time; it leaves it when unlinked or destroyed.
template <typename Tag = void>
class ListHook {
 public:
  ListHook() = default;
  ListHook(const ListHook&) = delete;
  ListHook& operator=(const ListHook&) = delete;
  ~ListHook() { unlink(); }

  bool linked() const { return next_ != nullptr; }
  /// Leaves the list it is in, if any.
  void unlink() noexcept {
    if (next_ == nullptr) return;
    prev_->next_ = next_;
    next_->prev_ = prev_;
    prev_ = next_ = nullptr;
  }

 private:
  template <typename T, typename>
  friend class IntrusiveList;
  ListHook* prev_ = nullptr;
  ListHook* next_ = nullptr;
};

/// A first-in, first-out list of T, which derives from ListHook<Tag>.
template <typename T, typename Tag = void>
class IntrusiveList {
  using Hook = ListHook<Tag>;

 public:
  IntrusiveList() { end_.prev_ = end_.next_ = &end_; }
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;
  /// What is still listed leaves the list.
  ~IntrusiveList() {
    while (!empty()) end_.next_->unlink();
    end_.prev_ = end_.next_ = nullptr;
  }

  bool empty() const { return end_.next_ == &end_; }
  /// Appends `item`, which first leaves any list of this kind it is in.
  void pushBack(T& item) noexcept {
    Hook& hook = item;
    hook.unlink();
    hook.prev_ = end_.prev_;
    hook.next_ = &end_;
    end_.prev_->next_ = &hook;
    end_.prev_ = &hook;
  }
  /// The first item, or null.
  T* front() const { return empty() ? nullptr : static_cast<T*>(end_.next_); }
  /// The item after `item`, or null after the last.
  T* next(const T& item) const {
    const Hook* after = static_cast<const Hook&>(item).next_;
    return after == &end_ ? nullptr : static_cast<T*>(const_cast<Hook*>(after));
  }
  /// Takes the first item off, or returns null.
  T* popFront() noexcept {
    T* item = front();
    if (item != nullptr) static_cast<Hook*>(item)->unlink();
    return item;
  }
  /// Moves every item of `other` to the end of this list, in order.
  void takeAll(IntrusiveList& other) noexcept {
    if (other.empty()) return;
    Hook* first = other.end_.next_;
    Hook* last = other.end_.prev_;
    other.end_.prev_ = other.end_.next_ = &other.end_;
    first->prev_ = end_.prev_;
    last->next_ = &end_;
    end_.prev_->next_ = first;
    end_.prev_ = last;
  }

 private:
  Hook end_;  // the list's own links: before the first item and after the last
};

}  // namespace http_service
