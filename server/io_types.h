// The I/O types of the serving threads: sockets, timers and coroutines bound to
// the io_context's own executor type, so that starting an operation, completing
// it and resuming a coroutine call the io_context directly instead of through a
// type-erased executor.
#pragma once

#include <utility>  // before Boost 1.74's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/allocator.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/execute.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/version.hpp>
#include <chrono>
#include <cstddef>
#include <new>
#include <tuple>

#include "server/block_pool.h"

namespace qk::http {

using Executor = boost::asio::io_context::executor_type;
using TcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using TcpAcceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, Executor>;

// A timer and a coroutine on executor E (the io_context's, or a strand of it).
template <class E>
using TimerOn =
    boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                      boost::asio::wait_traits<std::chrono::steady_clock>, E>;
template <class T, class E = Executor>
using Task = boost::asio::awaitable<T, E>;

// The completion token that suspends a Task on E until the operation completes.
template <class E = Executor>
inline constexpr boost::asio::use_awaitable_t<E> useTaskOn{};
inline constexpr boost::asio::use_awaitable_t<Executor> useTask{};

// The lighter token for the operations awaited on every request: it suspends the
// Task until the operation completes, storing what it completes with into the
// caller's variables. Awaiting with useTask starts the operation from a coroutine
// of its own (the library's initiation of an awaited operation: a frame made,
// entered, left and freed each time), which costs as much as the rest of the
// wait; here the operation is started from within the suspension itself and its
// handler carries the Task's thread of execution back, as that coroutine's does.
//   error_code ec; size_t n;
//   co_await s.async_read_some(buffer, resumeInto(ec, n));
template <class... Results>
struct ResumeInto {
  std::tuple<Results*...> into;
};

inline ResumeInto<boost::system::error_code> resumeInto(boost::system::error_code& ec) {
  return {{&ec}};
}
inline ResumeInto<boost::system::error_code, std::size_t> resumeInto(boost::system::error_code& ec,
                                                                     std::size_t& n) {
  return {{&ec, &n}};
}

// The handler: it holds the suspended Task's thread of execution, and on
// completion stores the results and resumes the Task where it waits. It does
// what the library's own handler (awaitable_handler) does, less leaving the
// initiating coroutine's frame, and leans on the library's internals as Boost
// 1.74 has them.
static_assert(BOOST_VERSION / 100 == 1074,
              "ResumeHandler follows Boost 1.74's awaitable_thread: check it against this version");
template <class... Results>
class ResumeHandler : public boost::asio::detail::awaitable_thread<Executor> {
  using Thread = boost::asio::detail::awaitable_thread<Executor>;

 public:
  ResumeHandler(Thread* from, std::tuple<Results*...> into)
      : Thread(std::move(*from)), into_(into) {}
  ResumeHandler(ResumeHandler&&) = default;

  // Stores the leading results (a caller that needs no byte count takes the
  // error alone), then resumes the Task.
  template <class... Args>
  void operator()(const Args&... args) {
    static_assert(sizeof...(Args) >= sizeof...(Results));
    store(std::forward_as_tuple(args...), std::index_sequence_for<Results...>());
    this->top_of_stack_->attach_thread(this);
    this->pump();
  }

 private:
  template <class Tuple, std::size_t... I>
  void store(const Tuple& args, std::index_sequence<I...>) {
    ((*std::get<I>(into_) = std::get<I>(args)), ...);
  }

  std::tuple<Results*...> into_;
};

// Where the queue entries of turns come from: a free list of the thread's (a
// block released on another thread joins that thread's list). The library keeps
// one spare entry a thread and takes the rest from the heap, while every
// connection of a busy thread has a turn queued at once.
inline BlockPool& turnBlocks() {
  thread_local BlockPool pool(64 * 1024);
  return pool;
}

template <class T>
struct TurnAllocator {
  using value_type = T;
  TurnAllocator() = default;
  template <class U>
  TurnAllocator(const TurnAllocator<U>& /*unused*/) noexcept {}
  T* allocate(std::size_t n) {
    void* p = turnBlocks().allocate(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t /*unused*/) noexcept { turnBlocks().release(p); }
  template <class U>
  bool operator==(const TurnAllocator<U>& /*unused*/) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const TurnAllocator<U>& /*unused*/) const noexcept {
    return false;
  }
};

// Lets every handler already ready on the Task's io_context (the other
// connections' turns) run first, then goes on: co_await yieldTurn().
inline auto yieldTurn() {
  return [](auto* frame) {
    ResumeHandler<> resume(frame->detach_thread(), {});
    // Queued on the io_context as it is (post would wrap it in a dispatcher
    // that only runs it once more through the same executor), in a block of
    // the thread's free list.
    boost::asio::execution::execute(
        boost::asio::require(resume.get_executor(), boost::asio::execution::blocking.never,
                             boost::asio::execution::allocator(TurnAllocator<void>())),
        std::move(resume));
    return static_cast<ResumeHandler<>*>(nullptr);
  };
}

}  // namespace qk::http

template <class... Results, class R, class... Args>
class boost::asio::async_result<qk::http::ResumeInto<Results...>, R(Args...)> {
 public:
  // What the Task awaits: a function the coroutine machinery calls once the Task
  // is suspended, with the Task's frame, to start the operation.
  template <class Initiation, class... InitArgs>
  static auto initiate(Initiation&& initiation, qk::http::ResumeInto<Results...> token,
                       InitArgs&&... args) {
    return [initiation = std::forward<Initiation>(initiation), into = token.into,
            ... args = std::forward<InitArgs>(args)](auto* frame) mutable {
      std::move(initiation)(qk::http::ResumeHandler<Results...>(frame->detach_thread(), into),
                            std::move(args)...);
      return static_cast<qk::http::ResumeHandler<Results...>*>(nullptr);
    };
  }
};
