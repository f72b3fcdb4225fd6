#pragma once
// A proxy bound with the test's options and served on a thread of its own until the object
// goes: then it is stopped, and must have ended within 10 s.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "mitm/proxy.hpp"

namespace corvane::mitm::testing {

struct ServedProxy {
  explicit ServedProxy(ProxyOptions options) {
    server = ProxyServer::bind(io.get_executor(), std::move(options)).value();
    serving = asio::co_spawn(io, server->serve(), asio::use_future);
    thread = std::thread([this] { io.run(); });
  }
  ~ServedProxy() {
    server->stop();
    EXPECT_EQ(serving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    io.stop();
    thread.join();
  }
  ServedProxy(const ServedProxy&) = delete;
  ServedProxy& operator=(const ServedProxy&) = delete;

  asio::io_context io;
  std::shared_ptr<ProxyServer> server;
  std::future<void> serving;
  std::thread thread;
};

}  // namespace corvane::mitm::testing
