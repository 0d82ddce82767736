// The event loop.
#include "http_service/shell/loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace http_service {

namespace {
std::system_error lastError(const char* what) { return std::system_error(errno, std::system_category(), what); }
}  // namespace

EventLoop::EventLoop(Hooks& hooks) : hooks_(hooks) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw lastError("epoll_create1");
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    auto error = lastError("eventfd");
    ::close(epoll_);
    throw error;
  }
  // Watched for reading only: the room for writing it reports whenever the
  // loop has read it is no wake-up.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.ptr = &wakeups_;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &event) != 0) {
    auto error = lastError("epoll_ctl");
    ::close(wakeFd_);
    ::close(epoll_);
    throw error;
  }
}

EventLoop::~EventLoop() {
  ::close(wakeFd_);
  ::close(epoll_);
}

bool EventLoop::watch(int fd, Watcher& watcher) noexcept {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = &watcher;
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void EventLoop::unwatch(int fd) noexcept { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::wake() noexcept {
  // One write stands for every wake-up until the loop has read it.
  if (wakePending_.exchange(true, std::memory_order_acq_rel)) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void EventLoop::Wakeups::ready(std::uint32_t) noexcept {
  std::uint64_t count;
  while (::read(loop_.wakeFd_, &count, sizeof count) > 0) {
  }
  // Cleared before the hook looks at what it was woken for: a wake-up that
  // comes while it runs writes again.
  loop_.wakePending_.store(false, std::memory_order_release);
  loop_.hooks_.woken();
}

void EventLoop::stop() noexcept {
  stopping_.store(true, std::memory_order_release);
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void EventLoop::run() noexcept {
  while (!stopping()) iterate(more_ ? 0 : timeoutUntilDue());
}

void EventLoop::runOnce(int timeoutMs) noexcept {
  int due = more_ ? 0 : timeoutUntilDue();
  iterate(due < 0 || (timeoutMs >= 0 && timeoutMs < due) ? timeoutMs : due);
}

void EventLoop::iterate(int timeoutMs) noexcept {
  // No deadline comes before the loop has been idle long enough: a wait of
  // that long that sees nothing is the idle time.
  const bool idleWait = busy_ && idleMs_ > 0 && (timeoutMs < 0 || timeoutMs > idleMs_);
  if (idleWait) timeoutMs = idleMs_;
  int n = ::epoll_wait(epoll_, events_, kEventsPerWait, timeoutMs);
  for (int i = 0; i < n; ++i) static_cast<Watcher*>(events_[i].data.ptr)->ready(events_[i].events);
  if (n > 0) {
    busy_ = true;
  } else if (idleWait) {
    busy_ = false;
    hooks_.idle();
  }
  runExpired();
  more_ = false;
  hooks_.beforeSleep(more_);
}

int EventLoop::timeoutUntilDue() const {
  if (heap_.empty()) return -1;
  auto left = heap_.front()->due_ - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up: waking a little late is fine, waking early means a wait for nothing.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void EventLoop::runExpired() noexcept {
  if (heap_.empty()) return;
  const Clock::time_point now = Clock::now();
  while (!heap_.empty() && heap_.front()->due_ <= now) {
    Timer* timer = heap_.front();
    disarm(*timer);
    timer->expired();
  }
}

void EventLoop::arm(Timer& timer, Clock::time_point due) {
  if (!timer.armed()) {
    heap_.push_back(&timer);
    timer.slot_ = heap_.size() - 1;
  }
  timer.due_ = due;
  place(timer.slot_);
}

void EventLoop::disarm(Timer& timer) noexcept {
  if (!timer.armed()) return;
  std::size_t slot = std::exchange(timer.slot_, Timer::kUnarmed);
  Timer* last = heap_.back();
  heap_.pop_back();
  if (last == &timer) return;
  heap_[slot] = last;
  last->slot_ = slot;
  place(slot);
}

void EventLoop::swapSlots(std::size_t a, std::size_t b) noexcept {
  std::swap(heap_[a], heap_[b]);
  heap_[a]->slot_ = a;
  heap_[b]->slot_ = b;
}

// Moves the timer at `slot` up or down to where its deadline belongs.
void EventLoop::place(std::size_t slot) noexcept {
  while (slot > 0 && earlier(slot, (slot - 1) / 2)) {
    swapSlots(slot, (slot - 1) / 2);
    slot = (slot - 1) / 2;
  }
  for (;;) {
    std::size_t child = 2 * slot + 1;
    if (child >= heap_.size()) return;
    if (child + 1 < heap_.size() && earlier(child + 1, child)) ++child;
    if (!earlier(child, slot)) return;
    swapSlots(slot, child);
    slot = child;
  }
}

}  // namespace http_service
