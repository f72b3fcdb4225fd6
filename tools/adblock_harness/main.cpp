// adblock_harness: the ad-block service over the real system backends (desktop proxy settings
// through gsettings as the given user, the nft table), with the guardian forked first, as the
// application's start-up does. For the namespace tests of crashes and resets.
//
//   adblock_harness <data folder> <uid> <gid> [KEY=value ...]
// The user's environment (HOME, DBUS_SESSION_BUS_ADDRESS, ...) is the KEY=value arguments.
// Standard input, one command a line; standard output, one line per reply:
//   enable   -> "enable ok <ms>" | "enable error: Failed to start adblock: <context>"
//   disable  -> "disable ok <ms>"
//   status   -> "status enabled=<0|1>"
//   stats    -> "stats requests=<n> blocked=<n>" (what the proxy has counted)
//   throw    -> a task throws; "thrown" once its failure reached the crash guard
//   quit     -> the process ends at once, as Quit does (nothing is switched off)
// At start: "guardian <pid>" (0 when none), then "ready" once the service exists (its
// start-up check has run). Filter lists are never downloaded (the built-in list is used).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "adblock/service.hpp"
#include "log/log.hpp"
#include "platform/adblock_system.hpp"
#include "platform/guardian.hpp"
#include "runtime/runtime.hpp"

using namespace corvane;
namespace asio = boost::asio;

namespace {

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

long long ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

asio::awaitable<void> failing_task() {
  throw std::runtime_error("harness: a task failed on purpose");
  co_return;
}

}  // namespace

int main(int argc, char** argv) {
  platform::Guardian::run_if_requested(argc, argv);
  // Started as the application starts it.
  auto guardian = platform::Guardian::start_for_process();
  // A background job of a script starts with SIGINT and SIGQUIT ignored; the application
  // started from a desktop or a terminal does not.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGQUIT, SIG_DFL);
  log::init();
  if (argc < 4) {
    std::fprintf(stderr, "usage: adblock_harness <data folder> <uid> <gid> [KEY=value ...]\n");
    return 2;
  }
  if (!guardian) std::fprintf(stderr, "no guardian: %s\n", guardian.error().describe().c_str());
  say("guardian " + std::to_string(platform::Guardian::process() ? platform::Guardian::process()->pid() : 0));

  const std::filesystem::path dir = argv[1];
  runtime::RunAs user{static_cast<uid_t>(std::stoul(argv[2])), static_cast<gid_t>(std::stoul(argv[3])), {}};
  for (int i = 4; i < argc; ++i) user.environment.emplace_back(argv[i]);

  auto runner = std::make_shared<runtime::SystemProcessRunner>();
  adblock::AdblockServiceOptions o;
  platform::AdblockSystemOptions so;
  so.state_dir = dir / "adblock";
  so.desktop_user = user;
  o.system = platform::make_adblock_system(runner, std::move(so));
  o.fetcher = [](const std::string&) -> Result<adblock::FetchReply> {
    return std::unexpected(Error(Error::Code::network, "no downloads in the harness"));
  };
  o.on_system_change = platform::Guardian::follow(adblock::guardian_plan(o, user, dir));
  o.proxy_users = {user.uid};

  auto created = adblock::AdblockService::create(dir, std::move(o));
  if (!created) {
    say("create error: " + created.error().describe());
    return 1;
  }
  auto& service = *created;
  auto ex = runtime::Runtime::global().executor();
  say("ready");

  std::string line;
  while (std::getline(std::cin, line)) {
    const auto t = std::chrono::steady_clock::now();
    if (line == "enable") {
      auto r = asio::co_spawn(ex, service.start(), asio::use_future).get();
      if (r) say("enable ok " + std::to_string(ms_since(t)));
      else say("enable error: Failed to start adblock: " + r.error().message());
    } else if (line == "disable") {
      asio::co_spawn(ex, service.stop(), asio::use_future).get();
      say("disable ok " + std::to_string(ms_since(t)));
    } else if (line == "status") {
      say(std::string("status enabled=") + (service.status().enabled ? "1" : "0"));
    } else if (line == "stats") {
      const auto st = service.get_stats();
      say("stats requests=" + std::to_string(st.requests_total) + " blocked=" + std::to_string(st.requests_blocked));
    } else if (line == "throw") {
      runtime::spawn(ex, failing_task(), "harness.failing_task");
      say("thrown");
    } else if (line == "quit") {
      std::fflush(nullptr);
      std::_Exit(0);
    } else if (!line.empty()) {
      say("unknown command: " + line);
    }
  }
  std::fflush(nullptr);
  std::_Exit(0);
}
