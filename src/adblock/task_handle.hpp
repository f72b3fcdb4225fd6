#pragma once
// A task the ad blocker starts and may abort: the proxy, the daily refresh and the watchdog.
// The task runs on a strand of its own, so an abort (a terminal cancellation) reaches it on the
// thread that runs it. An exception escaping the task goes to the panic hook.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

namespace corvane::adblock {

class TaskHandle {
 public:
  static std::shared_ptr<TaskHandle> spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task,
                                           std::string name) {
    auto strand = boost::asio::make_strand(ex);
    auto handle = std::shared_ptr<TaskHandle>(new TaskHandle(strand));
    auto state = handle->state_;
    boost::asio::co_spawn(strand, std::move(task),
                          boost::asio::bind_cancellation_slot(
                              state->signal.slot(), [state, name = std::move(name)](std::exception_ptr e) {
                                state->finished.store(true, std::memory_order_release);
                                state->done.send(true);
                                if (e && !is_abort(e)) runtime::report_panic(name, e);
                              }));
    return handle;
  }

  // Asks the task to end; it ends at its next wait.
  void abort() {
    boost::asio::post(state_->strand, [state = state_] { state->signal.emit(boost::asio::cancellation_type::terminal); });
  }

  bool finished() const { return state_->finished.load(std::memory_order_acquire); }

  // Completes once the task has ended.
  boost::asio::awaitable<void> wait() {
    auto done = state_->done;
    co_await done.wait_until([](bool d) { return d; });
  }

 private:
  // An abort surfaces in the task as operation_aborted: the end asked for, not a failure.
  static bool is_abort(const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
      return err.code() == boost::asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }

  struct State {
    explicit State(boost::asio::any_io_executor s) : strand(std::move(s)) {}
    boost::asio::any_io_executor strand;
    boost::asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
    runtime::Watch<bool> done{false};
  };
  explicit TaskHandle(boost::asio::any_io_executor strand) : state_(std::make_shared<State>(std::move(strand))) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvane::adblock
