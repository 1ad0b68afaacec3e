// The I/O types of the serving threads: sockets and timers bound to the
// io_context's own executor type, so that starting an operation and completing
// it call the io_context directly instead of through a type-erased executor;
// the Tasks that await them (server/task.h); the turn a connection gives the
// others.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <new>

#include "server/block_pool.h"
#include "server/task.h"

namespace qk::http {

using Executor = boost::asio::io_context::executor_type;
using TcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using TcpAcceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, Executor>;

// A timer on executor E (the io_context's, or a strand of it).
template <class E>
using TimerOn =
    boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                      boost::asio::wait_traits<std::chrono::steady_clock>, E>;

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

// Lets every handler already ready on the io_context (the other connections'
// turns) run first, then goes on: co_await yieldTurnOf(executor). The queue entry
// comes from the thread's free list.
inline auto yieldTurnOf(const Executor& ex) { return yieldTurn(ex, TurnAllocator<void>()); }

}  // namespace qk::http
