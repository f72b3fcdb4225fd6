// The bonding and interface commands over a channel table filled by hand.
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands/bonding.hpp"
#include "commands/register.hpp"
#include "json/strict.hpp"
#include "log/log.hpp"
#include "platform/network.hpp"
#include "support/recording_process_runner.hpp"
#include "tunnel/tunnel_manager.hpp"
#include "support/temp_dir.hpp"

using namespace corvane;
namespace bonding = tunnel::bonding;
namespace fs = std::filesystem;

namespace {

// Parses a literal address; boost::asio::ip::make_address throws on text that is neither IPv4 nor
// IPv6, so a typo in a table fails the test at once.
boost::asio::ip::address addr(const char* text) { return boost::asio::ip::make_address(text); }

// Builds a channel with only the fields the status and toggle commands read. The figures default
// to zero, so tests about state and names can leave them out.
bonding::Channel channel(const char* name, std::uint16_t id, bonding::InterfaceType type, std::uint8_t state,
                         std::uint32_t srtt_us = 0, std::uint64_t throughput_bps = 0, float loss = 0) {
  bonding::Channel c;
  c.name = name;
  c.id = id;
  c.interface_type = type;
  c.state = state;
  c.srtt_us = srtt_us;
  c.throughput_bps = throughput_bps;
  c.loss = loss;
  return c;
}

TEST(LocalInterfaces, SkipRulesKeepTheSystemsOrderAndTheFirstIPv4) {
  const std::vector<platform::InterfaceAddress> list = {
      {"lo0", addr("127.0.0.1")},     {"en0", addr("fe80::1")},          {"en0", addr("192.168.1.20")},
      {"en0", addr("192.168.1.21")},  {"utun3", addr("10.0.0.2")},       {"Utun3", addr("10.0.0.3")},
      {"TUN0", addr("10.0.0.4")},     {"wg0", addr("10.0.0.5")},         {"WG0", addr("10.0.0.6")},
      {"vEthernet (WSL)", addr("172.20.0.1")}, {"MyWinTunX", addr("10.0.0.7")}, {"LO0", addr("10.0.0.8")},
      {"wlan0", addr("::2")},         {"eth1", addr("10.1.1.1")},        {"rmnet_data0", addr("10.2.2.2")},
      {"x", addr("127.0.0.2")},
  };
  std::string got;
  for (const auto& i : commands::usable_interfaces(list)) got += i.name + "/" + i.interface_type + "/" + i.ip + " ";
  // Utun3: only the lower-cased "tun" test applies to it; WG0 and LO0: those tests are
  // case-sensitive. en0 is Ethernet by its prefix whatever the hardware is.
  EXPECT_EQ(got,
            "en0/Ethernet/192.168.1.20 Utun3/Unknown/10.0.0.3 WG0/Unknown/10.0.0.6 LO0/Unknown/10.0.0.8 "
            "eth1/Ethernet/10.1.1.1 rmnet_data0/Cellular/10.2.2.2 ");
}

TEST(ChannelFigures, UnitsAndNames) {
  // Worked figures: srtt 1999 µs becomes rtt_ms 1, so the division truncates rather than rounds.
  // 999 bps becomes 0 kbps the same way, and loss 0.25 becomes loss_pct 25.0.
  auto c = channel("en0", 7, bonding::InterfaceType::Ethernet, bonding::CHANNEL_FAILED, 1999, 999, 0.25f);
  auto s = commands::channel_status(c);
  EXPECT_EQ(json::to_json(s),
            R"({"id":7,"name":"en0","interface_type":"Ethernet","state":"Failed","rtt_ms":1,"throughput_kbps":0,)"
            R"("loss_pct":25.0,"enabled":true})");
  // names is indexed by the raw state byte, 0 to 4. Only the Disabled state reports enabled as
  // false, so a Failed channel still counts as enabled.
  const char* names[] = {"Initializing", "Active", "Degraded", "Failed", "Disabled"};
  for (std::uint8_t st = 0; st <= 4; ++st) {
    c.state = st;
    EXPECT_EQ(commands::channel_status(c).state, names[st]);
    EXPECT_EQ(commands::channel_status(c).enabled, st != bonding::CHANNEL_DISABLED);
  }
  // Classification goes by name alone and ignores case: EN0 is Ethernet like eth0, while a
  // one-letter name and bond0 match no class and come back Unknown.
  struct {
    const char* name;
    bonding::InterfaceType type;
  } classes[] = {{"e", bonding::InterfaceType::Unknown}, {"EN0", bonding::InterfaceType::Ethernet},
                 {"eth0", bonding::InterfaceType::Ethernet}, {"Wi-Fi 2", bonding::InterfaceType::WiFi},
                 {"wlp2s0", bonding::InterfaceType::WiFi}, {"wwan0", bonding::InterfaceType::Cellular},
                 {"rmnet0", bonding::InterfaceType::Cellular}, {"bond0", bonding::InterfaceType::Unknown}};
  for (const auto& k : classes) EXPECT_EQ(bonding::ChannelManager::classify_interface(k.name), k.type) << k.name;
}

// Drives the bonding commands against a real TunnelManager whose network changes go to a recording
// runner. The dispatcher posts onto io, which does work only while call runs it.
struct BondingCommands : ::testing::Test {
  boost::asio::io_context io;
  commands::Managed managed;
  std::unique_ptr<commands::Dispatcher> d;
  corvane::testing::TempDir tmp{"corvane-bond-cmd"};
  const fs::path data = tmp.path();

  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    tunnel::TunnelManagerOptions o;
    o.network = platform::make_network_configurator(std::make_shared<runtime::RecordingProcessRunner>());
    managed.set_tunnel(std::make_shared<runtime::AsyncRwLock<tunnel::TunnelManager>>(std::move(o)));
    d = std::make_unique<commands::Dispatcher>(managed, io.get_executor());
    commands::register_app_commands(*d);
  }

  // Runs one command to completion on this thread: dispatch only queues work and io.run drains it.
  // restart is needed because a run that ran out of work leaves io stopped. A success is its JSON,
  // an error is ERR: plus its serialised value, and a callback that never fired gives "no reply".
  std::string call(const std::string& name, std::string_view args = "{}") {
    std::optional<commands::Reply> reply;
    EXPECT_TRUE(d->dispatch({name, *json::parse_strict(args), [&](commands::Reply r) { reply = std::move(r); }}));
    io.restart();
    io.run();
    if (!reply) return "no reply";
    return *reply ? boost::json::serialize(**reply) : "ERR:" + boost::json::serialize(reply->error());
  }
  // Reads the mode back from the preferences file by text search. 17 is the length of the searched
  // key with its quotes, colon and space, and a missing file or key gives an empty string.
  std::string stored_mode() {
    std::ifstream in(data / "corvane" / "preferences.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto s = ss.str();
    auto at = s.find("\"bonding_mode\": \"");
    if (at == std::string::npos) return "";
    at += 17;
    return s.substr(at, s.find('"', at) - at);
  }
  // Installs a channel table and a bonding layer into the tunnel manager so the commands see a
  // bonded connection; try_write succeeds because nothing else holds the locks here. The layer is
  // returned so tests can read its mode.
  std::shared_ptr<bonding::BondingLayer> bond(std::vector<bonding::Channel> channels) {
    auto table = std::make_shared<runtime::AsyncRwLock<bonding::ChannelManager>>();
    for (auto& c : channels) table->try_write().value()->insert(c);
    auto layer = std::make_shared<bonding::BondingLayer>(io.get_executor(), boost::asio::ip::udp::endpoint(),
                                                         std::uint8_t{0}, relay_common::SessionToken{});
    managed.tunnel->try_write().value()->install_bonding_state(table, layer);
    return layer;
  }
};

TEST_F(BondingCommands, WithoutABondedConnectionOnlyThePreferenceChanges) {
  // With no bonding state installed, the toggle replies null and changes nothing, yet the mode
  // still reaches the preferences file. A missing channelId fails argument parsing.
  EXPECT_EQ(call("get_bonding_status"), "[]");
  EXPECT_EQ(call("toggle_channel_enabled", R"({"channelId":1,"enabled":false})"), "null");
  EXPECT_EQ(call("set_bonding_mode", R"({"mode":"Quality"})"), "null");
  EXPECT_EQ(stored_mode(), "Quality");
  EXPECT_TRUE(call("toggle_channel_enabled", R"({"enabled":false})").starts_with("ERR:\"invalid args `channelId`"));
}

TEST_F(BondingCommands, TogglingSetsActiveOrDisabledWhateverTheStateWas) {
  bond({channel("en0", 1, bonding::InterfaceType::Ethernet, bonding::CHANNEL_FAILED),
        channel("wlan0", 2, bonding::InterfaceType::WiFi, bonding::CHANNEL_ACTIVE)});
  // Enabling forces Active even from Failed, and disabling forces Disabled. Id 9 is absent,
  // replies null all the same and adds no channel, as the count of two objects shows.
  EXPECT_EQ(call("toggle_channel_enabled", R"({"channelId":1,"enabled":true})"), "null");
  EXPECT_EQ(call("toggle_channel_enabled", R"({"channelId":2,"enabled":false})"), "null");
  EXPECT_EQ(call("toggle_channel_enabled", R"({"channelId":9,"enabled":false})"), "null");
  auto status = call("get_bonding_status");
  EXPECT_NE(status.find(R"("id":1,"name":"en0","interface_type":"Ethernet","state":"Active")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("id":2,"name":"wlan0","interface_type":"WiFi","state":"Disabled")"), std::string::npos) << status;
  EXPECT_EQ(std::count(status.begin(), status.end(), '{'), 2);
}

// Each switch the user flips leaves one line naming the channel and the way it went; an id the
// table does not hold is a warning, never a claim that something was switched.
TEST_F(BondingCommands, EachToggleLeavesOneLogLine) {
  bond({channel("en0", 1, bonding::InterfaceType::Ethernet, bonding::CHANNEL_FAILED),
        channel("wlan0", 2, bonding::InterfaceType::WiFi, bonding::CHANNEL_ACTIVE)});
  std::ostringstream out;
  // Log output goes into out for this test; the init_with call at the end re-initialises logging
  // without out, so later tests do not write into this stream.
  log::init_with("info", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  const struct {
    const char* args;
    const char* line;
  } cases[] = {
      {R"({"channelId":2,"enabled":false})", " INFO commands: Bonding: channel 2 (wlan0) disabled by the user"},
      {R"({"channelId":1,"enabled":true})", " INFO commands: Bonding: channel 1 (en0) enabled by the user"},
      {R"({"channelId":9,"enabled":true})", " WARN commands: Bonding: no channel 9 to enable"},
  };
  for (const auto& c : cases) {
    out.str("");
    EXPECT_EQ(call("toggle_channel_enabled", c.args), "null");
    const std::string text = out.str();
    EXPECT_NE(text.find(c.line), std::string::npos) << c.args << " -> " << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.args << " -> " << text;
  }
  log::init_with("info");
}

// Unknown names are refused before they are stored; "None" is stored for the next connect and
// leaves the live layer as it is.
TEST_F(BondingCommands, ModeNamesAreCheckedBeforeTheyAreStored) {
  // An empty table is enough here: the mode lives on the layer, which reports Redundant as 1 and
  // Quality as 2.
  auto layer = bond({});
  ASSERT_EQ(call("set_bonding_mode", R"({"mode":"Redundant"})"), "null");
  EXPECT_EQ(layer->mode(), 1);
  // Names are matched exactly: lower-case quality, an unknown name and the empty string are all
  // refused, and the file and the layer stay unchanged.
  for (const char* bad : {"quality", "Fastest", ""}) {
    EXPECT_EQ(call("set_bonding_mode", std::string(R"({"mode":")") + bad + "\"}"), R"(ERR:"Config error: Invalid bonding mode")");
    EXPECT_EQ(stored_mode(), "Redundant") << bad;
    EXPECT_EQ(layer->mode(), 1);
  }
  EXPECT_EQ(call("set_bonding_mode", R"({"mode":"None"})"), "null");
  EXPECT_EQ(stored_mode(), "None");
  EXPECT_EQ(layer->mode(), 1);
  EXPECT_EQ(call("set_bonding_mode", R"({"mode":"Quality"})"), "null");
  EXPECT_EQ(layer->mode(), 2);
}

}  // namespace
