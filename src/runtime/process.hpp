#pragma once
// Child processes: a program looked up in PATH, an argument vector, no shell, standard input
// closed, standard output and error captured, a time limit after which the child's whole
// process group is killed. Tests inject RecordingProcessRunner.
#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::runtime {

// Run the child as another user (the desktop user), with exactly this environment.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<std::string> environment;  // "KEY=value" entries; nothing is inherited
};

struct ProcessRequest {
  std::string program;              // a name looked up in PATH, or a path containing '/'
  std::vector<std::string> args;    // argv[1..]
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::optional<RunAs> run_as;
  std::size_t max_output = 4 * 1024 * 1024;  // per stream; the rest is read and dropped

  // "program arg1 arg2" for log lines (arguments are not secrets in any command we run).
  std::string display() const;
};

struct ProcessOutput {
  int exit_code = -1;    // -1 when the child ended by a signal
  int term_signal = 0;   // the signal that ended it, 0 when it exited
  bool timed_out = false;
  std::string out;
  std::string err;

  bool success() const { return !timed_out && term_signal == 0 && exit_code == 0; }
};

struct ProcessError {
  enum class Kind { NotFound, SpawnFailed };
  Kind kind;
  std::string message;
};

using ProcessResult = std::expected<ProcessOutput, ProcessError>;

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Blocks the calling thread until the child has ended (or was killed at its time limit).
  virtual ProcessResult run_sync(const ProcessRequest& request) = 0;
  // Runs run_sync on the blocking pool.
  boost::asio::awaitable<ProcessResult> run(ProcessRequest request);
};

class SystemProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run_sync(const ProcessRequest& request) override;
};

// The full path of `program` found in `path_env` (colon-separated), or none. A name containing
// a slash is returned as it is when it names an executable file.
std::optional<std::string> find_in_path(const std::string& program, const std::string& path_env);

// Records every request and answers from a script: the first queued response whose program
// matches (or a responder function), else success with empty output.
class RecordingProcessRunner final : public ProcessRunner {
 public:
  using Responder = std::function<ProcessResult(const ProcessRequest&)>;

  ProcessResult run_sync(const ProcessRequest& request) override;

  // Queue a response for the next request of `program`.
  void expect(std::string program, ProcessResult result);
  // Answer every request with `responder` (queued responses still win).
  void set_responder(Responder responder);

  std::vector<ProcessRequest> requests() const;
  // "program arg1 arg2" per request, in order.
  std::vector<std::string> command_lines() const;
  void clear();

 private:
  mutable std::mutex m_;
  std::vector<ProcessRequest> requests_;
  std::deque<std::pair<std::string, ProcessResult>> queued_;
  Responder responder_;
};

}  // namespace corvane::runtime
