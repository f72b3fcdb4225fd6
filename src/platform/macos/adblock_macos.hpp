#pragma once
// The macOS forms of the ad blocker's system settings: the web proxies through `networksetup`
// and the UDP 443 drop rule through a pf anchor. Pure argument lists, parsers and text-to-text
// edits, so they are tested on every machine; the live backend runs them and writes the files.
#include "runtime/process.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform::macos {

inline constexpr std::string_view kQuicAnchorName = "corvane-quic";
inline constexpr std::string_view kQuicAnchorFile = "/etc/pf.anchors/corvane-quic";
inline constexpr std::string_view kPfConf = "/etc/pf.conf";

// The service `networksetup -listallnetworkservices` names for the proxy: the first enabled
// line holding "Wi-Fi", "Ethernet" or "USB"; else the first enabled service. The listing's
// first line explains the asterisk and is never taken for a service. Error: "No active network
// service found on macOS".
std::expected<std::string, std::string> parse_network_services(std::string_view listing);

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

}  // namespace corvane::platform::macos
