#pragma once
// The macOS forms of the ad blocker's system settings: the web proxies through `networksetup`
// and the UDP 443 drop rule through a pf anchor. Pure argument lists, parsers and text-to-text
// edits, so they are tested on every machine; the live backend runs them and writes the files.
#include "errors/error.hpp"
#include "platform/adblock_system.hpp"
#include "runtime/process.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform::macos {

inline constexpr std::string_view kQuicAnchorName = "corvane-quic";
inline constexpr std::string_view kQuicAnchorFile = "/etc/pf.anchors/corvane-quic";
inline constexpr std::string_view kPfConf = "/etc/pf.conf";

// The service `networksetup -listallnetworkservices` names for the proxy: the first enabled
// line holding "Wi-Fi", "Ethernet" or "USB"; else the first enabled service. The listing's
// first line explains the asterisk and is never taken for a service. Error (Code::not_found):
// "No active network service found on macOS".
Result<std::string> parse_network_services(std::string_view listing);

// What `networksetup -getwebproxy <service>` (or -getsecurewebproxy) reports.
struct WebProxyState {
  bool enabled = false;
  std::string server;
  int port = 0;
};
WebProxyState parse_web_proxy(std::string_view output);

runtime::ProcessRequest list_network_services_request();
runtime::ProcessRequest get_web_proxy_request(const std::string& service, bool secure);
runtime::ProcessRequest set_web_proxy_request(const std::string& service, bool secure,
                                              const std::string& host, int port);
runtime::ProcessRequest set_web_proxy_state_request(const std::string& service, bool secure, bool on);

// The anchor file's whole content: the one drop rule and a line feed.
std::string pf_anchor_text();
// pf.conf with the anchor and load lines appended when the anchor line is missing; a text that
// does not end in a line feed gets one first, and no blank line is added, so on/off cycles
// leave the file as it was.
std::string pf_conf_with_anchor(std::string_view conf);
// pf.conf without any line naming the anchor (CR LF line ends are taken as line ends).
std::string pf_conf_without_anchor(std::string_view conf);

runtime::ProcessRequest pf_reload_request();
runtime::ProcessRequest pf_enable_request();

struct PfFiles {
  std::filesystem::path anchor{kQuicAnchorFile};
  std::filesystem::path conf{kPfConf};
};

// Not an AdblockReset: pf_clean says nothing of ours is left, not that something was removed.
struct MacResetOutcome {
  bool proxy_reset = false;  // some web proxy pointing at us was switched off
  bool pf_clean = false;     // no anchor file and no pf.conf line of ours is left, pf reloaded
  std::vector<Error> errors;
};

// The reset every guard runs (crash hook, watchdog, start-up check, guardian). For `service`
// (when not empty), then "Wi-Fi" and "Ethernet": each web and secure web proxy that is on and
// points at host:port is switched off; one pointing elsewhere is the user's and stays. When
// the anchor file or a pf.conf line naming it exists: the file is removed, the lines are taken
// out of pf.conf (so it never names a missing file: the reload would fail and keep the drop
// rule, and so would the next boot), and pf is reloaded. An unreadable pf.conf is left as it
// is. Every step runs even when one fails; failures, non-zero exits included, are listed.
MacResetOutcome reset_adblock_settings(runtime::ProcessRunner& runner, const std::string& service,
                                       std::string_view host, int port, const PfFiles& files = {});
// The pf half of reset_adblock_settings alone (proxy_reset stays false).
MacResetOutcome remove_quic_anchor(runtime::ProcessRunner& runner, const PfFiles& files = {});

// The macOS backend of AdblockSystem (platform/adblock_system.hpp) over the forms above.
std::shared_ptr<AdblockSystem> make_adblock_system(std::shared_ptr<runtime::ProcessRunner> runner,
                                                   AdblockSystemOptions options);

}  // namespace corvane::platform::macos
