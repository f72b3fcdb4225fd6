/*
 * Tests the macOS reset, which switches off plain and secure web proxies whose settings name the
 * given host and port and leaves other servers alone. It also deletes the anchor file, strips our
 * lines from pf.conf and reloads pf when something of ours was found. The outcome reports whether
 * a proxy was switched off and whether pf ended clean.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/macos/adblock_macos.hpp"
#include "support/recording_process_runner.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace corvane::platform;
using corvane::runtime::ProcessOutput;
using corvane::runtime::ProcessRequest;
using corvane::runtime::ProcessResult;
using corvane::runtime::RecordingProcessRunner;

TEST(MacReset, SwitchesOffOurProxiesAndTakesThePfLinesOut) {
  const std::string lines =
      "anchor \"corvane-quic\"\nload anchor \"corvane-quic\" from \"/etc/pf.anchors/corvane-quic\"\n";
  const std::string system_rules = "scrub-anchor \"com.apple/*\"\nanchor \"com.apple/*\"\n";
  struct Case {
    const char* name;
    // The key is the service name plus " 0" for the plain proxy or " 1" for the secure one; a
    // missing key answers as disabled.
    std::map<std::string, std::string> proxies;  // "service secure?" -> -getwebproxy output
    bool anchor_file;
    std::string conf;  // "-": no pf.conf
    int reload_exit;
    std::vector<std::string> switched_off;
    bool reloads;
    bool pf_clean;
  };
  const std::string ours = "Enabled: Yes\nServer: 127.0.0.1\nPort: 9898\n";
  const std::string theirs = "Enabled: Yes\nServer: 10.0.0.8\nPort: 3128\n";
  // In the second case Ethernet is switched off although "USB LAN" was passed, so matching is by
  // host and port; "reload fails" has no pf.conf, still reloads for the leftover anchor file, and
  // reports pf not clean.
  const std::vector<Case> cases = {
      {"the service enable chose, Wi-Fi left alone",
       {{"USB LAN 0", ours}, {"USB LAN 1", ours}, {"Wi-Fi 0", theirs}},
       true, system_rules + lines, 0,
       {"networksetup -setwebproxystate USB LAN off", "networksetup -setsecurewebproxystate USB LAN off"}, true, true},
      {"anchor removed by an earlier reset, lines still there", {{"Ethernet 0", ours}}, false, system_rules + lines, 0,
       {"networksetup -setwebproxystate Ethernet off"}, true, true},
      {"nothing of ours", {}, false, system_rules, 0, {}, false, true},
      {"reload fails", {}, true, "-", 1, {}, true, false},
  };
  for (const auto& c : cases) {
    corvane::testing::TempDir dir{"corvane-pf"};
    macos::PfFiles files{dir / "pf.anchors/corvane-quic", dir / "pf.conf"};
    if (c.anchor_file) corvane::testing::write_file(files.anchor, macos::pf_anchor_text());
    if (c.conf != "-") corvane::testing::write_file(files.conf, c.conf);
    RecordingProcessRunner runner;
    // One responder answers every request: pfctl gets reload_exit, proxy queries read the map, and
    // everything else exits 0.
    runner.set_responder([&](const ProcessRequest& r) -> ProcessResult {
      ProcessOutput out;
      out.exit_code = 0;
      if (r.program == "pfctl") out.exit_code = c.reload_exit;
      if (r.args[0] == "-getwebproxy" || r.args[0] == "-getsecurewebproxy") {
        auto it = c.proxies.find(r.args[1] + (r.args[0] == "-getwebproxy" ? " 0" : " 1"));
        out.out = it == c.proxies.end() ? "Enabled: No\nServer: \nPort: 0\n" : it->second;
      }
      return out;
    });
    auto outcome = macos::reset_adblock_settings(runner, "USB LAN", "127.0.0.1", 9898, files);
    std::vector<std::string> switched;
    bool reloaded = false;
    for (const auto& l : runner.command_lines()) {
      // Only -setwebproxystate and -setsecurewebproxystate lines contain "state", so this collects
      // exactly the switch-off commands.
      if (l.find("state") != std::string::npos) switched.push_back(l);
      if (l.rfind("pfctl -f ", 0) == 0) reloaded = true;
    }
    EXPECT_EQ(switched, c.switched_off) << c.name;
    EXPECT_EQ(outcome.proxy_reset, !c.switched_off.empty()) << c.name;
    EXPECT_EQ(reloaded, c.reloads) << c.name;
    EXPECT_EQ(outcome.pf_clean, c.pf_clean) << c.name;
    EXPECT_FALSE(std::filesystem::exists(files.anchor)) << c.name;
    // pf.conf never names the missing anchor file, and keeps the system's own rules.
    if (c.conf != "-") { EXPECT_EQ(corvane::testing::read_file(files.conf), system_rules) << c.name; }
  }
}

}  // namespace
