// Reading the backend's tunnel configuration, and the WireGuard key pair in the keychain.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "commands/connection.hpp"
#include "json/codec.hpp"

using namespace corvane;
using commands::read_client_config;

namespace {

constexpr const char* kKey = "hEgXOdCzk7BDeOYBPbxeWBZRUTI06nXOXBSkGahiqV0=";

// Parses one well-formed configuration reply, then lets the caller alter it in place before
// returning it, so each case differs from a passing reply only by its own change. The DNS text has
// two spaces after its comma, which the "as sent" case expects to be trimmed away.
boost::json::value reply_with(std::function<void(boost::json::object&)> change) {
  boost::json::object o = boost::json::parse(R"({
    "session_id":"5f0e8d1c-2b3a-4c5d-8e9f-0a1b2c3d4e5f","assigned_ip":"10.8.0.2",
    "wireguard_config":{"interface":{"dns":"9.9.9.9,  149.112.112.112"},
                        "peer":{"public_key":"hEgXOdCzk7BDeOYBPbxeWBZRUTI06nXOXBSkGahiqV0=","endpoint":"127.0.0.1:51820"}}})")
                             .as_object();
  change(o);
  return o;
}

// Walks to the peer object with operator[] and as_object. Callers use it only while
// wireguard_config and peer are still objects, because as_object throws on any other kind of
// value.
boost::json::object& peer(boost::json::object& o) { return o["wireguard_config"].as_object()["peer"].as_object(); }

// Each case breaks one member, so the expected prefix shows which check fires first. Only a prefix
// is compared because some messages append a detail after their colon.
TEST(ClientConfig, FailuresInTheOrderTheyAreChecked) {
  struct Case {
    const char* name;
    std::function<void(boost::json::object&)> change;
    const char* message;
  };
  // A numeric assigned_ip gets the same message as an absent one. Removing peer reports the
  // missing key rather than the missing endpoint, so the key's presence is checked before the
  // endpoint, and its Base64 form only after it.
  const Case cases[] = {
      {"no assigned_ip", [](auto& o) { o.erase("assigned_ip"); }, "Network error: Missing assigned_ip in response"},
      {"assigned_ip a number", [](auto& o) { o["assigned_ip"] = 10; }, "Network error: Missing assigned_ip in response"},
      {"octet above 255", [](auto& o) { o["assigned_ip"] = "10.8.0.256"; }, "Network error: Invalid assigned_ip: "},
      {"no key and no endpoint", [](auto& o) { o["wireguard_config"].as_object().erase("peer"); },
       "Network error: Missing server public_key in response"},
      {"peer not an object", [](auto& o) { o["wireguard_config"].as_object()["peer"] = "x"; },
       "Network error: Missing server public_key in response"},
      {"no endpoint", [](auto& o) { peer(o).erase("endpoint"); }, "Network error: Missing endpoint in response"},
      {"endpoint names a host", [](auto& o) { peer(o)["endpoint"] = "relay.example:51820"; }, "Network error: Invalid endpoint: "},
      {"endpoint without port", [](auto& o) { peer(o)["endpoint"] = "127.0.0.1"; }, "Network error: Invalid endpoint: "},
      {"bad endpoint reported before bad key",
       [](auto& o) {
         // Both members are bad here, and the endpoint message is the one expected. The endpoint
         // is therefore checked before the key is decoded.
         peer(o)["endpoint"] = "x";
         peer(o)["public_key"] = "!!";
       },
       "Network error: Invalid endpoint: "},
      {"key not Base64", [](auto& o) { peer(o)["public_key"] = "hEgXOdCzk7BDeOYBPbxeWBZRUTI06nXOXBSkGahiqV0"; },
       "Network error: Invalid server public key: "},
      {"key of 31 bytes", [](auto& o) { peer(o)["public_key"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="; },
       "Network error: Server public key must be 32 bytes"},
  };
  for (const auto& c : cases) {
    // Labels any failure inside this iteration with the case name.
    SCOPED_TRACE(c.name);
    auto r = read_client_config(reply_with(c.change));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
  // A top-level array is rejected at the first check, with the same message as an object that has
  // no assigned_ip.
  auto array_reply = read_client_config(boost::json::array{});
  ASSERT_FALSE(array_reply);
  EXPECT_EQ(array_reply.error().message(), "Network error: Missing assigned_ip in response");
}

TEST(ClientConfig, OptionalMembersAndTheRecordedConnection) {
  struct Case {
    const char* name;
    std::function<void(boost::json::object&)> change;
    std::vector<std::string> dns;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"as sent", [](auto&) {}, {"9.9.9.9", "149.112.112.112"}, std::nullopt},
      {"dns missing", [](auto& o) { o["wireguard_config"].as_object().erase("interface"); }, {"1.1.1.1", "8.8.8.8"}, {}},
      {"dns an array", [](auto& o) { o["wireguard_config"].as_object()["interface"].as_object()["dns"] = boost::json::array{"9.9.9.9"}; },
       {"1.1.1.1", "8.8.8.8"}, {}},
      {"two commas keep an empty entry",
       [](auto& o) { o["wireguard_config"].as_object()["interface"].as_object()["dns"] = "1.1.1.1,,8.8.8.8"; },
       {"1.1.1.1", "", "8.8.8.8"}, {}},
      {"port 51830", [](auto& o) { o["bonding_port"] = 51830; }, {"9.9.9.9", "149.112.112.112"}, 51830},
      {"port 70000 keeps the low 16 bits", [](auto& o) { o["bonding_port"] = 70000; }, {"9.9.9.9", "149.112.112.112"}, 4464},
      {"port -1", [](auto& o) { o["bonding_port"] = -1; }, {"9.9.9.9", "149.112.112.112"}, std::nullopt},
      {"port 51830.5", [](auto& o) { o["bonding_port"] = 51830.5; }, {"9.9.9.9", "149.112.112.112"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_client_config(reply_with(c.change));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->dns, c.dns);
    EXPECT_EQ(r->bonding_port, c.port);
  }

  // Every extra member is partly malformed, yet read_client_config still succeeds. The bad parts
  // surface only as defaults in connection_info.
  auto reply = reply_with([](auto& o) {
    o["session_id"] = "not-a-uuid";
    o["bonding_session_token"] = "tok";
    o["relay_path"] = boost::json::array{"0b6d2f3e-5a41-4c1f-8e7d-3f2a1b0c9d01", 7, "1c7e3a4f-6b52-4d20-9f8e-4a3b2c1d0e02"};
    o["exit_server"] = boost::json::object{{"id", "nope"}, {"hostname", "h"}, {"city", 3}};
  });
  auto c = read_client_config(reply);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->session_id.is_nil());  // a random one replaced the bad text
  // connection_info reads the servers and the relay path from the raw reply, not from the parsed
  // configuration.
  auto info = commands::connection_info(*c, reply, /*bonding_requested=*/true);
  EXPECT_EQ(json::to_json(info.entry_server),
            R"({"id":"00000000-0000-0000-0000-000000000000","hostname":"unknown","city":"unknown","region":"unknown","country_code":"??"})");
  // Fallback is per field. The bad id and the numeric city are replaced, but the string hostname
  // is kept.
  EXPECT_EQ(info.exit_server.hostname, "h");
  EXPECT_EQ(info.exit_server.city, "unknown");
  // The number 7 in relay_path is dropped and the two UUID strings are kept.
  EXPECT_EQ(info.relay_path.size(), 2u);
  EXPECT_EQ(info.server_public_key, kKey);
  EXPECT_EQ(info.endpoint, "127.0.0.1:51820");
  // Bonding is reported only when it was requested and the reply carries a bonding_session_token.
  // The base reply has no token, so the last check is false even though bonding was requested.
  EXPECT_TRUE(info.bonding_enabled);
  EXPECT_FALSE(commands::connection_info(*c, reply, false).bonding_enabled);
  auto no_token = read_client_config(reply_with([](auto&) {}));
  EXPECT_FALSE(commands::connection_info(*no_token, reply_with([](auto&) {}), true).bonding_enabled);
}

TEST(ClientConfig, SocketAddresses) {
  // A bracketed IPv6 address is accepted. An unbracketed IPv6 address, a bracketed IPv4 address, a
  // port above 65535, an empty port and a signed port are all rejected.
  EXPECT_EQ(commands::parse_socket_address("[::1]:443")->port(), 443);
  for (const char* bad : {"::1:443", "[127.0.0.1]:1", "1.2.3.4:65536", "1.2.3.4:", "1.2.3.4:+1"})
    EXPECT_FALSE(commands::parse_socket_address(bad)) << bad;
}

// The first call creates and stores a key, and later calls reuse it. A stored value that is bad is
// reported and left as it is, never replaced with a fresh key.
TEST(WgKeyPair, CreatedOnceThenReusedAndNeverReplaced) {
  auto store = std::make_shared<keychain::MemorySecretStore>();
  keychain::Keychain kc(store);
  auto first = commands::get_or_create_wg_keypair(kc);
  ASSERT_TRUE(first);
  auto stored = kc.load("wg_private_key");
  ASSERT_TRUE(stored && *stored);
  // 32 bytes in Base64 take 44 characters, including one padding sign.
  EXPECT_EQ((*stored)->size(), 44u);
  EXPECT_EQ(commands::get_or_create_wg_keypair(kc)->public_key_base64, first->public_key_base64);

  ASSERT_TRUE(kc.store("wg_private_key", "not base64!"));
  auto bad = commands::get_or_create_wg_keypair(kc);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Invalid stored WG key: "));
  ASSERT_TRUE(kc.store("wg_private_key", "AAAAAAAAAAAAAAAAAAAAAA=="));  // 16 bytes
  EXPECT_EQ(commands::get_or_create_wg_keypair(kc).error().message(), "Stored WG key is not 32 bytes");
  // The rejected value is still in the keychain after the failed call.
  EXPECT_EQ(**kc.load("wg_private_key"), "AAAAAAAAAAAAAAAAAAAAAA==");

  // A load failure from the store is returned as a keychain error and does not lead to a new key
  // being created.
  store->fail_get("wg_private_key");
  EXPECT_TRUE(commands::get_or_create_wg_keypair(kc).error().message().starts_with("Keychain error: Failed to load 'wg_private_key'"));
}

}  // namespace
