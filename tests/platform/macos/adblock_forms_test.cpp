/*
 * Tests the macOS ad blocker's pure helpers without running any process. They choose the network
 * service from the networksetup listing, parse -getwebproxy output, build the networksetup and
 * pfctl argument lists, and add or remove the pf.conf anchor lines. The pf.conf edits are checked
 * both for a single add and for repeated add and remove cycles.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/macos/adblock_macos.hpp"

namespace {

using namespace corvane::platform;
namespace mac = corvane::platform::macos;

// Brackets mark argument boundaries, so a service name with spaces such as "USB LAN" shows up as
// one argument.
std::string command_line(const corvane::runtime::ProcessRequest& r) {
  std::string s = r.program;
  for (const auto& a : r.args) s += " [" + a + "]";
  return s;
}

TEST(MacNetworkServices, ChoosesTheServiceFromTheListing) {
  struct Case {
    const char* name;
    std::string listing;
    std::string expected;  // empty: the error
  };
  const std::string note = "An asterisk (*) denotes that a network service is disabled.\n";
  // The first enabled service after the note line wins, in listing order. A leading asterisk marks
  // a disabled service, and surrounding spaces and CR are trimmed, so "  Ethernet  " gives
  // "Ethernet". An empty expected value means the not_found error.
  const std::vector<Case> cases = {
      {"wi-fi after the note", note + "Thunderbolt Bridge\nWi-Fi\n", "Wi-Fi"},
      {"words are not ranked", note + "USB 10/100/1000 LAN\r\nWi-Fi\r\n", "USB 10/100/1000 LAN"},
      {"disabled service skipped", note + "*Wi-Fi\n  Ethernet  \n", "Ethernet"},
      {"fallback skips the note", note + "*Wi-Fi\nThunderbolt Bridge\n", "Thunderbolt Bridge"},
      {"only disabled services", note + "*Wi-Fi\n\n", ""},
      {"empty listing", "", ""},
  };
  for (const auto& c : cases) {
    auto got = mac::parse_network_services(c.listing);
    if (c.expected.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "No active network service found on macOS") << c.name;
      EXPECT_EQ(got.error().code(), corvane::Error::Code::not_found) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.expected) << c.name;
    }
  }
}

TEST(MacWebProxy, ParsesGetWebProxyOutput) {
  auto on = mac::parse_web_proxy(
      "Enabled: Yes\nServer: 127.0.0.1\nPort: 9898\nAuthenticated Proxy Enabled: 0\n");
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.server, "127.0.0.1");
  EXPECT_EQ(on.port, 9898);
  // "Authenticated Proxy Enabled" must not be read as "Enabled".
  auto off = mac::parse_web_proxy("Enabled: No\r\nServer: \r\nPort: 0\r\nAuthenticated Proxy Enabled: 1\r\n");
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.server, "");
  EXPECT_EQ(off.port, 0);
  // A port outside 0 to 65535, here 99999, is read as 0.
  EXPECT_EQ(mac::parse_web_proxy("Enabled: Yes\nPort: 99999\n").port, 0);
}

TEST(MacAdblockCommands, ArgumentLists) {
  const std::vector<std::pair<corvane::runtime::ProcessRequest, std::string>> table = {
      {mac::list_network_services_request(), "networksetup [-listallnetworkservices]"},
      {mac::get_web_proxy_request("Wi-Fi", false), "networksetup [-getwebproxy] [Wi-Fi]"},
      {mac::get_web_proxy_request("Wi-Fi", true), "networksetup [-getsecurewebproxy] [Wi-Fi]"},
      {mac::set_web_proxy_request("USB LAN", false, "127.0.0.1", 9898),
       "networksetup [-setwebproxy] [USB LAN] [127.0.0.1] [9898]"},
      {mac::set_web_proxy_request("USB LAN", true, "127.0.0.1", 9898),
       "networksetup [-setsecurewebproxy] [USB LAN] [127.0.0.1] [9898]"},
      {mac::set_web_proxy_state_request("Wi-Fi", false, true), "networksetup [-setwebproxystate] [Wi-Fi] [on]"},
      {mac::set_web_proxy_state_request("Wi-Fi", true, false),
       "networksetup [-setsecurewebproxystate] [Wi-Fi] [off]"},
      {mac::pf_reload_request(), "pfctl [-f] [/etc/pf.conf]"},
      {mac::pf_enable_request(), "pfctl [-e]"},
  };
  for (const auto& [request, expected] : table) EXPECT_EQ(command_line(request), expected);
}

TEST(MacPfConf, AnchorLinesAddedOnceAndRemovedWithoutResidue) {
  const std::string lines =
      "anchor \"corvane-quic\"\nload anchor \"corvane-quic\" from \"/etc/pf.anchors/corvane-quic\"\n";
  EXPECT_EQ(mac::pf_anchor_text(), "block out proto udp from any to any port 443\n");
  // The anchor text is pinned to its exact 45 bytes.
  EXPECT_EQ(mac::pf_anchor_text().size(), 45u);

  struct Case {
    const char* name;
    std::string before;
    std::string with;
  };
  // Adding puts a line feed before our lines when the file lacks a final one, and leaves a file
  // that already names the anchor unchanged.
  const std::vector<Case> cases = {
      {"missing file", "", lines},
      {"ends in a line feed", "scrub-anchor \"com.apple/*\"\n", "scrub-anchor \"com.apple/*\"\n" + lines},
      {"no final line feed", "anchor \"com.apple/*\"", "anchor \"com.apple/*\"\n" + lines},
      {"already present", "a\n" + lines, "a\n" + lines},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mac::pf_conf_with_anchor(c.before), c.with) << c.name;
    // Off again gives the original back (with a final line feed): no blank line builds up.
    std::string text = c.before.empty() || c.before.back() == '\n' ? c.before : c.before + "\n";
    // When the input already held our lines, the round trip must strip them and leave only "a\n".
    if (c.before.find("corvane-quic") != std::string::npos) text = "a\n";
    std::string cycled = c.before;
    // Three add and remove cycles show that nothing accumulates from repeated toggling.
    for (int i = 0; i < 3; ++i) cycled = mac::pf_conf_without_anchor(mac::pf_conf_with_anchor(cycled));
    EXPECT_EQ(cycled, text) << c.name;
  }
  // A stray load line left on its own is removed too, CR LF ends included.
  EXPECT_EQ(mac::pf_conf_without_anchor("x\r\nload anchor \"corvane-quic\" from \"f\"\r\ny\r\n"), "x\ny\n");
}

}  // namespace
