// The macOS form of the ad blocker's machine-wide changes as argument lists and file edits,
// against a recording runner and pf files in a temporary folder.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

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

// A reload that fails leaves no anchor file and pf.conf as it was: the service records the block
// off, so nothing would remove them later, and the next reload anyone makes would take them in.
// Lines of ours an earlier run left go too: without the anchor file they would fail every reload.
TEST_F(MacAdblockSystemTest, AFailedReloadTakesBackWhatEnableWrote) {
  struct Case {
    const char* name;
    std::optional<std::string> conf;  // none: no pf.conf at all
    runtime::ProcessResult reload;
    const char* error;
    std::optional<std::string> after = std::nullopt;  // pf.conf afterwards, when not as it was
  };
  const std::string with_lines = macos::pf_conf_with_anchor("anchor \"com.apple/*\"\n");
  const std::vector<Case> cases = {
      {"pf.conf of the system", "scrub-anchor \"com.apple/*\"\nanchor \"com.apple/*\"\n",
       fails("pfctl: Syntax error in config file: pf rules not loaded\n"),
       "Failed to reload PF rules: pfctl: Syntax error in config file: pf rules not loaded\n"},
      {"pf.conf that names the anchor already", with_lines, fails(""), "Failed to reload PF rules: exit status 1",
       "anchor \"com.apple/*\"\n"},
      {"no pf.conf", std::nullopt, fails("pfctl: /etc/pf.conf: No such file\n"),
       "Failed to reload PF rules: pfctl: /etc/pf.conf: No such file\n"},
      {"pfctl cannot be started", "anchor \"com.apple/*\"\n",
       std::unexpected(Error::from_errno(ENOENT, "pfctl")), "Failed to reload PF rules: pfctl"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "pf.conf");
    if (c.conf) testing::write_file(dir / "pf.conf", *c.conf);
    runner->clear();
    runner->expect("pfctl", c.reload);
    auto r = make()->enable_quic_block();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().describe().starts_with(c.error)) << c.name << ": " << r.error().describe();
    EXPECT_FALSE(std::filesystem::exists(dir / "corvane-quic")) << c.name;
    if (c.conf) {
      EXPECT_EQ(testing::read_file(dir / "pf.conf"), c.after.value_or(*c.conf)) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / "pf.conf")) << c.name;
    }
    // Not switched on after a reload that failed.
    EXPECT_EQ(runner->command_lines(), std::vector<std::string>{"pfctl -f " + (dir / "pf.conf").string()}) << c.name;
  }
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
