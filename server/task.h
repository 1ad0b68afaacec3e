// Task: the coroutines of the transport, and the token that awaits the networking
// library's operations from them. A Task is a plain C++20 coroutine that starts
// when awaited and resumes its awaiter when it finishes; an operation awaited
// with resumeInto is started from within the suspension and completes into the
// caller's variables, with no coroutine or heap block of its own beyond the
// operation's. Not thread-safe by itself: a chain of Tasks runs where the
// handlers that resume it run (the io_context's threads, or a strand).
#pragma once

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qk::http {

// Frames of Tasks come from a per-thread pool of small blocks (frames are made
// and freed for every request that awaits a nested Task). Out of line: a
// coroutine may resume on another thread, so no caller may keep the address of
// a thread's variable across a suspension.
void* allocateFrame(std::size_t size);
void releaseFrame(void* p) noexcept;

// What every coroutine of a chain knows: whom to resume when it ends, and the
// coroutine at the bottom of its chain (the one spawn made), whose destruction
// destroys every frame above it.
struct TaskPromiseBase {
  std::coroutine_handle<> continuation;
  std::coroutine_handle<> bottom;
  std::exception_ptr error;

  static void* operator new(std::size_t size) { return allocateFrame(size); }
  static void operator delete(void* p) noexcept { releaseFrame(p); }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct TaskValue {
  std::optional<T> value;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() { return std::move(*value); }
};
template <>
struct TaskValue<void> {
  void return_void() noexcept {}
  void take() noexcept {}
};

template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : TaskPromiseBase, TaskValue<T> {
    Task get_return_object() noexcept {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        return h.promise().continuation;
      }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
  };

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  // Awaiting a Task runs it until it suspends, and resumes the awaiter once it
  // has finished; what it threw is thrown again in the awaiter.
  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiting) noexcept {
    h_.promise().continuation = awaiting;
    h_.promise().bottom = awaiting.promise().bottom;
    return h_;
  }
  T await_resume() {
    if (h_.promise().error) std::rethrow_exception(h_.promise().error);
    return h_.promise().take();
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) noexcept : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// No executor of the handler's own: it runs where the operation's I/O object
// completes it (the io_context).
struct IoObjectExecutor {};
// The allocator of the library's own choice for the operation's memory.
struct DefaultAllocator {};

// The associations the library looks for on a handler, declared only when set.
template <class Executor>
struct ExecutorAssociation {
  using executor_type = Executor;
  Executor executor;
  executor_type get_executor() const noexcept { return executor; }
};
template <>
struct ExecutorAssociation<IoObjectExecutor> {
  explicit ExecutorAssociation(IoObjectExecutor /*unused*/ = {}) {}
};
template <class Allocator>
struct AllocatorAssociation {
  using allocator_type = Allocator;
  Allocator allocator;
  allocator_type get_allocator() const noexcept { return allocator; }
};
template <>
struct AllocatorAssociation<DefaultAllocator> {
  explicit AllocatorAssociation(DefaultAllocator /*unused*/ = {}) {}
};

// The handler that resumes a suspended coroutine with the operation's results.
// Dropped without being called (the event loop destroyed with the operation
// pending), it destroys the coroutine's whole chain, which can never resume.
template <class Executor, class Allocator, class... Results>
class ResumeHandler : public ExecutorAssociation<Executor>, public AllocatorAssociation<Allocator> {
 public:
  ResumeHandler(std::coroutine_handle<> h, std::coroutine_handle<> bottom,
                std::tuple<Results*...> into, Executor ex = {}, Allocator alloc = {})
      : ExecutorAssociation<Executor>{ex},
        AllocatorAssociation<Allocator>{alloc},
        h_(h),
        bottom_(bottom),
        into_(into) {}
  ResumeHandler(ResumeHandler&& other) noexcept
      : ExecutorAssociation<Executor>(other),
        AllocatorAssociation<Allocator>(other),
        h_(std::exchange(other.h_, {})),
        bottom_(std::exchange(other.bottom_, {})),
        into_(other.into_) {}
  ResumeHandler& operator=(ResumeHandler&&) = delete;
  ~ResumeHandler() {
    if (bottom_) bottom_.destroy();
  }

  // Stores the leading results (a caller that needs no byte count takes the
  // error alone), then resumes the coroutine.
  template <class... Args>
  void operator()(Args&&... args) {
    static_assert(sizeof...(Args) >= sizeof...(Results));
    store(std::forward_as_tuple(std::forward<Args>(args)...),
          std::index_sequence_for<Results...>());
    bottom_ = {};
    std::exchange(h_, {}).resume();
  }

 private:
  template <class Tuple, std::size_t... I>
  void store(Tuple&& args, std::index_sequence<I...>) {
    ((*std::get<I>(into_) = std::move(std::get<I>(args))), ...);
  }

  std::coroutine_handle<> h_;
  std::coroutine_handle<> bottom_;
  std::tuple<Results*...> into_;
};

// The completion token: the operation completes into the caller's variables.
//   error_code ec; size_t n;
//   co_await s.async_read_some(buffer, resumeInto(ec, n));
// resumeOn(strand, ...) resumes the coroutine through that executor instead.
template <class Executor, class... Results>
struct ResumeInto {
  Executor executor;
  std::tuple<Results*...> into;
};

template <class... Results>
ResumeInto<IoObjectExecutor, Results...> resumeInto(Results&... into) {
  return {{}, {&into...}};
}
template <class Executor, class... Results>
ResumeInto<Executor, Results...> resumeOn(const Executor& ex, Results&... into) {
  return {ex, {&into...}};
}

// What the coroutine awaits: once it is suspended, start(handler) starts the
// operation with the handler that resumes it.
template <class Start>
struct StartOnSuspend {
  Start start;
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) noexcept {
    std::move(start)(h, h.promise().bottom);
  }
  void await_resume() const noexcept {}
};
template <class Start>
StartOnSuspend<std::decay_t<Start>> startOnSuspend(Start&& start) {
  return {std::forward<Start>(start)};
}

// The coroutine at the bottom of a chain: spawn's, which frees itself when done.
class Spawned {
 public:
  struct promise_type : TaskPromiseBase {
    promise_type() { bottom = std::coroutine_handle<promise_type>::from_promise(*this); }
    Spawned get_return_object() noexcept {
      return Spawned(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
  };
  std::coroutine_handle<promise_type> handle;

 private:
  explicit Spawned(std::coroutine_handle<promise_type> h) : handle(h) {}
};

template <class Done>
Spawned runSpawned(Task<void> task, Done done) {
  std::exception_ptr error;
  try {
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  done(error);
}

// Starts task on ex (queued, never within this call), detached: done(error) is
// called when it has finished, with what it threw or null.
template <class Executor, class Done>
void spawn(const Executor& ex, Task<void> task, Done done) {
  Spawned s = runSpawned(std::move(task), std::move(done));
  boost::asio::post(ex, ResumeHandler<IoObjectExecutor, DefaultAllocator>(s.handle, s.handle, {}));
}
template <class Executor>
void spawn(const Executor& ex, Task<void> task) {
  spawn(ex, std::move(task), [](std::exception_ptr) {});
}

// Lets every handler already queued on ex run first, then goes on (through ex,
// which may be a strand): co_await yieldTurn(ex). The queue entry comes from
// alloc when one is given.
template <class Executor, class Allocator = DefaultAllocator>
auto yieldTurn(const Executor& ex, Allocator alloc = {}) {
  return startOnSuspend([ex, alloc](std::coroutine_handle<> h, std::coroutine_handle<> bottom) {
    boost::asio::post(ex, ResumeHandler<IoObjectExecutor, Allocator>(h, bottom, {}, {}, alloc));
  });
}

}  // namespace qk::http

// The library asks the token how to start an operation: here, from within the
// coroutine's suspension, with the handler that resumes it.
template <class Executor, class... Results, class R, class... Args>
class boost::asio::async_result<qk::http::ResumeInto<Executor, Results...>, R(Args...)> {
 public:
  template <class Initiation, class... InitArgs>
  static auto initiate(Initiation&& initiation, qk::http::ResumeInto<Executor, Results...> token,
                       InitArgs&&... args) {
    return qk::http::startOnSuspend(
        [initiation = std::forward<Initiation>(initiation), token,
         ... args = std::forward<InitArgs>(args)](std::coroutine_handle<> h,
                                                  std::coroutine_handle<> bottom) mutable {
          using Handler = qk::http::ResumeHandler<Executor, qk::http::DefaultAllocator, Results...>;
          std::move(initiation)(Handler(h, bottom, token.into, token.executor), std::move(args)...);
        });
  }
};
