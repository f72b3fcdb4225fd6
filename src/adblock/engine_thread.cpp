/*
 * Reaches the process's one engine thread and queues jobs on it; whatever a queued job throws is
 * logged, never rethrown.
 */
#include "adblock/engine_thread.hpp"

#include <exception>

#include "log/log.hpp"

namespace corvane::adblock {

EngineThread& EngineThread::get() {
  // Never deleted, so no destructor stops or joins the pool at process exit.
  static EngineThread* t = new EngineThread;
  return *t;
}

void EngineThread::post(std::function<void()> job) {
  boost::asio::post(pool_, [job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      CLOG_ERROR("adblock::engine", "Engine thread job failed", {"error", e.what()});
    } catch (...) {
      CLOG_ERROR("adblock::engine", "Engine thread job failed");
    }
  });
}

}  // namespace corvane::adblock
