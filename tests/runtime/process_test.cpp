#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "runtime/process.hpp"
#include "support/eventually.hpp"
#include "support/recording_process_runner.hpp"
#include "support/temp_dir.hpp"
#include "runtime/runtime.hpp"

namespace rt = corvane::runtime;
using namespace std::chrono_literals;

namespace {
rt::ProcessRequest req(std::string program, std::vector<std::string> args,
                       std::chrono::milliseconds timeout = 10s) {
  rt::ProcessRequest r;
  r.program = std::move(program);
  r.args = std::move(args);
  r.timeout = timeout;
  return r;
}
}  // namespace

TEST(SystemProcessRunner, RunsProgramsWithoutAShell) {
  struct Case {
    const char* name;
    rt::ProcessRequest request;
    int exit_code;
    std::string out, err;
  };
  const Case cases[] = {
      {"stdout captured", req("echo", {"hello", "world"}), 0, "hello world\n", ""},
      // One argument stays one argument: no word splitting, no globbing, no substitution.
      {"no shell", req("printf", {"%s|", "a b", "*", "$(id)", ";ls"}), 0, "a b|*|$(id)|;ls|", ""},
      {"stderr and exit code", req("sh", {"-c", "echo oops >&2; exit 3"}), 3, "", "oops\n"},
      {"stdin is closed", req("cat", {}), 0, "", ""},
  };
  rt::SystemProcessRunner runner;
  for (const auto& c : cases) {
    auto r = runner.run_sync(c.request);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r->out, c.out) << c.name;
    EXPECT_EQ(r->err, c.err) << c.name;
    EXPECT_FALSE(r->timed_out) << c.name;
  }
}

// What a child gets does not depend on how it was started: a plain request (spawned without
// copying this process) and one with a working folder (forked) see the same set-up.
TEST(SystemProcessRunner, ChildGetsItsThreeDescriptorsAGroupOfItsOwnAndNoBlockedSignals) {
  // A descriptor of ours that is not close-on-exec must still not reach the program.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
  // `ls` runs alone, not in a pipeline: while a pipeline starts, the shell itself holds the
  // pipe's ends and `ls` could list them.
  const std::string script =
      "ls /proc/$$/fd; echo end; ps -o pgid= -p $$ | tr -d ' '; echo $$; readlink /proc/$$/fd/0";
  struct Case {
    const char* name;
    std::string folder;
  };
  const Case cases[] = {{"plain", ""}, {"with a working folder", "/"}};
  rt::SystemProcessRunner runner;
  for (const auto& c : cases) {
    auto request = req("sh", {"-c", script});
    request.working_directory = c.folder;
    auto r = runner.run_sync(request);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    ASSERT_EQ(r->exit_code, 0) << c.name << ": " << r->err;
    std::istringstream out(r->out);
    std::string fds, fd, pgid, pid, stdin_target;
    while (std::getline(out, fd) && fd != "end") fds += fd + " ";
    std::getline(out, pgid);
    std::getline(out, pid);
    std::getline(out, stdin_target);
    EXPECT_EQ(fds, "0 1 2 ") << c.name;
    EXPECT_EQ(pgid, pid) << c.name;
    EXPECT_EQ(stdin_target, "/dev/null") << c.name;
    // The mask is read by the program started itself: the shell clears its own at start (so
    // it would show none whatever it was given), and blocks every signal for a moment while it
    // starts a command (so a command reading the shell's status could see that instead).
    auto mask_request = req("grep", {"SigBlk", "/proc/self/status"});
    mask_request.working_directory = c.folder;
    auto mask = runner.run_sync(mask_request);
    ASSERT_TRUE(mask.has_value()) << c.name << ": " << mask.error().message();
    EXPECT_EQ(mask->out, "SigBlk:\t0000000000000000\n") << c.name;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leak[0]);
  ::close(leak[1]);
}

TEST(SystemProcessRunner, MissingProgramIsNotFound) {
  rt::SystemProcessRunner runner;
  auto r = runner.run_sync(req("corvane-no-such-program", {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(corvane::Error::Code::not_found)) << r.error().message();
}

TEST(SystemProcessRunner, HungChildIsKilledAtItsTimeLimitWithItsChildren) {
  rt::SystemProcessRunner runner;
  const auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output pipe open; killing only the child would hang the read.
  auto r = runner.run_sync(req("sh", {"-c", "sleep 30 & sleep 30"}, 300ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());
  EXPECT_LT(took, 5s);
}

TEST(SystemProcessRunner, OutputIsCappedButDrained) {
  rt::SystemProcessRunner runner;
  auto request = req("head", {"-c", "1000000", "/dev/zero"});
  request.max_output = 1000;
  auto r = runner.run_sync(request);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out.size(), 1000u);
}

TEST(SystemProcessRunner, RunsAsAnotherUserWithOnlyTheGivenEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing user needs root";
  rt::SystemProcessRunner runner;
  auto request = req("sh", {"-c", "id -u; id -g; echo \"$HOME|$SECRET\""});
  request.run_as = rt::RunAs{65534, 65534, {"HOME=/nonexistent", "PATH=/usr/bin:/bin"}};
  setenv("SECRET", "must-not-leak", 1);
  auto r = runner.run_sync(request);
  unsetenv("SECRET");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "65534\n65534\n/nonexistent|\n");
}

TEST(SystemProcessRunner, AwaitableRunDoesNotBlockTheRuntime) {
  rt::Runtime runtime(rt::Runtime::Options{1});
  rt::SystemProcessRunner runner;
  auto slow = boost::asio::co_spawn(runtime.executor(), runner.run(req("sleep", {"2"})), boost::asio::use_future);
  // With one worker thread, this only completes while the child runs if run() is off-thread.
  // (The margin is wide: a loaded machine can take a while to schedule the worker.)
  auto quick = boost::asio::co_spawn(runtime.executor(), []() -> boost::asio::awaitable<int> { co_return 42; },
                                     boost::asio::use_future);
  const bool quick_ready = quick.wait_for(1500ms) == std::future_status::ready;
  const bool slow_still_running = slow.wait_for(0ms) != std::future_status::ready;
  // The child's run must end before the runner and runtime go, whatever was seen above: no
  // early return while it is pending (the time limit of the test run catches a hang).
  const auto slow_result = slow.get();
  ASSERT_TRUE(slow_result.has_value()) << slow_result.error().message();
  EXPECT_TRUE(slow_result->success());
  ASSERT_TRUE(quick_ready);
  EXPECT_TRUE(slow_still_running) << "the quick task waited for the child";
  EXPECT_EQ(quick.get(), 42);
}

TEST(RecordingProcessRunner, RecordsRequestsAndPlaysScriptedResults) {
  rt::RecordingProcessRunner fake;
  rt::ProcessOutput failing;
  failing.exit_code = 1;
  failing.err = "route: writing to routing socket: File exists";
  fake.expect("route", failing);
  auto first = fake.run_sync(req("route", {"-n", "add", "-net", "0.0.0.0/1", "-interface", "utun99"}));
  auto second = fake.run_sync(req("route", {"-n", "delete", "-net", "0.0.0.0/1"}));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->exit_code, 1);
  EXPECT_TRUE(second->success());
  EXPECT_EQ(fake.command_lines(),
            (std::vector<std::string>{"route -n add -net 0.0.0.0/1 -interface utun99",
                                      "route -n delete -net 0.0.0.0/1"}));
}

TEST(FindInPath, SkipsRelativeAndEmptyEntries) {
  EXPECT_EQ(rt::find_in_path("sh", "::relative:/bin"), std::optional<std::string>("/bin/sh"));
  EXPECT_FALSE(rt::find_in_path("sh", "relative::").has_value());
  EXPECT_FALSE(rt::find_in_path("", "/bin").has_value());
}

// With SIGCHLD ignored the kernel reaps children itself and their status is lost: the outcome
// is unknown, which must not read as success.
TEST(SystemProcessRunner, LostExitStatusIsAnErrorNotSuccess) {
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ign, &old), 0);
  rt::SystemProcessRunner runner;
  auto r = runner.run_sync(req("false", {}));
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(r.has_value()) << "exit code " << r->exit_code;
  EXPECT_NE(r.error().message().find("waitpid"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().os_errno(), ECHILD) << r.error().message();
}

// A command that leaves a background process behind (which keeps the output pipes open) has
// still finished when it exits: the run ends shortly after, with the command's own result.
TEST(SystemProcessRunner, EndsAtTheChildsExitNotAtTheEndOfItsOutput) {
  rt::SystemProcessRunner runner;
  const auto start = std::chrono::steady_clock::now();
  auto r = runner.run_sync(req("sh", {"-c", "setsid sleep 5 & echo started"}, 2s));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "started\n");
  EXPECT_LT(took, 1500ms);
}

TEST(SystemProcessRunner, ChildrenGetAFixedSmallEnvironment) {
  ::setenv("CORVANE_TEST_SECRET", "must-not-leak", 1);
  const std::string path = std::string("PATH=") + std::getenv("PATH");
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string expect;
  };
  const Case cases[] = {
      {"nothing of ours but PATH", {}, path + "\nLANG=C\n"},
      {"a command that needs more", {"WG_PROCESS_FOREGROUND=1"}, path + "\nLANG=C\nWG_PROCESS_FOREGROUND=1\n"},
  };
  rt::SystemProcessRunner runner;
  for (const auto& c : cases) {
    auto request = req("env", {});
    request.extra_environment = c.extra;
    auto r = runner.run_sync(request);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->out, c.expect) << c.name;
  }
  ::unsetenv("CORVANE_TEST_SECRET");
}

namespace {
struct Scratch : corvane::testing::TempDir {
  const std::string path = TempDir::path().string();
  std::string read(const std::string& name) const { return corvane::testing::read_file(*this / name); }
};
}  // namespace

TEST(SystemProcessRunner, DetachedProgramRunsInItsOwnSessionWithNothingOfOurs) {
  Scratch dir;
  // A descriptor of ours that is not close-on-exec must still not reach the program.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  rt::SystemProcessRunner runner;
  auto request = req("sh", {"-c", "ps -o sid= -p $$ > sid; ls /proc/$$/fd > fds; sleep 1; echo done > end"});
  request.working_directory = dir.path;
  const auto start = std::chrono::steady_clock::now();
  auto started = runner.start_detached(request);
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(leak[0]);
  ::close(leak[1]);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_LT(took, 800ms) << "returns once the program runs, not when it ends";
  ASSERT_TRUE(corvane::testing::eventually([&] { return !dir.read("fds").empty(); }, 2s));
  EXPECT_NE(std::stoi(dir.read("sid")), ::getsid(0));
  EXPECT_EQ(dir.read("fds").find(std::to_string(leak[1])), std::string::npos) << dir.read("fds");
  EXPECT_TRUE(corvane::testing::eventually([&] { return dir.read("end") == "done\n"; }, 2s));
}

TEST(SystemProcessRunner, ProgramsThatCannotStartAreReportedByEveryMode) {
  Scratch dir;
  const std::string bogus = dir.path + "/not-a-program";
  std::ofstream(bogus) << "\x7f" "ELF garbage";
  ::chmod(bogus.c_str(), 0755);
  struct Case {
    const char* name;
    std::string program;
    corvane::Error::Code code;
    int os_errno;  // the exec's own errno, kept for the caller; 0: no system call failed
  };
  const Case cases[] = {
      {"not in PATH", "corvane-no-such-program", corvane::Error::Code::not_found, 0},
      {"exec refused", bogus, corvane::Error::Code::io, ENOEXEC},
  };
  rt::SystemProcessRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = runner.run_sync(req(c.program, {}));
    auto started = runner.start_detached(req(c.program, {}));
    auto watched = runner.start_watched(req(c.program, {}));
    if (watched) ::close(watched->ended_fd);
    const std::pair<const char*, const corvane::Result<void>> modes[] = {
        {"run_sync", ran ? corvane::Result<void>{} : std::unexpected(ran.error())},
        {"start_detached", started},
        {"start_watched", watched ? corvane::Result<void>{} : std::unexpected(watched.error())},
    };
    for (const auto& [mode, result] : modes) {
      ASSERT_FALSE(result.has_value()) << mode;
      EXPECT_EQ(result.error().code(), c.code) << mode << ": " << result.error().message();
      EXPECT_EQ(result.error().os_errno(), c.os_errno) << mode << ": " << result.error().message();
      if (c.os_errno != 0) {
        EXPECT_NE(result.error().message().find("(os error"), std::string::npos) << mode << ": " << result.error().message();
      }
    }
  }
}

namespace {

// Stands in for poll(2) in run_sync: once `ready_file` exists, every call fails with `error`.
struct FailingPoll {
  static inline int error = 0;
  static inline std::string ready_file;

  static int call(pollfd* fds, nfds_t n, int timeout) {
    if (std::filesystem::exists(ready_file)) {
      errno = error;
      return -1;
    }
    return ::poll(fds, n, std::min(timeout, 20));  // look for the file again soon
  }

  FailingPoll(int e, std::string file) {
    error = e;
    ready_file = std::move(file);
    previous = rt::replace_poll_for_tests(&call);
  }
  ~FailingPoll() { rt::replace_poll_for_tests(previous); }
  FailingPoll(const FailingPoll&) = delete;
  FailingPoll& operator=(const FailingPoll&) = delete;
  rt::PollCall previous;
};

// Gone, or a zombie its new parent has not reaped yet: either way it runs no more.
bool has_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

}  // namespace

// poll itself failing (more descriptors than the limit allows, no memory for the kernel's
// table) leaves nothing behind: the child and its group are killed, the child is reaped, and
// the run reports poll's own error.
TEST(SystemProcessRunner, FailingPollKillsAndReapsTheChildAndReportsPollsError) {
  Scratch dir;
  const std::string child_file = dir.path + "/child", grandchild_file = dir.path + "/grandchild";
  // The child names itself (atomically) once its own child runs, then waits for it.
  const std::string script = "sleep 30 & echo $! > " + grandchild_file + "; echo $$ > " + child_file +
                             ".tmp && mv " + child_file + ".tmp " + child_file + "; wait";
  const int errors[] = {EINVAL, ENOMEM};
  rt::SystemProcessRunner runner;
  for (const int error : errors) {
    SCOPED_TRACE(std::strerror(error));
    std::filesystem::remove(child_file);
    std::filesystem::remove(grandchild_file);
    const auto start = std::chrono::steady_clock::now();
    corvane::Result<rt::ProcessOutput> r;
    {
      FailingPoll failing(error, child_file);
      r = runner.run_sync(req("sh", {"-c", script}, 20s));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    const pid_t child = std::stoi(dir.read("child"));
    const pid_t grandchild = std::stoi(dir.read("grandchild"));
    int st = 0;
    const pid_t waited = ::waitpid(child, &st, WNOHANG);
    const int wait_errno = errno;
    EXPECT_TRUE(waited == -1 && wait_errno == ECHILD) << "the child was left unreaped (waitpid gave " << waited << ")";
    EXPECT_TRUE(corvane::testing::eventually([&] { return has_ended(grandchild); }, 5s)) << "its group lives on";
    if (waited == 0) {  // tidy up after a failure
      ::kill(-child, SIGKILL);
      ::waitpid(child, &st, 0);
    }
    EXPECT_LT(took, 10s);
    ASSERT_FALSE(r.has_value()) << "a run whose wait failed cannot have a result";
    EXPECT_EQ(r.error().os_errno(), error) << r.error().message();
    EXPECT_NE(r.error().message().find("poll"), std::string::npos) << r.error().message();
  }
}
