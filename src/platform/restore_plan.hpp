#pragma once
// What the ad blocker changed in the system while it is on, and the one reset that undoes it.
// The service fills a RestorePlan when it switches on; every reset — its own off, the crash
// guard's hook, watchdog and start-up check, and the guardian process after this process died —
// calls restore_system_settings with it. A reset acts only where the settings still point at
// our proxy: what the user changed since is kept.
//
// The plan also has a one-line text form (encode/decode) for the guardian's pipe and for a
// file that keeps it across a crash.
#include "platform/gnome_proxy.hpp"
#include "runtime/process.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

struct RestorePlan {
  // Our proxy.
  std::string proxy_host = "127.0.0.1";
  int proxy_port = 9898;
  // Linux: the desktop user whose settings point at us (RunAs from desktop_session()), and
  // their settings from before (point_gnome_proxy_at's result). Without both, the desktop
  // proxy is left alone.
  std::optional<runtime::RunAs> desktop_user;
  std::optional<GnomeProxyState> previous_proxy;
  // Linux: our nft table may exist (it is ours alone: always deleted).
  bool quic_table = false;
  // macOS form: the network service whose proxies were switched on ("Wi-Fi" and "Ethernet" are
  // always looked at too). The pf anchor and its pf.conf lines are found on disk.
  std::string mac_service;

  bool operator==(const RestorePlan&) const = default;
};

// One line (no line feed); every value percent-encoded.
std::string encode_restore_plan(const RestorePlan& plan);
// None for a text that encode_restore_plan did not write (a bad number, a missing field).
std::optional<RestorePlan> decode_restore_plan(std::string_view text);

struct RestoreOutcome {
  bool proxy_restored = false;     // the desktop's proxy settings were put back
  bool quic_removed = false;       // the drop rule is gone (or was never there)
  std::vector<std::string> errors; // what could not be done, for the log
};

// Undoes `plan` on this platform. Blocks (child processes): from async code, through
// runtime::run_blocking. Never throws; runs every step even when one fails.
//   Linux: restore_gnome_proxy_if_ours(previous), then `nft delete table inet corvane_quic`.
//   macOS: macos::reset_adblock_settings (see platform/macos/adblock_macos.hpp).
RestoreOutcome restore_system_settings(runtime::ProcessRunner& runner, const RestorePlan& plan);

}  // namespace corvane::platform
