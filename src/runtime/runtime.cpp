/*
 * Runs asio work on worker threads that each call io_.run(), kept running by a work guard until
 * shutdown; blocking calls go to a separate process-wide pool. A failed task's exception is
 * reduced to its message and passed to a replaceable hook, or printed to stderr when no hook is
 * set.
 */
#include "runtime/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace corvane::runtime {

namespace {

std::size_t default_workers() {
  const auto cores = std::max(1u, std::thread::hardware_concurrency());
  // A 1-core machine still gets 2 workers; 16 cores are capped at 8.
  return std::clamp<std::size_t>(cores, 2, 8);
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
PanicHook& hook_slot() {
  static PanicHook hook;
  return hook;
}

}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : work_(asio::make_work_guard(io_)) {
  const auto n = options.worker_threads ? options.worker_threads : default_workers();
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    // A worker that calls shutdown cannot join itself, so its own thread is skipped.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
  asio::use_service<Handoffs>(io_).count()->wait_idle();
}

Runtime& Runtime::global() {
  // Never destroyed: tasks may still run while static destructors do at exit.
  static Runtime* rt = new Runtime();
  return *rt;
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(16);
  return *pool;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lk(hook_mutex());
  hook_slot() = std::move(hook);
}

void report_panic(std::string_view task, std::exception_ptr error) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  PanicHook hook;
  {
    std::lock_guard lk(hook_mutex());
    // Copied out so the hook runs unlocked and may itself call set_panic_hook.
    hook = hook_slot();
  }
  if (hook) {
    hook(task, what);
  } else {
    std::fprintf(stderr, "task '%.*s' failed: %s\n", static_cast<int>(task.size()), task.data(),
                 what.c_str());
  }
}

}  // namespace corvane::runtime
