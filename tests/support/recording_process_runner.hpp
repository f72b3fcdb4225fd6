#pragma once
// A ProcessRunner for tests: records every request and answers from a script, so backends are
// tested as argument lists without running anything.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/process.hpp"

namespace corvane::runtime {

// Records every request and answers from a script: the first queued response whose program
// matches (or a responder function), else success with empty output.
class RecordingProcessRunner final : public ProcessRunner {
 public:
  using Responder = std::function<ProcessResult(const ProcessRequest&)>;

  ProcessResult run_sync(const ProcessRequest& request) override;
  // Recorded like run_sync (detached() tells which); a queued or scripted failure is returned.
  StartResult start_detached(const ProcessRequest& request) override;

  // Queue a response for the next request of `program`.
  void expect(std::string program, ProcessResult result);
  // Answer every request with `responder` (queued responses still win).
  void set_responder(Responder responder);

  std::vector<ProcessRequest> requests() const;
  // For each recorded request, whether it was started detached.
  std::vector<bool> detached() const;
  // "program arg1 arg2" per request, in order.
  std::vector<std::string> command_lines() const;
  void clear();

 private:
  mutable std::mutex m_;
  std::vector<ProcessRequest> requests_;
  std::vector<bool> detached_;
  std::deque<std::pair<std::string, ProcessResult>> queued_;
  Responder responder_;
};

}  // namespace corvane::runtime
