// Ad-block service: time to turn it on with full filter lists on disk, time to turn it off, and
// the resident memory with the lists loaded. One-shot operations, so this is a plain program
// that repeats them and prints medians (see docs/performance.md).
//
// Run it as root under a private session bus started with a temporary HOME, so the desktop
// proxy settings that gsettings changes are a throw-away dconf store, and the nftables table
// lives in a network namespace of this program's own:
//   env HOME=$(mktemp -d) dbus-run-session -- build/bench/bench_adblock_service [rounds]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "adblock/service.hpp"
#include "log/log.hpp"
#include "platform/adblock_system.hpp"
#include "runtime/runtime.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace corvane;

namespace {

constexpr const char* kLists = "/usr/share/chromium/extensions/ublock-origin/assets";

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Bytes the program holds in malloc'd blocks (every arena, and the blocks mapped on their own):
// what stays alive, as against RSS, which also counts freed memory the allocator kept.
long heap_kib() {
  const struct mallinfo2 mi = ::mallinfo2();
  return static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (::geteuid() != 0 || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::fprintf(stderr, "run as root under dbus-run-session (see the comment at the top)\n");
    return 2;
  }
  if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
    std::perror("network namespace");
    return 2;
  }
  ::setenv("CORVANE_LOG", "warn", 0);
  log::init();

  char tmpl[] = "/tmp/corvane-bench-adblock-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path lists = dir / "adblock" / "filter_lists";
  fs::create_directories(lists);
  // The full lists the service downloads, from the packaged copies.
  const std::pair<const char*, const char*> copies[] = {
      {"thirdparties/easylist/easylist.txt", "easylist.txt"},
      {"thirdparties/easylist/easyprivacy.txt", "easyprivacy.txt"},
      {"ublock/filters.min.txt", "ublock_filters.txt"},
      {"ublock/privacy.min.txt", "ublock_privacy.txt"},
      {"ublock/badware.min.txt", "ublock_badware.txt"},
  };
  std::uintmax_t bytes = 0;
  for (const auto& [from, to] : copies) {
    fs::copy_file(fs::path(kLists) / from, lists / to);
    bytes += fs::file_size(lists / to);
  }

  runtime::Runtime rt{runtime::Runtime::Options{2}};
  adblock::AdblockServiceOptions o;
  platform::AdblockSystemOptions so;
  so.state_dir = dir / "adblock";
  o.system = platform::make_adblock_system(std::make_shared<runtime::SystemProcessRunner>(), so);
  o.executor = rt.executor();
  o.fetcher = [](const std::string&) -> Result<adblock::FetchReply> {
    return std::unexpected(Error(Error::Code::network, "offline"));
  };
  const long rss_before = rss_kib();
  auto svc = adblock::AdblockService::create(dir, std::move(o));
  if (!svc) {
    std::fprintf(stderr, "create: %s\n", svc.error().describe().c_str());
    return 1;
  }
  std::vector<double> on, off;
  long rss_on = 0;
  std::printf("round  enable ms  disable ms  RSS on KiB  RSS off KiB  heap off KiB\n");
  for (int i = 0; i < rounds; ++i) {
    auto t = std::chrono::steady_clock::now();
    auto started = asio::co_spawn(rt.executor(), svc->start(), asio::use_future).get();
    on.push_back(ms_since(t));
    if (!started) {
      std::fprintf(stderr, "start: %s\n", started.error().describe().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long round_on = rss_kib();
    rss_on = std::max(rss_on, round_on);
    t = std::chrono::steady_clock::now();
    asio::co_spawn(rt.executor(), svc->stop(), asio::use_future).get();
    off.push_back(ms_since(t));
    std::printf("%5d  %9.0f  %10.0f  %10ld  %11ld  %12ld\n", i + 1, on.back(), off.back(), round_on, rss_kib(),
                heap_kib());
    std::fflush(stdout);
  }
  double load[3] = {0, 0, 0};
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf("lists on disk: %zu files, %.1f MiB\n", std::size(copies), bytes / 1048576.0);
  std::printf("enable (median of %d): %.0f ms   first: %.0f ms\n", rounds, median(on), on.front());
  std::printf("disable (median of %d): %.0f ms\n", rounds, median(off));
  std::printf("RSS: %ld KiB before the service, %ld KiB on with the lists loaded\n", rss_before, rss_on);
  std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  fs::remove_all(dir);
  return 0;
}
