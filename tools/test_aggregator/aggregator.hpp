#pragma once
// A stand-in for the relay-side aggregator of a bonded tunnel, for tests and benchmarks.
//
// Clients announce each of their links (channels) with a session token; every channel is the
// pair (token, channel id) at the address its announce came from, and datagrams from any
// other address are dropped and counted. Sessions are capped per source address and in total,
// and forgotten when idle. Upstream data is checked, deduplicated and put back
// in order (the tunnel's own reorder buffer), then forwarded to a WireGuard server from one
// UDP socket per session; what that server answers goes back down over the session's live
// channels under a distribution policy, numbered per session. Pings are answered with pongs.
//
// For tests it can delay each link (by the client's subnet, one way, both directions) and
// inject faults through a Unix control socket, and it writes counters as JSON lines.
//
// One thread runs everything (run()); stop() may be called from any thread or a signal
// handler.
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test_aggregator {

// How downstream datagrams are spread over a session's live channels (heard from within the
// last second), taken in ascending channel id.
struct Policy {
  enum Kind { RoundRobin, Weighted, All, One } kind = RoundRobin;
  // Weighted: the weight of channel id i+1 is weights[i]; ids past the list weigh 1.
  std::vector<std::uint32_t> weights;
  std::uint16_t channel = 0;  // One: the only channel used
};

// "rr", "weighted:3,1", "all", "one:2".
std::optional<Policy> parse_policy(std::string_view text);
std::string policy_text(const Policy& policy);

// Datagrams from or to addresses inside `net`/`prefix` wait `delay` on the way, each
// direction.
struct DelayRule {
  std::uint32_t net = 0;  // host order
  int prefix = 32;
  std::chrono::microseconds delay{0};
};

// "10.1.0.0/24=20" (milliseconds).
std::optional<DelayRule> parse_delay_rule(std::string_view text);

// Downstream distribution over live channels. Rebuilt per session; keeps only the rotation
// state, so a channel joining or leaving does not reset the others' shares.
class Distributor {
 public:
  explicit Distributor(Policy policy) : policy_(std::move(policy)) {}
  const Policy& policy() const { return policy_; }
  // `live` in ascending id order. Returns the ids to send on, the first copy first.
  std::vector<std::uint16_t> pick(const std::vector<std::uint16_t>& live);

 private:
  std::uint32_t weight(std::uint16_t id) const;
  Policy policy_;
  std::size_t cursor_ = 0;
  // Smooth weighted round robin: every pick adds each channel's weight to its credit, takes
  // the largest and charges it the total, so any window of sum(weights) picks is exact.
  std::vector<std::pair<std::uint16_t, std::int64_t>> credit_;
};

struct AggregatorConfig {
  sockaddr_in listen{};     // port 0: the system picks one (see Aggregator::port)
  sockaddr_in wireguard{};  // where upstream data goes
  std::uint32_t seq_start = 0;
  Policy policy;
  std::uint64_t reorder_timeout_ms = 10;
  std::vector<DelayRule> delays;
  std::string control_path;  // empty: no control socket
  std::chrono::milliseconds stats_interval{200};
  std::chrono::milliseconds live_window{1000};
  // A session is made for any sender that announces a new token, so their number is bounded:
  // per source address, in total, and by age (a session none of whose channels was heard for
  // `session_idle` is forgotten). An announce past a limit is dropped and counted.
  std::size_t max_sessions_per_source = 16;
  std::size_t max_sessions = 256;
  std::chrono::milliseconds session_idle{60'000};
  // Receives every counter line (a JSON object, no newline). Called on the run() thread.
  std::function<void(std::string_view)> stats_sink;
};

class Aggregator {
 public:
  // Binds the sockets; errors name the step and the system's reason.
  static std::expected<std::unique_ptr<Aggregator>, std::string> create(AggregatorConfig config);
  ~Aggregator();
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  std::uint16_t port() const;
  // Serves until stop().
  void run();
  // Async-signal-safe.
  void stop();

  struct Impl;

 private:
  explicit Aggregator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends one command line to a running aggregator's control socket and returns its reply
// ("OK ..." or "ERR ...").
std::expected<std::string, std::string> send_control(const std::string& path, std::string_view command);

}  // namespace corvane::test_aggregator
