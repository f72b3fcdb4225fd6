#include "adblock/engine_thread.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include "log/log.hpp"

namespace corvane::adblock {

struct EngineThread::State {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
};

EngineThread& EngineThread::get() {
  static EngineThread* t = new EngineThread;
  return *t;
}

EngineThread::EngineThread() : s_(new State) {
  std::thread([this] { loop(); }).detach();
}

void EngineThread::run_job(const std::function<void()>& job) {
  std::exception_ptr error;
  std::promise<void> done;
  {
    std::lock_guard lk(s_->m);
    s_->jobs.push_back([&] {
      try {
        job();
      } catch (...) {
        error = std::current_exception();
      }
      done.set_value();
    });
  }
  s_->cv.notify_one();
  done.get_future().wait();
  if (error) std::rethrow_exception(error);
}

void EngineThread::post(std::function<void()> job) {
  {
    std::lock_guard lk(s_->m);
    s_->jobs.push_back([job = std::move(job)] {
      try {
        job();
      } catch (const std::exception& e) {
        CLOG_ERROR("adblock::engine", "Engine thread job failed", {"error", e.what()});
      } catch (...) {
        CLOG_ERROR("adblock::engine", "Engine thread job failed");
      }
    });
  }
  s_->cv.notify_one();
}

void EngineThread::loop() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lk(s_->m);
      s_->cv.wait(lk, [this] { return !s_->jobs.empty(); });
      job = std::move(s_->jobs.front());
      s_->jobs.pop_front();
    }
    job();
  }
}

}  // namespace corvane::adblock
