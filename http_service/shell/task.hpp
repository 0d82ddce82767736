// The coroutines that wait on an event loop: a connection's turn once it must
// wait, and the accept loop.
//
// They are our own, not Asio's awaitables, for one reason: Asio 1.22 starts
// the operation an awaitable waits for inside a noexcept function, so an
// allocation that fails there (the operation's record, a timer's slot) ends
// the process. Here the operation is started in await_suspend, which catches
// what the start throws and hands it to the coroutine at its co_await, like
// any other exception: running out of memory costs the connection that met
// it, not the process.
//
// - Task<T>: a coroutine awaited by another one (lazy, resumed in turn by
//   symmetric transfer).
// - Detached: the root of a chain of Tasks, started at once and freed when
//   it returns. It must catch what it can meet.
// - untilDone<Results...>(start): awaits one Asio operation, which `start`
//   begins with the handler it is given; the handler's arguments come back
//   as a tuple.
//
// A chain waits for one operation at a time. When its loop is destroyed
// with the operation pending, Asio destroys the handler without calling it,
// and the handler destroys the chain from its root: the frames, and the
// connection in them, are freed then, as they are at the end of a turn.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>

namespace http_service {

namespace detail {

struct PromiseBase {
  // The root of the chain this frame belongs to; destroying it frees them all.
  std::coroutine_handle<> root;
};

template <typename T>
struct ReturnSlot {
  std::optional<T> value;
  void return_value(T v) { value.emplace(std::move(v)); }
  T take() { return std::move(*value); }
};

template <>
struct ReturnSlot<void> {
  void return_void() {}
  void take() {}
};

}  // namespace detail

template <typename T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::PromiseBase, detail::ReturnSlot<T> {
    std::coroutine_handle<> continuation;
    std::exception_ptr failure;

    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Resume {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> self) noexcept {
          return self.promise().continuation;
        }
        void await_resume() noexcept {}
      };
      return Resume{};
    }
    void unhandled_exception() noexcept { failure = std::current_exception(); }
  };

  Task(Task&& other) noexcept : frame_(std::exchange(other.frame_, nullptr)) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (frame_) frame_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  template <typename Promise>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> awaiting) noexcept {
    frame_.promise().continuation = awaiting;
    frame_.promise().root = awaiting.promise().root;
    return frame_;
  }
  T await_resume() {
    if (frame_.promise().failure) std::rethrow_exception(frame_.promise().failure);
    return frame_.promise().take();
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> frame) : frame_(frame) {}
  std::coroutine_handle<promise_type> frame_;
};

/// The root of a chain: runs at once, up to its first wait, when called
/// (a frame that cannot be allocated throws std::bad_alloc to the caller),
/// and frees itself when it returns. An exception it lets out ends the process.
struct Detached {
  struct promise_type : detail::PromiseBase {
    Detached get_return_object() {
      root = std::coroutine_handle<promise_type>::from_promise(*this);
      return {};
    }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

namespace detail {

// What a wait on operations keeps: the coroutine to resume, the root of its
// chain (destroyed instead when the loop goes away with the wait pending),
// and what starting the first operation threw.
class Suspension {
 protected:
  // Records `awaiting` and runs `start`, which begins the operation. False,
  // with the exception kept for rethrowFailure(), when `start` throws:
  // nothing was started, and the coroutine must go on at once.
  template <typename Promise, typename Start>
  bool begin(std::coroutine_handle<Promise> awaiting, Start&& start) noexcept {
    resume_ = awaiting;
    root_ = awaiting.promise().root;
    try {
      start();
    } catch (...) {
      failure_ = std::current_exception();
      return false;
    }
    return true;
  }
  void rethrowFailure() const {
    if (failure_) std::rethrow_exception(failure_);
  }

  std::coroutine_handle<> resume_;
  std::coroutine_handle<> root_;

 private:
  std::exception_ptr failure_;
};

// Awaits one operation begun by `start(handler)`.
template <typename Start, typename... Results>
class OperationWait : Suspension {
 public:
  explicit OperationWait(Start start) : start_(std::move(start)) {}
  OperationWait(const OperationWait&) = delete;
  OperationWait& operator=(const OperationWait&) = delete;

  bool await_ready() const noexcept { return false; }
  template <typename Promise>
  bool await_suspend(std::coroutine_handle<Promise> awaiting) noexcept {
    // A start that throws leaves no copy of the handler behind.
    if (!begin(awaiting, [this] { start_(Handler(this)); })) return false;
    // Only from here does a handler dropped uncalled mean that the loop went
    // away. Nothing can call it before: it completes on this thread, which
    // is busy here.
    started_ = true;
    return true;
  }
  std::tuple<Results...> await_resume() {
    rethrowFailure();
    return std::move(results_);
  }

 private:
  class Handler {
   public:
    explicit Handler(OperationWait* wait) : wait_(wait) {}
    Handler(Handler&& other) noexcept : wait_(std::exchange(other.wait_, nullptr)) {}
    Handler& operator=(Handler&&) = delete;
    ~Handler() {
      if (wait_ != nullptr && wait_->started_) wait_->root_.destroy();
    }
    void operator()(Results... results) {
      OperationWait* wait = std::exchange(wait_, nullptr);
      wait->results_ = std::tuple<Results...>(std::move(results)...);
      wait->resume_.resume();
    }

   private:
    OperationWait* wait_;
  };

  Start start_;
  bool started_ = false;
  std::tuple<Results...> results_;
};

}  // namespace detail

/// Awaits the operation that `start` begins with the handler it is given
/// (which must complete through an event loop, never inside `start`);
/// evaluates to the handler's arguments, `Results...`, as a tuple. What
/// `start` throws is thrown at the co_await.
template <typename... Results, typename Start>
detail::OperationWait<Start, Results...> untilDone(Start start) {
  return detail::OperationWait<Start, Results...>(std::move(start));
}

}  // namespace http_service
