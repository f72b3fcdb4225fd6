#pragma once
// The process's asynchronous runtime: one io_context run by a small pool of threads for every
// command and long-lived task, and a separate pool for blocking work (files, keychain, libcurl,
// child processes) that coroutines await without blocking the async threads.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::runtime {

namespace asio = boost::asio;

// The blocking jobs started from a runtime's coroutines that have not yet let go of it. A job
// holds the runtime's scheduler (its work guard, and the completion it hands over) from the
// moment it is started until its completion has been handed over, which can be long after the
// awaiting coroutine was abandoned (a request that hangs until its time limit); so a runtime
// going away first waits until no job of its own is left. A completion handed to a stopped
// runtime never runs: it is destroyed with the runtime. The count lives apart from the context:
// a job lets go of its claim after the hand-over, when the runtime may already be gone.
class Handoffs : public asio::execution_context::service {
 public:
  struct Count {
    void begin() {
      std::lock_guard lk(m);
      ++active;
    }
    void end() {
      std::lock_guard lk(m);
      if (--active == 0) idle.notify_all();
    }
    void wait_idle() {
      std::unique_lock lk(m);
      idle.wait(lk, [this] { return active == 0; });
    }
    std::mutex m;
    std::condition_variable idle;
    std::size_t active = 0;
  };

  // One job's place in the count, from its start until release() (or its destruction, for a
  // job dropped without running).
  class Claim {
   public:
    explicit Claim(std::shared_ptr<Count> count) : count_(std::move(count)) { count_->begin(); }
    Claim(Claim&& other) noexcept : count_(std::move(other.count_)) {}
    Claim& operator=(Claim&&) = delete;
    ~Claim() { release(); }
    void release() {
      if (auto count = std::move(count_)) count->end();
    }

   private:
    std::shared_ptr<Count> count_;
  };

  using key_type = Handoffs;
  static inline asio::execution_context::id id;
  explicit Handoffs(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), count_(std::make_shared<Count>()) {}
  const std::shared_ptr<Count>& count() const { return count_; }

 private:
  void shutdown() override {}
  std::shared_ptr<Count> count_;
};

class Runtime {
 public:
  struct Options {
    std::size_t worker_threads = 0;  // 0: the number of cores, between 2 and 8
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Stops the loop, joins the worker threads and waits for the blocking jobs started from it to
  // hand their completions over (those are never run). Idempotent.
  void shutdown();

  // The process-wide runtime, created on first use.
  static Runtime& global();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Called with the task name and a description when an exception escapes a spawned task: the
// crash guard's hook. The default writes one line to standard error.
using PanicHook = std::function<void(std::string_view task, std::string_view what)>;
void set_panic_hook(PanicHook hook);
void report_panic(std::string_view task, std::exception_ptr error);

// Starts `task` as its own coroutine on `ex`. An exception escaping it is caught at this
// boundary and handed to the panic hook; it never takes the process down.
template <class Executor, class T>
void spawn(Executor ex, asio::awaitable<T> task, std::string name = "task") {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e, auto&&...) {
    if (e) report_panic(name, e);
  });
}
template <class Executor>
void spawn(Executor ex, asio::awaitable<void> task, std::string name = "task") {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (e) report_panic(name, e);
  });
}

// Runs `task` on a strand of its own, made from the calling coroutine's executor, and resumes
// the caller with its result. Asio's awaitable operators (`a || b`, `a && b`) run their
// branches on the executor of the coroutine that awaits them; on the multi-threaded runtime two
// branches may then finish at once on two threads, and the winner's cancellation of the loser
// races with the loser's own completion. A coroutine that awaits such a group therefore runs on
// a strand: it runs there already (a session's or the packet loop's), or it is started with
// this.
template <class T>
asio::awaitable<T> on_strand(asio::awaitable<T> task) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

// The pool for blocking work, created on first use and shared by every runtime.
asio::thread_pool& blocking_pool();

// Runs `f` on the blocking pool and resumes the awaiting coroutine on its own executor with
// f's result (an exception thrown by f is rethrown in the coroutine).
template <class F>
auto run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  auto initiate = [](auto handler, F fn) {
    // Keeps the awaiting side's executor busy while the work runs elsewhere.
    std::optional work(asio::make_work_guard(asio::get_associated_executor(handler)));
    Handoffs::Claim claim(
        asio::use_service<Handoffs>(asio::query(work->get_executor(), asio::execution::context)).count());
    asio::post(blocking_pool(), [job = std::optional<F>(std::move(fn)), handler = std::move(handler),
                                 work = std::move(work), claim = std::move(claim)]() mutable {
      std::exception_ptr error;
      if constexpr (std::is_void_v<R>) {
        try {
          (*job)();
        } catch (...) {
          error = std::current_exception();
        }
        asio::dispatch(work->get_executor(), [handler = std::move(handler), error]() mutable {
          std::move(handler)(error);
        });
      } else {
        std::optional<R> result;
        try {
          result.emplace((*job)());
        } catch (...) {
          error = std::current_exception();
        }
        asio::dispatch(work->get_executor(), [handler = std::move(handler), error, result = std::move(result)]() mutable {
          std::move(handler)(error, result ? std::move(*result) : R{});
        });
      }
      // Whatever may hold on to the runtime (the job's captures, the guard's executor, a strand)
      // goes before the claim does.
      job.reset();
      work.reset();
      claim.release();
    });
  };
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::move(initiate), asio::use_awaitable, std::move(f));
  } else {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
        std::move(initiate), asio::use_awaitable, std::move(f));
  }
}

}  // namespace corvane::runtime
