// The task serving the proxy is aborted (the service stopping it) at the moment a connection
// ends: serving must still close every connection and end its loops before it returns.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "mitm/proxy.hpp"
#include "mitm/loop_threads.hpp"
#include "mitm/test_origin.hpp"
#include "support/eventually.hpp"

namespace corvane::mitm {
namespace {

using corvane::testing::eventually;
using testing::loop_threads;

class PassHandler : public Handler {
 public:
  std::unique_ptr<Handler> clone() const override { return std::make_unique<PassHandler>(*this); }
  std::optional<Reply> on_request(const RequestHead&) override { return std::nullopt; }
};

// An io_context run by a thread of its own until the object goes.
struct RunningContext {
  RunningContext() : thread([this] { io.run(); }) {}
  ~RunningContext() {
    work.reset();
    io.stop();
    thread.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
};

// Whether the proxy closes `s` within a few seconds.
bool closed_by_proxy(asio::io_context& client_io, tcp::socket& s) {
  bool closed = false;
  std::string data;
  client_io.restart();
  asio::async_read(s, asio::dynamic_buffer(data), [&](boost::system::error_code ec, std::size_t) {
    closed = ec == asio::error::eof || ec == asio::error::connection_reset;
  });
  client_io.run_for(std::chrono::seconds(5));
  if (!client_io.stopped()) {
    s.cancel();
    client_io.run();
  }
  return closed;
}

// The serving task's wake-up for a connection that ended is already queued when the abort is
// emitted on the task's own executor (as the service does), so the task meets the abort at its
// next wait rather than in one. The listener runs on a thread of its own; the task runs on
// `task_io`, which this thread drives.
TEST(ProxyServeCancel, AnAbortArrivingAsAConnectionEndsStillClosesEverything) {
  ProxyOptions options;
  options.listen = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  options.ca = testing::TestPki("Serve Cancel Root").ca;
  options.handler = std::make_shared<PassHandler>();
  options.threads = 1;
  // One connection is served; the next ones are refused, and a refused one ending wakes the
  // serving task.
  options.max_connections = 1;
  RunningContext listener;
  auto server = ProxyServer::bind(listener.io.get_executor(), std::move(options)).value();

  asio::io_context task_io;
  asio::cancellation_signal abort;
  bool ended = false;
  std::exception_ptr failure;
  asio::co_spawn(task_io, server->serve(),
                 asio::bind_cancellation_slot(abort.slot(), [&](std::exception_ptr e) {
                   ended = true;
                   failure = e;
                 }));
  task_io.poll();  // the task starts the loops and the listener, then waits

  asio::io_context client_io;
  tcp::socket served(client_io);
  served.connect(server->local_endpoint());
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 1; }));
  tcp::socket refused(client_io), fence(client_io);
  bool fenced = false;
  asio::post(task_io, [&] {
    refused.connect(server->local_endpoint());
    fence.connect(server->local_endpoint());
    // Connections are accepted one after another: once the third is refused, the second one
    // has ended and the task's wake-up is queued behind this handler.
    fenced = closed_by_proxy(client_io, fence);
    abort.emit(asio::cancellation_type::terminal);
  });
  task_io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(fenced);

  ASSERT_TRUE(ended) << "serving did not end after its abort";
  EXPECT_FALSE(failure) << "serving ended by an exception, leaving its connections and loops behind";
  EXPECT_EQ(server->open_connections(), 0u);
  EXPECT_EQ(loop_threads(), 0u);
  EXPECT_TRUE(closed_by_proxy(client_io, served));
}

}  // namespace
}  // namespace corvane::mitm
