// Values a connect derives from its configuration, and the statistics snapshot.
#include "tunnel/derive.hpp"

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::tunnel;
namespace ip = boost::asio::ip;

// tunnel_mtu returns 1420 only with no mode or "None". Any other string gives 1404, even an empty
// or misspelled one, because the mode name is checked later. bonding_mode_number matches names
// exactly, so case, a trailing space or "None" all fail.
TEST(TunnelDerive, MtuAndModes) {
  EXPECT_EQ(tunnel_mtu(std::nullopt), 1420);
  EXPECT_EQ(tunnel_mtu(std::string("None")), 1420);
  EXPECT_EQ(tunnel_mtu(std::string("Speed")), 1404);
  EXPECT_EQ(tunnel_mtu(std::string("speed")), 1404);  // invalid, but known only later
  EXPECT_EQ(tunnel_mtu(std::string("")), 1404);

  EXPECT_EQ(bonding_mode_number("Speed"), 0);
  EXPECT_EQ(bonding_mode_number("Redundant"), 1);
  EXPECT_EQ(bonding_mode_number("Quality"), 2);
  for (const char* bad : {"speed", "None", "", "Quality "}) EXPECT_FALSE(bonding_mode_number(bad)) << bad;
}

// A token string that parses as a UUID is used as given. A missing, empty or unparsable one falls
// back to the session id. aggregator_address keeps the server's address, uses the given port, and
// uses 51830 when no port is given.
TEST(TunnelDerive, BondingTokenAndAggregator) {
  const auto session = *json::Uuid::parse("6f1c2f5e-0a5b-4c1e-9a59-3f4e5d6c7b8a");
  const auto token = *json::Uuid::parse("11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(bonding_session_token(token.to_string(), session), token);
  EXPECT_EQ(bonding_session_token(std::nullopt, session), session);
  EXPECT_EQ(bonding_session_token(std::string(""), session), session);
  EXPECT_EQ(bonding_session_token(std::string("not-a-uuid"), session), session);

  const ip::udp::endpoint v4(ip::make_address("203.0.113.7"), 51820);
  const ip::udp::endpoint v6(ip::make_address("2001:db8::7"), 51820);
  EXPECT_EQ(aggregator_address(v4, std::nullopt), ip::udp::endpoint(ip::make_address("203.0.113.7"), 51830));
  EXPECT_EQ(aggregator_address(v6, 40000), ip::udp::endpoint(ip::make_address("2001:db8::7"), 40000));
}

// An IPv4-mapped IPv6 address is unwrapped to its IPv4 form, and a real IPv6 address gives no
// result.
TEST(TunnelDerive, ServerAddressOnlyForIpv4) {
  EXPECT_EQ(server_address({ip::make_address("203.0.113.7"), 1}), ip::make_address_v4("203.0.113.7"));
  EXPECT_EQ(server_address({ip::make_address("::ffff:203.0.113.7"), 1}), ip::make_address_v4("203.0.113.7"));
  EXPECT_FALSE(server_address({ip::make_address("2001:db8::7"), 1}));
}

// Only bare addresses are kept, in their given order. The six rejected entries are the leading
// space, the hostname, the appended shell text, the leading dash, the scoped link-local address
// and the empty string.
TEST(TunnelDerive, DnsServersMustBeAddresses) {
  auto sel = select_dns_servers({"1.1.1.1", " 8.8.8.8", "dns.example", "1.1.1.1;rm -rf /", "-flag",
                                 "2001:4860:4860::8888", "fe80::1%eth0", "", "9.9.9.9"});
  EXPECT_EQ(sel.servers, (std::vector<std::string>{"1.1.1.1", "2001:4860:4860::8888", "9.9.9.9"}));
  EXPECT_EQ(sel.rejected.size(), 6u);
}

// The duration is the whole seconds between connected_since and the given time, truncated. A time
// earlier than the start gives 0 instead of wrapping, and the byte counts are copied as stored.
TEST(TunnelDerive, StatsDuration) {
  using namespace std::chrono;
  const json::UtcTime since = json::UtcTime(seconds(1'700'000'000));
  state::ConnectionStats stored;
  stored.bytes_tx = 10;
  stored.bytes_rx = 20;
  stored.connected_since = since;

  struct Case {
    const char* name;
    nanoseconds elapsed;
    std::uint64_t secs;
  };
  const Case cases[] = {
      {"just connected", 0ns, 0},
      {"truncated, not rounded", 1999ms, 1},
      {"exact", 90s, 90},
      {"clock set back", -5s, 0},
      {"clock set back by less than a second", -300ms, 0},
  };
  for (const auto& c : cases) {
    auto snap = stats_snapshot(stored, since + c.elapsed);
    EXPECT_EQ(snap.duration_secs, c.secs) << c.name;
    EXPECT_EQ(snap.bytes_tx, 10u);
    EXPECT_EQ(snap.bytes_rx, 20u);
  }
  // Without a start time the stored duration stands.
  state::ConnectionStats idle;
  EXPECT_EQ(stats_snapshot(idle, since).duration_secs, 0u);
  EXPECT_FALSE(stats_snapshot(idle, since).connected_since);
}
