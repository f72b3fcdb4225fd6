// test_aggregator --listen ADDR:PORT --wireguard ADDR:PORT [--seq-start N] [--policy P]
//                 [--reorder-timeout-ms N] [--delay CIDR=MS]... [--control PATH]
//                 [--stats-interval-ms N] [--max-sessions N] [--max-sessions-per-source N]
//                 [--session-idle-ms N]
// test_aggregator ctl PATH COMMAND...
//
// Prints "LISTENING <port>" once bound, then counter lines (JSON) on stdout; messages on
// stderr. Control commands: drop N | duplicate N | swap N (every Nth downstream datagram;
// 0 = off), blackhole ID on|off, pongs on|off [ID], seq jump N | seq reset [VALUE], forget,
// delay CIDR MS, policy P, status.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "test_aggregator/aggregator.hpp"

namespace ta = corvane::test_aggregator;

namespace {

// Read by the signal handler; set only while run() executes.
ta::Aggregator* g_running = nullptr;

void on_signal(int) {
  if (g_running) g_running->stop();
}

// Splits at the last colon and accepts a decimal port from 0 to 65535. Port 0 passes here, and
// --wireguard rejects it separately. The host must be a literal IPv4 address for inet_pton.
bool parse_address(std::string_view text, sockaddr_in& out) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(text.substr(0, colon));
  std::string port(text.substr(colon + 1));
  char* end = nullptr;
  unsigned long p = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end || p > 65535) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(p));
  return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

bool parse_u64(const char* text, std::uint64_t max, std::uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  auto v = std::strtoull(text, &end, 10);
  // The leading '-' test is needed because strtoull accepts a sign and negates the value. An empty
  // string, trailing text, ERANGE or a value above max also fail.
  if (!*text || *end || errno || v > max || text[0] == '-') return false;
  out = v;
  return true;
}

// Exit status 2 separates usage errors from runtime failures, which return 1.
int usage(const char* why) {
  std::fprintf(stderr,
               "test_aggregator: %s\n"
               "usage: test_aggregator --listen ADDR:PORT --wireguard ADDR:PORT [--seq-start N]\n"
               "         [--policy rr|weighted:W,...|all|one:ID] [--reorder-timeout-ms N]\n"
               "         [--delay CIDR=MS]... [--control PATH] [--stats-interval-ms N]\n"
               "         [--max-sessions N] [--max-sessions-per-source N] [--session-idle-ms N]\n"
               "       test_aggregator ctl PATH COMMAND...\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "ctl") {
    if (argc < 4) return usage("ctl needs a socket path and a command");
    std::string command;
    // The words after the socket path are joined with single spaces into one command line,
    // matching what Impl::command splits.
    for (int i = 3; i < argc; ++i) command += (i > 3 ? " " : "") + std::string(argv[i]);
    auto reply = ta::send_control(argv[2], command);
    if (!reply) {
      std::fprintf(stderr, "test_aggregator: %s\n", reply.error().c_str());
      return 1;
    }
    std::printf("%s\n", reply->c_str());
    return reply->starts_with("OK") ? 0 : 1;
  }

  ta::AggregatorConfig cfg;
  bool have_listen = false, have_wg = false;
  // Every flag takes exactly one value, so the loop consumes arguments in pairs and a trailing
  // flag without a value is a usage error.
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage(("missing value for " + std::string(flag)).c_str());
    const char* value = argv[++i];
    std::uint64_t n = 0;
    if (flag == "--listen") {
      if (!parse_address(value, cfg.listen)) return usage("--listen wants IPV4:PORT");
      have_listen = true;
    } else if (flag == "--wireguard") {
      if (!parse_address(value, cfg.wireguard) || cfg.wireguard.sin_port == 0)
        return usage("--wireguard wants IPV4:PORT");
      have_wg = true;
    } else if (flag == "--seq-start") {
      if (!parse_u64(value, 0xFFFFFFFF, n)) return usage("--seq-start wants 0 to 4294967295");
      cfg.seq_start = static_cast<std::uint32_t>(n);
    } else if (flag == "--policy") {
      auto p = ta::parse_policy(value);
      if (!p) return usage("--policy wants rr, weighted:W,..., all or one:ID");
      cfg.policy = *p;
    } else if (flag == "--reorder-timeout-ms") {
      if (!parse_u64(value, 10'000, n)) return usage("--reorder-timeout-ms wants 0 to 10000");
      cfg.reorder_timeout_ms = n;
    } else if (flag == "--delay") {
      auto r = ta::parse_delay_rule(value);
      if (!r) return usage("--delay wants CIDR=MS, e.g. 10.1.0.0/24=20");
      cfg.delays.push_back(*r);
    } else if (flag == "--control") {
      cfg.control_path = value;
    } else if (flag == "--stats-interval-ms") {
      // The stats interval, session limits and idle time reject 0 as well as values above their
      // ceilings.
      if (!parse_u64(value, 60'000, n) || n == 0) return usage("--stats-interval-ms wants 1 to 60000");
      cfg.stats_interval = std::chrono::milliseconds(n);
    } else if (flag == "--max-sessions") {
      if (!parse_u64(value, 1'000'000, n) || n == 0) return usage("--max-sessions wants 1 to 1000000");
      cfg.max_sessions = n;
    } else if (flag == "--max-sessions-per-source") {
      if (!parse_u64(value, 1'000'000, n) || n == 0) return usage("--max-sessions-per-source wants 1 to 1000000");
      cfg.max_sessions_per_source = n;
    } else if (flag == "--session-idle-ms") {
      if (!parse_u64(value, 86'400'000, n) || n == 0) return usage("--session-idle-ms wants 1 to 86400000");
      cfg.session_idle = std::chrono::milliseconds(n);
    } else {
      return usage(("unknown flag " + std::string(flag)).c_str());
    }
  }
  if (!have_listen || !have_wg) return usage("--listen and --wireguard are required");
  // Flushing after every line lets a reader on a pipe see each counter line as soon as it is
  // produced.
  cfg.stats_sink = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  auto agg = ta::Aggregator::create(std::move(cfg));
  if (!agg) {
    std::fprintf(stderr, "test_aggregator: %s\n", agg.error().c_str());
    return 1;
  }
  // Set before the handlers are installed, so a signal arriving afterwards always finds the
  // aggregator to stop.
  g_running = agg->get();
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // With SIGPIPE ignored, a write to a control client that has gone away fails with an error,
  // which read_control treats as closed, instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  // Printed only after create() succeeded and flushed at once, so a test can wait for this line
  // before sending traffic.
  std::printf("LISTENING %u\n", (*agg)->port());
  std::fflush(stdout);
  (*agg)->run();
  // Cleared after run() returns, before the aggregator is destroyed.
  g_running = nullptr;
  return 0;
}
