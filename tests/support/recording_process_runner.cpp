/*
 * Implements the scripted ProcessRunner: every call appends its request and a detached flag under
 * one mutex, then takes its answer from the first queued result for that program, else the
 * responder, else a zero exit; start_detached reuses run_sync and then marks its flag.
 */
#include "support/recording_process_runner.hpp"

namespace corvane::runtime {

ProcessResult RecordingProcessRunner::run_sync(const ProcessRequest& request) {
  std::lock_guard lk(m_);
  requests_.push_back(request);
  detached_.push_back(false);
  // A queued answer is used once and only by its program; answers queued for other programs stay
  // in order.
  for (auto it = queued_.begin(); it != queued_.end(); ++it) {
    if (it->first == request.program) {
      ProcessResult r = std::move(it->second);
      queued_.erase(it);
      return r;
    }
  }
  // The responder runs with the lock held, so it must not call back into this runner.
  if (responder_) return responder_(request);
  ProcessOutput ok;
  ok.exit_code = 0;
  return ok;
}

StartResult RecordingProcessRunner::start_detached(const ProcessRequest& request) {
  ProcessResult r = run_sync(request);
  std::lock_guard lk(m_);
  // run_sync pushed false for this call; a failed start is still recorded as detached.
  detached_.back() = true;
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::vector<bool> RecordingProcessRunner::detached() const {
  std::lock_guard lk(m_);
  return detached_;
}

void RecordingProcessRunner::expect(std::string program, ProcessResult result) {
  std::lock_guard lk(m_);
  queued_.emplace_back(std::move(program), std::move(result));
}

void RecordingProcessRunner::set_responder(Responder responder) {
  std::lock_guard lk(m_);
  responder_ = std::move(responder);
}

std::vector<ProcessRequest> RecordingProcessRunner::requests() const {
  std::lock_guard lk(m_);
  return requests_;
}

std::vector<std::string> RecordingProcessRunner::command_lines() const {
  std::lock_guard lk(m_);
  std::vector<std::string> lines;
  for (const auto& r : requests_) lines.push_back(r.display());
  return lines;
}

// The responder is kept.
void RecordingProcessRunner::clear() {
  std::lock_guard lk(m_);
  requests_.clear();
  detached_.clear();
  queued_.clear();
}

}  // namespace corvane::runtime
