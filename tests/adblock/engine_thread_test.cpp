// The engine thread's blocking run, in a file that also includes Asio's use_future (as the
// benches and the service's callers do): a job posted there must run once and hand back its
// result or its exception, whatever completion tokens the including file knows.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <stdexcept>
#include <string>
#include <thread>

#include "adblock/engine_thread.hpp"

namespace corvane::adblock {
namespace {

TEST(EngineThread, RunsAJobThereAndHandsBackItsResultOrItsException) {
  const auto caller = std::this_thread::get_id();
  const auto there = on_engine_thread([] { return std::this_thread::get_id(); });
  EXPECT_NE(there, caller);
  EXPECT_EQ(on_engine_thread([] { return std::this_thread::get_id(); }), there) << "one thread for every job";

  EXPECT_EQ(on_engine_thread([] { return std::string("built"); }), "built");
  int runs = 0;
  on_engine_thread([&runs] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_THROW(on_engine_thread([]() -> int { throw std::runtime_error("no lists"); }), std::runtime_error);
}

}  // namespace
}  // namespace corvane::adblock
