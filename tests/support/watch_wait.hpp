#pragma once
// Blocks the calling thread until a runtime::Watch holds a value that satisfies `pred`, woken by
// the Watch's own send instead of polling it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>

#include "runtime/watch.hpp"

namespace corvane::testing {

// Whether the value satisfied `pred` before `timeout` passed.
template <class T, class Pred>
bool wait_for_watch(const runtime::Watch<T>& watch, Pred pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  boost::asio::io_context io;
  auto held = boost::asio::co_spawn(io, watch.wait_until_for(std::move(pred), timeout), boost::asio::use_future);
  io.run();
  return held.get();
}

}  // namespace corvane::testing
