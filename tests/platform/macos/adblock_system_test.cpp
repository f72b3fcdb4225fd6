// The macOS form of the ad blocker's machine-wide changes as argument lists and file edits,
// against a recording runner and pf files in a temporary folder.
#include <gtest/gtest.h>

#include "platform/macos/adblock_macos.hpp"
#include "support/recording_process_runner.hpp"
#include "support/temp_dir.hpp"

namespace corvane::platform {
namespace {

using runtime::ProcessOutput;

ProcessOutput ok(std::string out = {}) {
  ProcessOutput o;
  o.exit_code = 0;
  o.out = std::move(out);
  return o;
}
ProcessOutput fails(std::string err) {
  ProcessOutput o;
  o.exit_code = 1;
  o.err = std::move(err);
  return o;
}

constexpr const char* kListing =
    "An asterisk (*) denotes that a network service is disabled.\n*Wi-Fi\nThunderbolt Bridge\nUSB 10/100/1000 LAN\n";

class MacAdblockSystemTest : public ::testing::Test {
 protected:
  std::shared_ptr<AdblockSystem> make() {
    AdblockSystemOptions o;
    o.pf_anchor_file = dir / "corvane-quic";
    o.pf_conf = dir / "pf.conf";
    return macos::make_adblock_system(runner, o);
  }
  std::shared_ptr<runtime::RecordingProcessRunner> runner = std::make_shared<runtime::RecordingProcessRunner>();
  testing::TempDir dir{"corvane-mac-adblock"};
};

TEST_F(MacAdblockSystemTest, ProxyOnAndOffForTheChosenService) {
  auto sys = make();
  runner->expect("networksetup", ok(kListing));
  ASSERT_TRUE(sys->enable_proxy("127.0.0.1", 9898));
  runner->expect("networksetup", ok("Enabled: Yes\nServer: 127.0.0.1\nPort: 9898\nAuthenticated Proxy Enabled: 0\n"));
  runner->expect("networksetup", ok());
  // The user pointed the secure proxy elsewhere meanwhile: that one stays.
  runner->expect("networksetup", ok("Enabled: Yes\nServer: proxy.lan\nPort: 3128\n"));
  ASSERT_TRUE(sys->disable_proxy());
  const std::vector<std::string> want = {
      "networksetup -listallnetworkservices",
      "networksetup -setwebproxy USB 10/100/1000 LAN 127.0.0.1 9898",
      "networksetup -setsecurewebproxy USB 10/100/1000 LAN 127.0.0.1 9898",
      "networksetup -setwebproxystate USB 10/100/1000 LAN on",
      "networksetup -setsecurewebproxystate USB 10/100/1000 LAN on",
      "networksetup -getwebproxy USB 10/100/1000 LAN",
      "networksetup -setwebproxystate USB 10/100/1000 LAN off",
      "networksetup -getsecurewebproxy USB 10/100/1000 LAN",
  };
  EXPECT_EQ(runner->command_lines(), want);
  // Off again: nothing runs.
  runner->clear();
  ASSERT_TRUE(sys->disable_proxy());
  EXPECT_TRUE(runner->requests().empty());
}

TEST_F(MacAdblockSystemTest, ARejectedSettingFailsAndSwitchesTheServiceOff) {
  auto sys = make();
  runner->expect("networksetup", ok(kListing));
  runner->expect("networksetup", ok());
  runner->expect("networksetup", fails("** Error: The parameters were not valid.\n"));
  auto r = sys->enable_proxy("127.0.0.1", 9898);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to set HTTPS proxy on macOS");
  EXPECT_EQ(r.error().describe(), "Failed to set HTTPS proxy on macOS: ** Error: The parameters were not valid.\n");
  auto lines = runner->command_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "networksetup -setwebproxystate USB 10/100/1000 LAN off");
  EXPECT_EQ(lines.back(), "networksetup -setsecurewebproxystate USB 10/100/1000 LAN off");
}

TEST_F(MacAdblockSystemTest, QuicBlockEditsPfConfAndChecksTheReload) {
  const std::string conf = "scrub-anchor \"com.apple/*\"\nanchor \"com.apple/*\"\n";
  testing::write_file(dir / "pf.conf", conf);
  auto sys = make();
  ASSERT_TRUE(sys->enable_quic_block());
  EXPECT_EQ(testing::read_file(dir / "corvane-quic"), macos::pf_anchor_text());
  EXPECT_EQ(testing::read_file(dir / "pf.conf"), macos::pf_conf_with_anchor(conf));
  const std::vector<std::string> want = {"pfctl -f " + (dir / "pf.conf").string(), "pfctl -e"};
  EXPECT_EQ(runner->command_lines(), want);
  ASSERT_TRUE(sys->disable_quic_block());
  EXPECT_EQ(testing::read_file(dir / "pf.conf"), conf);
  EXPECT_FALSE(std::filesystem::exists(dir / "corvane-quic"));

  runner->expect("pfctl", fails("pfctl: Syntax error in config file: pf rules not loaded\n"));
  auto r = sys->enable_quic_block();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().describe(), "Failed to reload PF rules: pfctl: Syntax error in config file: pf rules not loaded\n");
}

// The QUIC half alone (the start-up check while something listens on the proxy's port): an
// earlier run's anchor and pf.conf lines go and pf is reloaded; no proxy is looked at.
TEST_F(MacAdblockSystemTest, StaleQuicBlockGoesAloneWithoutTouchingProxies) {
  const std::string conf = "anchor \"com.apple/*\"\n";
  testing::write_file(dir / "pf.conf", conf);
  ASSERT_TRUE(make()->enable_quic_block());
  runner->clear();
  auto later = make();
  EXPECT_TRUE(later->remove_stale_quic_block());
  EXPECT_FALSE(std::filesystem::exists(dir / "corvane-quic"));
  EXPECT_EQ(testing::read_file(dir / "pf.conf"), conf);
  EXPECT_EQ(runner->command_lines(), std::vector<std::string>{"pfctl -f " + (dir / "pf.conf").string()});
  runner->clear();
  EXPECT_FALSE(later->remove_stale_quic_block());
  EXPECT_TRUE(runner->requests().empty());
}

TEST_F(MacAdblockSystemTest, UnreadablePfConfFailsWithNothingWritten) {
  std::filesystem::create_directories(dir / "pf.conf");  // a folder: cannot be read as a file
  auto sys = make();
  auto r = sys->enable_quic_block();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to read pf.conf");
  EXPECT_EQ(r.error().os_errno(), EISDIR) << r.error().describe();
  EXPECT_FALSE(std::filesystem::exists(dir / "corvane-quic"));
  EXPECT_TRUE(runner->requests().empty());
}

}  // namespace
}  // namespace corvane::platform
