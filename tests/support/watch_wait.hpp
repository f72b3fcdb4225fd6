#pragma once
// Blocks the calling thread until a runtime::Watch holds a value that satisfies `pred`, woken by
// the Watch's own send instead of polling it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>

#include "runtime/watch.hpp"

namespace corvane::testing {

// Whether the value satisfied `pred` before `timeout` passed. The wait runs on `ex`, whose
// threads must be running, and whose context must outlive every sender of the Watch: a sender
// lets go of its copy of the waiter's executor only after the waiter may have been woken, so a
// context made for this one wait could be gone by then.
template <class Executor, class T, class Pred>
bool wait_for_watch(const Executor& ex, const runtime::Watch<T>& watch, Pred pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  return boost::asio::co_spawn(ex, watch.wait_until_for(std::move(pred), timeout), boost::asio::use_future).get();
}

}  // namespace corvane::testing
