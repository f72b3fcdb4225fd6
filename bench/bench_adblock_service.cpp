// Ad-block service: time to turn it on with full filter lists on disk, time to turn it off, and
// the resident memory with the lists loaded. One-shot operations, so this is a plain program
// that repeats them and prints medians (see docs/performance.md). Each round prints its times
// and the resident set on and off; at the end, what the first enable added and how far the last
// round is from the first, both against a bare engine of the same lists built in a child
// process, and the peaks of two reloads while on: a whitelist change and a list update. The
// first enable builds the engine from the lists and writes its cache beside them; the later ones
// load that cache: both are printed, and the time to read and load the cache alone.
//
// Run it as root under a private session bus started with a temporary HOME, so the desktop
// proxy settings that gsettings changes are a throw-away dconf store, and the nftables table
// lives in a network namespace of this program's own:
//   env HOME=$(mktemp -d) dbus-run-session -- build/bench/bench_adblock_service [rounds]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <malloc.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adblock/engine.hpp"
#include "adblock/engine_thread.hpp"
#include "adblock/service.hpp"
#include "filter/engine.hpp"
#include "log/log.hpp"
#include "platform/adblock_system.hpp"
#include "runtime/runtime.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace corvane;

namespace {

constexpr const char* kLists = "/usr/share/chromium/extensions/ublock-origin/assets";

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  return -1;
}

struct BareEngine {
  long kib = -1;       // what the engine adds, the build's leftovers handed back
  long peak_kib = -1;  // the highest the build took above the start (texts, rule set, tables, engine)
};

// The resident memory a bare engine of `files` adds to a fresh process (its build's leftovers
// handed back first), as bench_filter measures it, and the peak of its build: built in a child,
// so this process's arenas are untouched.
BareEngine bare_engine(const std::vector<fs::path>& files) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {  // the peak of this child from now
      std::fputs("5", f);
      std::fclose(f);
    }
    const long before = status_kib("VmRSS:");
    auto* engine = [&] {
      corvane::filter::FilterSet set;
      for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        set.add_list(text.str());
      }
      return new corvane::filter::FilterEngine(set);
    }();
    ::malloc_trim(0);
    const BareEngine got{status_kib("VmRSS:") - before, status_kib("VmHWM:") - before};
    if (::write(fds[1], &got, sizeof got) != sizeof got) ::_exit(1);
    delete engine;
    ::_exit(0);
  }
  ::close(fds[1]);
  BareEngine got;
  if (pid < 0 || ::read(fds[0], &got, sizeof got) != sizeof got) got = {};
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return got;
}

long rss_kib() { return status_kib("VmRSS:"); }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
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
  std::vector<fs::path> files;
  for (const auto& [from, to] : copies) {
    fs::copy_file(fs::path(kLists) / from, lists / to);
    bytes += fs::file_size(lists / to);
    files.push_back(lists / to);
  }
  // Before any thread starts: the child that builds it is a plain copy of this process.
  const BareEngine bare = bare_engine(files);
  const long bare_kib = bare.kib;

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
  long rss_on = 0, first_on = 0, last_on = 0;
  std::printf("load average at the start: %s\n", load_average().c_str());
  std::printf("round  enable ms  disable ms  RSS on KiB  RSS off KiB  on vs round 1\n");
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
    if (i == 0) first_on = round_on;
    last_on = round_on;
    t = std::chrono::steady_clock::now();
    asio::co_spawn(rt.executor(), svc->stop(), asio::use_future).get();
    off.push_back(ms_since(t));
    std::printf("%5d  %9.0f  %10.0f  %10ld  %11ld  %+12.1f %%\n", i + 1, on.back(), off.back(), round_on, rss_kib(),
                100.0 * static_cast<double>(round_on - first_on) / static_cast<double>(first_on));
    std::fflush(stdout);
  }
  // A reload while on for a whitelist change: the whitelist's rules are built again beside the
  // lists' (before they were kept apart, every rule was built again while the old ones served).
  auto started = asio::co_spawn(rt.executor(), svc->start(), asio::use_future).get();
  if (!started) {
    std::fprintf(stderr, "start: %s\n", started.error().describe().c_str());
    return 1;
  }
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {  // "5": the peak starts again from now
    std::fputs("5", f);
    std::fclose(f);
  }
  const long rss_before_reload = rss_kib();
  auto t = std::chrono::steady_clock::now();
  if (auto added = svc->add_to_whitelist("bench.example"); !added) {
    std::fprintf(stderr, "whitelist: %s\n", added.error().describe().c_str());
    return 1;
  }
  const double reload_ms = ms_since(t);
  const long reload_peak = status_kib("VmHWM:");

  // A reload after a list update: one list replaced by a new file, as a download saves it, and
  // the engine loaded again on the engine thread, as a manual update or the daily refresh does
  // once its downloads are saved. Every rule of the lists is built again while the old ones serve.
  {
    std::ifstream in(lists / "easylist.txt", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf() << "\n||bench-list-update.example^\n";
    const fs::path temp = lists / "easylist.tmp.part";
    std::ofstream(temp, std::ios::binary) << text.str();
    fs::rename(temp, lists / "easylist.txt");
  }
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  const long rss_before_update = rss_kib();
  t = std::chrono::steady_clock::now();
  const auto engine = svc->engine();
  const auto updated = adblock::on_engine_thread([&] { return engine->load_from_disk(); });
  const double update_ms = ms_since(t);
  const long update_peak = status_kib("VmHWM:");
  if (!updated || !svc->engine()->check_network_request("https://bench-list-update.example/", "", "script").blocked()) {
    std::fprintf(stderr, "the list update was not loaded\n");
    return 1;
  }
  asio::co_spawn(rt.executor(), svc->stop(), asio::use_future).get();

  // The cache the service keeps beside the lists (after the list update: of the new lists),
  // loaded alone by an engine of the same folders, as an enable does when the lists
  // are unchanged: the files' identities taken, the cache read, checked and loaded.
  const fs::path cache = dir / "adblock" / "filter_engine.cache";
  std::vector<double> cache_ms;
  std::uintmax_t cache_bytes = 0;
  if (fs::exists(cache)) {
    cache_bytes = fs::file_size(cache);
    for (int i = 0; i < rounds; ++i) {
      adblock::AdblockEngine engine(lists, cache);
      t = std::chrono::steady_clock::now();
      const auto loaded = engine.load_from_disk();
      cache_ms.push_back(ms_since(t));
      if (!loaded || !engine.last_load_from_cache()) {
        std::fprintf(stderr, "the cache was not used\n");
        return 1;
      }
    }
  }
  std::printf("lists on disk: %zu files, %.1f MiB\n", std::size(copies), bytes / 1048576.0);
  std::printf("enable (median of %d): %.0f ms   first: %.0f ms\n", rounds, median(on), on.front());
  if (!cache_ms.empty()) {
    std::printf("enable with the cache (median of rounds 2..%d): %.0f ms   first, building it (the cache is written "
                "after, on the engine thread): %.0f ms\n",
                rounds, median(std::vector<double>(on.begin() + 1, on.end())), on.front());
    std::printf("cache: %.1f MiB, read and loaded alone (median of %d): %.0f ms\n", cache_bytes / 1048576.0, rounds,
                median(cache_ms));
  } else {
    std::printf("no engine cache beside the lists\n");
  }
  std::printf("disable (median of %d): %.0f ms\n", rounds, median(off));
  std::printf("RSS: %ld KiB before the service, %ld KiB on with the lists loaded (highest of the rounds)\n",
              rss_before, rss_on);
  const long first_added = first_on - rss_before;
  std::printf("bare engine of these lists (built alone in a child, as bench_filter does): %ld KiB\n", bare_kib);
  std::printf("RSS added by the first enable: %ld KiB, %.2fx the bare engine (target <= 1.5x)\n", first_added,
              static_cast<double>(first_added) / static_cast<double>(bare_kib));
  std::printf("RSS on after round %d against round 1: %+.1f %% (target within 10 %%)\n", rounds,
              100.0 * static_cast<double>(last_on - first_on) / static_cast<double>(first_on));
  std::printf("reload while on: %.0f ms, RSS %ld KiB before, peak %ld KiB: %ld KiB above the RSS before the service, "
              "%.2fx the bare engine (target <= 2x)\n",
              reload_ms, rss_before_reload, reload_peak, reload_peak - rss_before,
              static_cast<double>(reload_peak - rss_before) / static_cast<double>(bare_kib));
  // The floor of a reload that keeps the old rules serving: what was resident before it, plus
  // what a bare build of the same lists takes at its peak.
  std::printf("  of which the reload added %ld KiB; a bare build of these lists peaks at %ld KiB (%.2fx the bare "
              "engine), so the old rules serving plus such a build come to %.2fx\n",
              reload_peak - rss_before_reload, bare.peak_kib,
              static_cast<double>(bare.peak_kib) / static_cast<double>(bare_kib),
              static_cast<double>(rss_before_reload - rss_before + bare.peak_kib) / static_cast<double>(bare_kib));
  std::printf("reload after a list update while on: %.0f ms, RSS %ld KiB before, peak %ld KiB: %ld KiB above the RSS "
              "before the service, %.2fx the bare engine\n",
              update_ms, rss_before_update, update_peak, update_peak - rss_before,
              static_cast<double>(update_peak - rss_before) / static_cast<double>(bare_kib));
  std::printf("load average at the end: %s\n", load_average().c_str());
  fs::remove_all(dir);
  return 0;
}
