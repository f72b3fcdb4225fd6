// Parsing the command line's policies and delay rules, and the downstream distribution.
#include "test_aggregator/aggregator_impl.hpp"

namespace corvane::test_aggregator {

// ---------------------------------------------------------------------------------------------
// Parsing

std::optional<Policy> parse_policy(std::string_view text) {
  // For "rr" the default Policy is returned unchanged.
  Policy p;
  if (text == "rr") return p;
  if (text == "all") {
    p.kind = Policy::All;
    return p;
  }
  if (text.starts_with("one:")) {
    auto id = number<std::uint16_t>(text.substr(4));
    if (!id) return std::nullopt;
    p.kind = Policy::One;
    p.channel = *id;
    return p;
  }
  // Weight i belongs to channel id i; see Distributor::weight. Each weight may be 0 to 1,000,000,
  // but at least one must be nonzero.
  if (text.starts_with("weighted:")) {
    p.kind = Policy::Weighted;
    std::uint64_t total = 0;
    for (auto w : split(text.substr(9), ',')) {
      auto v = number<std::uint32_t>(w);
      if (!v || *v > 1'000'000) return std::nullopt;
      p.weights.push_back(*v);
      total += *v;
    }
    if (total == 0) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

std::string policy_text(const Policy& policy) {
  switch (policy.kind) {
    case Policy::RoundRobin: return "rr";
    case Policy::All: return "all";
    case Policy::One: return "one:" + std::to_string(policy.channel);
    case Policy::Weighted: {
      std::string s = "weighted:";
      for (std::size_t i = 0; i < policy.weights.size(); ++i)
        s += (i ? "," : "") + std::to_string(policy.weights[i]);
      return s;
    }
  }
  return "rr";
}

std::optional<DelayRule> parse_delay_rule(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto net = text.substr(0, eq);
  auto ms = number<std::uint32_t>(text.substr(eq + 1));
  if (!ms || *ms > 10'000) return std::nullopt;
  DelayRule rule;
  rule.delay = std::chrono::milliseconds(*ms);
  auto slash = net.find('/');
  if (slash != std::string_view::npos) {
    auto prefix = number<int>(net.substr(slash + 1));
    if (!prefix || *prefix < 0 || *prefix > 32) return std::nullopt;
    rule.prefix = *prefix;
    net = net.substr(0, slash);
  }
  std::string host(net);
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return std::nullopt;
  // Prefix 0 is special-cased because shifting a 32-bit value by 32 is undefined; its mask of 0
  // matches every address.
  std::uint32_t mask = rule.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - rule.prefix);
  rule.net = ntohl(a.s_addr) & mask;
  return rule;
}

// ---------------------------------------------------------------------------------------------
// Distribution

std::uint32_t Distributor::weight(std::uint16_t id) const {
  // Ids 1 to N take weights[0] to weights[N-1], and any other id weighs 1. With "weighted:3,1" and
  // live channels 1, 2 and 5, the weights are 3, 1 and 1.
  if (id >= 1 && id <= policy_.weights.size()) return policy_.weights[id - 1];
  return 1;
}

std::vector<std::uint16_t> Distributor::pick(const std::vector<std::uint16_t>& live) {
  if (live.empty()) return {};
  switch (policy_.kind) {
    case Policy::All: return live;
    case Policy::One:
      // If the chosen channel is not live, the result is empty and on_wireguard counts no_channel.
      if (std::find(live.begin(), live.end(), policy_.channel) != live.end()) return {policy_.channel};
      return {};
    case Policy::RoundRobin: {
      // The cursor indexes the current live list, so the rotation shifts when channels come or go.
      auto id = live[cursor_++ % live.size()];
      return {id};
    }
    // Each live channel adds its weight to its credit; the highest credit wins and pays the total.
    // With weights 3 and 1, starting at 0, the credits run (3,1) to pick 1, (2,2) to pick 1
    // because the first maximum wins, (1,3) to pick 2, and (4,0) to pick 1, ending level at (0,0).
    case Policy::Weighted: {
      // Credits of channels that left are forgotten; a returning channel starts level.
      std::vector<std::pair<std::uint16_t, std::int64_t>> next;
      next.reserve(live.size());
      std::int64_t total = 0;
      for (auto id : live) {
        std::int64_t c = 0;
        for (auto& [cid, cc] : credit_)
          if (cid == id) c = cc;
        next.emplace_back(id, c + weight(id));
        total += weight(id);
      }
      // Only when every live channel has weight 0, for example "weighted:0,5" with only channel 1
      // live.
      if (total == 0) return {};
      auto best = std::max_element(next.begin(), next.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
      best->second -= total;
      auto id = best->first;
      credit_ = std::move(next);
      return {id};
    }
  }
  return {};
}

}  // namespace corvane::test_aggregator
