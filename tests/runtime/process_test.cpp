#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <csignal>
#include <unistd.h>

#include "runtime/process.hpp"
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
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r->out, c.out) << c.name;
    EXPECT_EQ(r->err, c.err) << c.name;
    EXPECT_FALSE(r->timed_out) << c.name;
  }
}

TEST(SystemProcessRunner, MissingProgramIsNotFound) {
  rt::SystemProcessRunner runner;
  auto r = runner.run_sync(req("corvane-no-such-program", {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, rt::ProcessError::Kind::NotFound);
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
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->out, "65534\n65534\n/nonexistent|\n");
}

TEST(SystemProcessRunner, AwaitableRunDoesNotBlockTheRuntime) {
  rt::Runtime runtime(rt::Runtime::Options{1});
  rt::SystemProcessRunner runner;
  auto slow = boost::asio::co_spawn(runtime.executor(), runner.run(req("sleep", {"0.3"})), boost::asio::use_future);
  // With one worker thread, this only completes while the child runs if run() is off-thread.
  auto quick = boost::asio::co_spawn(runtime.executor(), []() -> boost::asio::awaitable<int> { co_return 42; },
                                     boost::asio::use_future);
  ASSERT_EQ(quick.wait_for(200ms), std::future_status::ready);
  EXPECT_EQ(quick.get(), 42);
  ASSERT_EQ(slow.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(slow.get().value().success());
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
  EXPECT_NE(r.error().message.find("waitpid"), std::string::npos) << r.error().message;
}
