/*
 * Implements FakeClock's hand-moved time and the timers it makes. One shared State holds the two
 * times as atomics and, under its mutex, the armed waits ordered by deadline then arming number,
 * plus a count of completions posted and not yet run. A FakeTimer's wait() adds an entry;
 * advance(), a cancellation or an already reached deadline takes it out and posts its handler to
 * the timer's executor, and settle() and wait_pending() sleep on the condition variable each such
 * change notifies. A ContextWaits service per execution context drops that context's waits when it
 * shuts down.
 */
#include "support/fake_clock.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace corvane::testing {

namespace asio = boost::asio;
using boost::system::error_code;
using std::chrono::steady_clock;
using Handler = asio::any_completion_handler<void(error_code)>;

struct FakeClock::State {
  struct Wait {
    asio::any_io_executor ex;  // the timer's, tracking work like a pending asio wait
    Handler handler;
    asio::execution_context* context = nullptr;  // ex's
  };
  using Key = std::pair<steady_clock::time_point, std::uint64_t>;  // deadline, then arming order

  // advance() moves both times by the same amount; set_system() moves only wall.
  std::atomic<std::chrono::nanoseconds> mono{std::chrono::seconds(1000)};
  std::atomic<std::chrono::nanoseconds> wall{std::chrono::seconds(1'750'000'000)};
  mutable std::mutex m;
  mutable std::condition_variable cv;
  // begin() is always the next wait due, and equal deadlines fire in arming order; ids are unique,
  // so two keys never collide.
  std::map<Key, Wait> waits;
  std::uint64_t next_id = 0;
  std::size_t in_flight = 0;  // completions posted and not yet run

  steady_clock::time_point now() const {
    return steady_clock::time_point(std::chrono::duration_cast<steady_clock::duration>(mono.load()));
  }

  // Called with `m` held; the caller posts after unlocking.
  Wait take(std::map<Key, Wait>::iterator it) {
    Wait w = std::move(it->second);
    waits.erase(it);
    // Counted from removal until the posted handler has run, so settle() also waits for
    // completions still queued on their executor.
    ++in_flight;
    cv.notify_all();
    return w;
  }

  // The lambda holds the State, so in_flight can go down after the handler returns even if the
  // clock is already gone.
  static void complete(const std::shared_ptr<State>& state, Wait w, error_code ec) {
    auto run = [state, h = std::move(w.handler), ec]() mutable {
      std::move(h)(ec);
      {
        std::lock_guard lk(state->m);
        --state->in_flight;
      }
      state->cv.notify_all();
    };
    // Posted rather than called, so the handler never runs inside advance() or under the lock.
    asio::post(w.ex, std::move(run));
  }

  // The waits of a context that shuts down go without completing, as asio's own do: the
  // handlers are destroyed (and with them the frames of the coroutines waiting), not run.
  void drop(const asio::execution_context& context) {
    // Destroyed only after the lock is released: destroying a coroutine frame can destroy a
    // FakeTimer, whose cancel() takes this same mutex.
    std::vector<Wait> gone;
    {
      std::lock_guard lk(m);
      for (auto it = waits.begin(); it != waits.end();) {
        if (it->second.context != &context) {
          ++it;
          continue;
        }
        gone.push_back(std::move(it->second));
        it = waits.erase(it);
      }
    }
    cv.notify_all();
  }

  // Ends one wait with operation_aborted, unless it has fired already.
  static bool abort(const std::shared_ptr<State>& state, std::uint64_t id) {
    std::unique_lock lk(state->m);
    // A linear search, because the id is only the second part of the key.
    const auto it = std::find_if(state->waits.begin(), state->waits.end(),
                                 [id](const auto& entry) { return entry.first.second == id; });
    // Not found means the wait already fired, was aborted or was dropped; nothing is done, which
    // is why a late cancellation is harmless.
    if (it == state->waits.end()) return false;
    Wait w = state->take(it);
    lk.unlock();
    complete(state, std::move(w), asio::error::operation_aborted);
    return true;
  }
};

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Tells the clocks whose timers wait on an io_context when it shuts down.
class ContextWaits final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ContextWaits(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<FakeClock::State>& state) {
    std::lock_guard lk(m_);
    // Weak pointers keep the context from holding a clock's state alive; expired ones are pruned
    // on each add, and a state already listed is not added again, so a clock with many timers on
    // one context is listed once.
    std::erase_if(states_, [](const auto& w) { return w.expired(); });
    for (const auto& w : states_)
      if (w.lock() == state) return;
    states_.push_back(state);
  }

 private:
  // The list is swapped out first, so drop(), which takes each clock's mutex and destroys frames,
  // runs without this service's mutex held.
  void shutdown() override {
    std::vector<std::weak_ptr<FakeClock::State>> states;
    {
      std::lock_guard lk(m_);
      states.swap(states_);
    }
    for (const auto& w : states)
      if (auto state = w.lock()) state->drop(context());
  }

  std::mutex m_;
  std::vector<std::weak_ptr<FakeClock::State>> states_;
};

class FakeTimer final : public runtime::Timer {
 public:
  // The deadline starts at the current time, so a wait() before any expires_* call completes at
  // once.
  FakeTimer(std::shared_ptr<FakeClock::State> state, asio::any_io_executor ex)
      : state_(std::move(state)),
        ex_(std::move(ex)),
        context_(&asio::query(ex_, asio::execution::context)),
        deadline_(state_->now()) {
    asio::use_service<ContextWaits>(*context_).add(state_);
  }
  ~FakeTimer() override { cancel(); }

  void expires_at(steady_clock::time_point deadline) override {
    // A new deadline aborts the waits already armed, which complete with operation_aborted.
    cancel();
    deadline_ = deadline;
  }
  void expires_after(steady_clock::duration d) override { expires_at(state_->now() + d); }
  std::size_t cancel() override {
    std::size_t n = 0;
    for (const auto id : std::exchange(ids_, {})) n += FakeClock::State::abort(state_, id) ? 1 : 0;
    return n;
  }
  asio::awaitable<error_code> wait() override {
    auto initiate = [this](auto handler) { start(Handler(std::move(handler))); };
    // as_tuple turns the error into a value, so an aborted wait returns operation_aborted instead
    // of throwing.
    auto result = co_await asio::async_initiate<decltype(kToken), void(error_code)>(std::move(initiate), kToken);
    co_return std::get<0>(result);
  }

 private:
  void start(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Completions run on the timer's executor, which is the waiting task's in every use here.
    asio::any_io_executor ex = asio::prefer(ex_, asio::execution::outstanding_work.tracked);
    std::uint64_t id;
    {
      std::lock_guard lk(state_->m);
      id = state_->next_id++;
    }
    // Before the wait can fire: a cancellation that finds it gone does nothing.
    if (slot.is_connected()) {
      // Captures the State rather than the timer, so a cancellation arriving after the timer is
      // destroyed still reaches valid state.
      auto on_cancel = [state = state_, id](asio::cancellation_type) { State::abort(state, id); };
      slot.assign(std::move(on_cancel));
    }
    // Forgets ids no longer armed so ids_ does not grow with every wait; armed() takes the mutex,
    // so this runs before lk is taken.
    std::erase_if(ids_, [this](std::uint64_t old) { return !armed(old); });
    std::unique_lock lk(state_->m);
    auto [it, inserted] =
        state_->waits.emplace(State::Key{deadline_, id}, State::Wait{std::move(ex), std::move(handler), context_});
    (void)inserted;
    // A deadline already reached completes at once, posted like any other, and its id is not kept
    // since nothing remains to cancel.
    if (deadline_ <= state_->now()) {
      State::Wait w = state_->take(it);
      lk.unlock();
      State::complete(state_, std::move(w), {});
      return;
    }
    ids_.push_back(id);
    state_->cv.notify_all();
  }
  bool armed(std::uint64_t id) const {
    std::lock_guard lk(state_->m);
    return std::any_of(state_->waits.begin(), state_->waits.end(),
                       [id](const auto& entry) { return entry.first.second == id; });
  }

  using State = FakeClock::State;
  std::shared_ptr<State> state_;
  asio::any_io_executor ex_;
  asio::execution_context* context_;
  steady_clock::time_point deadline_;
  std::vector<std::uint64_t> ids_;  // this timer's waits, some perhaps fired since
};

}  // namespace

FakeClock::FakeClock() : state_(std::make_shared<State>()) {}
FakeClock::~FakeClock() = default;

std::chrono::nanoseconds FakeClock::monotonic() const { return state_->mono.load(); }
std::chrono::nanoseconds FakeClock::wall() const { return state_->wall.load(); }
steady_clock::time_point FakeClock::now() const { return state_->now(); }
std::chrono::system_clock::time_point FakeClock::system_now() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(state_->wall.load()));
}

std::unique_ptr<runtime::Timer> FakeClock::make_timer(asio::any_io_executor ex) const {
  return std::make_unique<FakeTimer>(state_, std::move(ex));
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::vector<State::Wait> due;
  {
    // Under the lock, so a wait armed meanwhile either sees the new time or is fired here.
    std::lock_guard lk(state_->m);
    state_->mono.store(state_->mono.load() + d);
    state_->wall.store(state_->wall.load() + d);
    const auto now = state_->now();
    // Takes from the front while the earliest deadline is due: with waits at 5 s and 7 s and the
    // time moved to 6 s, only the first fires and the second stays armed.
    while (!state_->waits.empty() && state_->waits.begin()->first.first <= now)
      due.push_back(state_->take(state_->waits.begin()));
  }
  // Posted in deadline order, but each runs on its own timer's executor, so across executors the
  // run order is not fixed.
  for (auto& w : due) State::complete(state_, std::move(w), {});
}

void FakeClock::set_system(std::chrono::system_clock::time_point t) {
  state_->wall.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()));
}

// Only completions already posted count; a wait armed later by the resumed task is not waited for.
bool FakeClock::settle(std::chrono::milliseconds limit) const {
  std::unique_lock lk(state_->m);
  return state_->cv.wait_for(lk, limit, [this] { return state_->in_flight == 0; });
}

std::size_t FakeClock::pending() const {
  std::lock_guard lk(state_->m);
  return state_->waits.size();
}

// An exact count: waiting for 1 while 2 are armed times out.
bool FakeClock::wait_pending(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(state_->m);
  return state_->cv.wait_for(lk, limit, [&] { return state_->waits.size() == n; });
}

}  // namespace corvane::testing
