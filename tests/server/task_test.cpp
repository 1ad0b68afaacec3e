// Tasks and the resumeInto token against real operations on a loopback
// connection: results delivered in order, values and exceptions through nested
// Tasks, resuming through a strand, turns, and chains dropped with their event
// loop (the sanitizer builds check that nothing leaks or is touched afterwards).
#include "server/task.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/io_types.h"

namespace qk::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Runs ioc until cond holds (bounded).
template <class Cond>
bool runUntil(asio::io_context& ioc, Cond cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    ioc.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A connected pair: the server's end on the io_context's own executor type.
struct Pair {
  explicit Pair(asio::io_context& ioc) : client(ioc), server(ioc.get_executor()) {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  tcp::socket client;
  TcpSocket server;
};

// Counts the frames alive, to see a dropped chain destroyed whole.
struct Alive {
  explicit Alive(int& n) : count(n) { ++count; }
  ~Alive() { --count; }
  int& count;
};

Task<std::string> receiveOnce(TcpSocket& s, int& alive) {
  Alive a(alive);
  char buf[8];
  error_code ec;
  size_t n = 0;
  co_await s.async_read_some(asio::buffer(buf), resumeInto(ec, n));
  if (ec) throw std::runtime_error("receive: " + ec.message());
  co_return std::string(buf, n);
}

// Receives in turn into a buffer of 8 bytes until the peer closes: short
// receives, bytes that came while no receive waited, a buffer filled exactly.
Task<void> receiveAll(TcpSocket& s, std::vector<std::string>& got, int& alive) {
  Alive a(alive);
  for (;;) {
    std::string piece = co_await receiveOnce(s, alive);
    got.push_back(piece);
  }
}

TEST(Task, ReceivesEveryArrivalThenTheCloseEndsTheChainWithItsException) {
  asio::io_context ioc(1);
  Pair p(ioc);
  std::vector<std::string> got;
  int alive = 0;
  std::string thrown;
  bool done = false;
  spawn(ioc.get_executor(), receiveAll(p.server, got, alive), [&](std::exception_ptr e) {
    done = true;
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& x) {
      thrown = x.what();
    }
  });
  EXPECT_EQ(alive, 0);  // nothing runs within spawn itself
  ioc.poll();
  EXPECT_EQ(alive, 2);
  asio::write(p.client, asio::buffer(std::string("abc")));
  ASSERT_TRUE(runUntil(ioc, [&] { return got.size() == 1; }));
  asio::write(p.client, asio::buffer(std::string("12345678xy")));
  ASSERT_TRUE(runUntil(ioc, [&] { return got.size() == 3; }));
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "12345678", "xy"}));
  p.client.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(runUntil(ioc, [&] { return done; }));
  EXPECT_EQ(thrown, "receive: End of file");
  EXPECT_EQ(alive, 0);
}

// A chain waiting on an operation when its event loop is destroyed is destroyed
// with it, every frame of it; one whose socket is closed resumes with an error.
TEST(Task, WaitingChainEndsWithItsSocketOrGoesWithItsLoop) {
  for (const bool closeFirst : {true, false}) {
    auto ioc = std::make_unique<asio::io_context>(1);
    int alive = 0;
    bool done = false;
    {
      Pair p(*ioc);
      std::vector<std::string> got;
      spawn(ioc->get_executor(), receiveAll(p.server, got, alive),
            [&](std::exception_ptr e) { done = e != nullptr; });
      ioc->poll();
      ASSERT_EQ(alive, 2);
      if (closeFirst) {
        p.server.close();
        ASSERT_TRUE(runUntil(*ioc, [&] { return done; }));
        EXPECT_EQ(alive, 0);
      }
      // The sockets close here; a pending receive is still queued in the loop.
    }
    ioc.reset();
    EXPECT_EQ(done, closeFirst);
    EXPECT_EQ(alive, 0);
  }
}

Task<int> onStrand(asio::strand<Executor> strand, asio::io_context& ioc, bool& inStrand) {
  co_await yieldTurn(strand);
  TimerOn<Executor> t(ioc.get_executor(), std::chrono::milliseconds(1));
  error_code ec;
  co_await t.async_wait(resumeOn(strand, ec));
  inStrand = strand.running_in_this_thread();
  co_return 7;
}

Task<void> strandThenValue(asio::strand<Executor> strand, asio::io_context& ioc, bool& inStrand,
                           int& value) {
  value = co_await onStrand(strand, ioc, inStrand);
}

TEST(Task, ResumesThroughTheExecutorItNames) {
  asio::io_context ioc(1);
  const auto strand = asio::make_strand(ioc.get_executor());
  bool inStrand = false;
  int value = 0;
  bool done = false;
  spawn(ioc.get_executor(), strandThenValue(strand, ioc, inStrand, value),
        [&](std::exception_ptr) { done = true; });
  ASSERT_TRUE(runUntil(ioc, [&] { return done; }));
  EXPECT_TRUE(inStrand);
  EXPECT_EQ(value, 7);
}

Task<void> takeTurns(Executor ex, std::vector<std::string>& log) {
  log.push_back("task before");
  co_await yieldTurnOf(ex);
  log.push_back("task after");
}

// A turn lets what was queued before it run first.
TEST(Task, TurnLetsQueuedHandlersRunFirst) {
  asio::io_context ioc(1);
  std::vector<std::string> log;
  spawn(ioc.get_executor(), takeTurns(ioc.get_executor(), log));
  asio::post(ioc, [&] { log.push_back("other"); });  // queued behind the task's start
  ioc.run();
  EXPECT_EQ(log, (std::vector<std::string>{"task before", "other", "task after"}));
}

}  // namespace
}  // namespace qk::http
