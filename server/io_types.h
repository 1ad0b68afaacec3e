// The I/O types of the serving threads: sockets, timers and coroutines bound to
// the io_context's own executor type, so that starting an operation, completing
// it and resuming a coroutine call the io_context directly instead of through a
// type-erased executor.
#pragma once

#include <utility>  // before Boost 1.74's awaitable.hpp, which uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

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

}  // namespace qk::http
