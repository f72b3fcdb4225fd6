#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <chrono>
#include <future>
#include <memory>

#include "runtime/runtime.hpp"

namespace rt = corvane::runtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Awaits one blocking job that waits for `gate`; `started` is set once the job runs.
asio::awaitable<void> await_gated_job(std::shared_ptr<std::promise<void>> started, std::shared_future<void> gate,
                                      bool returns_value) {
  if (returns_value) {
    auto job = [started, gate] {
      started->set_value();
      gate.wait();
      return 7;
    };
    (void)co_await rt::run_blocking(std::move(job));
  } else {
    auto job = [started, gate] {
      started->set_value();
      gate.wait();
    };
    co_await rt::run_blocking(std::move(job));
  }
}

}  // namespace

// A runtime going away while a blocking job it started still runs (a request hanging until its
// time limit): it waits for the job to hand its completion over, so the job never reaches into
// a runtime that is gone. Under AddressSanitizer the old order shows as a use after free.
TEST(RunBlocking, ARuntimeGoesOnlyAfterItsBlockingJobsLetGoOfIt) {
  struct Case {
    const char* name;
    bool on_strand;
    bool returns_value;
  };
  const Case cases[] = {
      {"a job with a result, awaited on the loop", false, true},
      {"a job without one, awaited on a strand", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::make_shared<std::promise<void>>();
    auto job_running = started->get_future();
    std::promise<void> release;
    auto runtime = std::make_unique<rt::Runtime>(rt::Runtime::Options{1});
    {
      // A strand, as any executor, must not outlive its runtime.
      const asio::any_io_executor ex =
          c.on_strand ? asio::any_io_executor(asio::make_strand(runtime->executor())) : runtime->executor();
      rt::spawn(ex, await_gated_job(started, release.get_future().share(), c.returns_value), "gated job");
    }
    ASSERT_EQ(job_running.wait_for(10s), std::future_status::ready);

    auto gone = std::async(std::launch::async, [&runtime] { runtime.reset(); });
    EXPECT_EQ(gone.wait_for(300ms), std::future_status::timeout) << "the runtime went while its job still ran";
    release.set_value();
    ASSERT_EQ(gone.wait_for(10s), std::future_status::ready) << "the runtime never went after its job ended";
    gone.get();
  }
}
