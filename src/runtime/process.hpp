#pragma once
// Child processes, the one place the application forks: a program looked up in PATH, an
// argument vector, no shell, standard input closed, no descriptor of ours inherited, a small
// fixed environment. `run_sync` captures standard output and error and ends at the child's exit
// (or kills the child's whole process group at the time limit); `start_detached` starts a
// program that outlives the call. Both report a program that could not be started. Tests
// inject the recording runner of tests/support.
#include <boost/asio/awaitable.hpp>

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.hpp"

namespace corvane::runtime {

// Run the child as another user (the desktop user), with exactly this environment.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<std::string> environment;  // "KEY=value" entries; nothing is inherited

  bool operator==(const RunAs&) const = default;
};

struct ProcessRequest {
  std::string program;              // a name looked up in PATH, or a path containing '/'
  std::vector<std::string> args;    // argv[1..]
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Without run_as the child sees only PATH (ours) and LANG=C, plus these "KEY=value" entries
  // for a command that needs more; never the whole environment of the (root) process.
  std::vector<std::string> extra_environment{};
  std::optional<RunAs> run_as{};
  // The child's working folder; empty: ours. A missing or unreadable one falls back to "/".
  std::string working_directory{};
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

// A child that ran to its end (whatever its exit status) is a ProcessOutput; the error is a
// program that could not be run: `not_found` when PATH has no such program, `io` (with the
// errno) when a pipe, the fork, the exec or the wait for its status failed.
using ProcessResult = Result<ProcessOutput>;

using StartResult = Result<void>;

// How long output is still read after the child exited: a background process it left behind
// may hold the pipes open for as long as it lives.
inline constexpr std::chrono::milliseconds kOutputGraceAfterExit{250};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Blocks the calling thread until the child has exited (or was killed at its time limit).
  virtual ProcessResult run_sync(const ProcessRequest& request) = 0;
  // Starts the program in a session of its own, its output going nowhere, and returns once it
  // runs (or could not be started). No time limit applies. A small helper process stays its
  // parent while it runs (some programs refuse to run for an orphan) and is reaped here.
  virtual StartResult start_detached(const ProcessRequest& request) = 0;
  // Like start_detached, but a program that ends with a failure within `grace` is reported as
  // an error ("{program} exited with status n"); one still running then counts as started. An
  // opener that hands a file to another program and exits says so when it cannot. This form
  // only starts it.
  virtual StartResult start_checked(const ProcessRequest& request, std::chrono::milliseconds grace) {
    (void)grace;
    return start_detached(request);
  }
  // Runs run_sync on the blocking pool.
  boost::asio::awaitable<ProcessResult> run(ProcessRequest request);
};

// A program started by start_watched: its pid, and a pipe that becomes readable when it has
// ended, with its wait status (an int, as waitpid gives it); end of file without one when that
// cannot be told. The caller closes `ended_fd`.
struct WatchedChild {
  pid_t pid = -1;
  int ended_fd = -1;
};

class SystemProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run_sync(const ProcessRequest& request) override;
  StartResult start_detached(const ProcessRequest& request) override;
  StartResult start_checked(const ProcessRequest& request, std::chrono::milliseconds grace) override;
  // Starts a program that the caller watches while it may outlive the caller (a prompt that
  // becomes the program it asked for). Like start_detached (a helper in a session of its own
  // stays its parent), but with our standard error, so what it says reaches the user.
  Result<WatchedChild> start_watched(const ProcessRequest& request);
};

// The poll(2) run_sync waits on its child with. A test puts one in its place that fails, as the
// real one can (too many descriptors for the limit, no memory for the kernel's table) but no
// test can make it; returns the one it replaced.
using PollCall = int (*)(pollfd* fds, nfds_t count, int timeout_ms);
PollCall replace_poll_for_tests(PollCall call);

// The environment a child gets: run_as's own when given, else PATH and LANG=C plus the
// request's extra entries.
std::vector<std::string> child_environment(const ProcessRequest& request);

// The full path of `program` found in `path_env` (colon-separated), or none. A name containing
// a slash is returned as it is when it names an executable file.
std::optional<std::string> find_in_path(const std::string& program, const std::string& path_env);

}  // namespace corvane::runtime
