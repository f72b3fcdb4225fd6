#pragma once
// A watched value: one or more senders set it, tasks wait for it to change. The tunnel's
// shutdown signal is a Watch<bool>. Waiting is cancellable (per-operation cancellation), so a
// wait can be raced against a socket read with Asio's awaitable operators (on a strand: see
// runtime::on_strand); `wait_until_for` is the race against a deadline, safe on any executor.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace corvane::runtime {

namespace asio = boost::asio;

template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : s_(std::make_shared<State>(std::move(initial))) {}

  // Copies share one value.
  Watch(const Watch&) = default;
  Watch& operator=(const Watch&) = default;

  // Sets the value and wakes every waiter, also when the value is equal to the old one.
  void send(T value) {
    std::list<Waiter> woken;
    {
      std::lock_guard lk(s_->m);
      s_->value = std::move(value);
      ++s_->version;
      woken.swap(s_->waiters);
    }
    for (auto& w : woken) complete(std::move(w.handler), {});
  }

  T get() const {
    std::lock_guard lk(s_->m);
    return s_->value;
  }

  // For tests: how many waits are parked for the next send.
  std::size_t waiting() const {
    std::lock_guard lk(s_->m);
    return s_->waiters.size();
  }

  std::uint64_t version() const {
    std::lock_guard lk(s_->m);
    return s_->version;
  }

  // Completes once the version differs from `seen` (at once if it already does), or with
  // operation_aborted when cancelled.
  template <class Token = asio::use_awaitable_t<>>
  auto async_wait_changed(std::uint64_t seen, Token&& token = {}) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = s_, seen](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          Handler h = wrap(std::move(handler));
          std::unique_lock lk(state->m);
          if (state->version != seen) {
            lk.unlock();
            complete(std::move(h), {});
            return;
          }
          const std::uint64_t id = ++state->next_id;
          if (slot.is_connected()) {
            slot.template emplace<Canceller>(std::weak_ptr<State>(state), id);
          }
          state->waiters.push_back(Waiter{id, std::move(h)});
        },
        token);
  }

  // Waits until `pred(value)` holds and returns that value.
  template <class Pred>
  asio::awaitable<T> wait_until(Pred pred) {
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lk(s_->m);
        if (pred(s_->value)) co_return s_->value;
        seen = s_->version;
      }
      co_await async_wait_changed(seen, asio::use_awaitable);
    }
  }

  // Waits until `pred(value)` holds or `timeout` has passed, and says whether it holds at the
  // end (a value that arrives together with the deadline counts). The wait and the timer race
  // on a strand of their own, whatever executor the caller runs on.
  template <class Pred>
  asio::awaitable<bool> wait_until_for(Pred pred, std::chrono::steady_clock::duration timeout) const {
    auto race = wait_or_deadline(*this, std::move(pred), timeout);
    co_return co_await on_strand(std::move(race));
  }

 private:
  template <class Pred>
  static asio::awaitable<bool> wait_or_deadline(Watch self, Pred pred, std::chrono::steady_clock::duration timeout) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
    auto waiting = self.wait_until(pred);
    co_await (std::move(waiting) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    std::lock_guard lk(self.s_->m);
    co_return pred(self.s_->value);
  }

  // The waiting handler, type-erased by hand: asio's any_completion_handler would install a
  // cancellation state of its own in the caller's slot and free it under our canceller.
  struct HandlerBase {
    virtual ~HandlerBase() = default;
    virtual void invoke(boost::system::error_code ec) = 0;
  };
  template <class H>
  struct HandlerImpl final : HandlerBase {
    explicit HandlerImpl(H&& handler) : h(std::move(handler)) {}
    void invoke(boost::system::error_code ec) override { std::move(h)(ec); }
    H h;
  };
  struct Handler {
    asio::any_io_executor executor;
    std::unique_ptr<HandlerBase> fn;
    explicit operator bool() const { return static_cast<bool>(fn); }
  };
  template <class H>
  static Handler wrap(H&& h) {
    asio::any_io_executor ex = asio::get_associated_executor(h);
    using D = std::decay_t<H>;
    return Handler{std::move(ex), std::make_unique<HandlerImpl<D>>(std::forward<H>(h))};
  }
  struct Waiter {
    std::uint64_t id;
    Handler handler;
  };
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::mutex m;
    T value;
    std::uint64_t version = 0;
    std::uint64_t next_id = 0;
    std::list<Waiter> waiters;
  };

  static void complete(Handler h, boost::system::error_code ec) {
    auto ex = h.executor;
    asio::post(ex, [fn = std::move(h.fn), ec]() mutable { fn->invoke(ec); });
  }

  struct Canceller {
    std::weak_ptr<State> state;
    std::uint64_t id;
    void operator()(asio::cancellation_type_t) {
      auto s = state.lock();
      if (!s) return;
      Handler h;
      {
        std::lock_guard lk(s->m);
        for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
          if (it->id == id) {
            h = std::move(it->handler);
            s->waiters.erase(it);
            break;
          }
        }
      }
      // Last statement: the completion may reuse the slot that holds this canceller.
      if (h) complete(std::move(h), asio::error::operation_aborted);
    }
  };

  std::shared_ptr<State> s_;
};

}  // namespace corvane::runtime
