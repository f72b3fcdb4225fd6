#pragma once
// What the guardian process needs to undo the ad blocker's changes after this process died:
// the same reset the crash guard runs (AdblockSystem::reset on Linux, the macOS form below),
// acting only where the settings still point at our proxy. The plan has a one-line text form
// for the guardian's pipe.
#include "errors/error.hpp"
#include "platform/adblock_system.hpp"
#include "runtime/process.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

struct RestorePlan {
  // Our proxy.
  std::string proxy_host = "127.0.0.1";
  int proxy_port = 9898;
  // Linux: the desktop user whose settings point at us (RunAs from desktop_session()), and the
  // ad blocker's folder, where the settings from before are kept (AdblockSystemOptions).
  std::optional<runtime::RunAs> desktop_user;
  std::filesystem::path state_dir;
  // macOS form: the network service whose proxies were switched on ("Wi-Fi" and "Ethernet" are
  // always looked at too). The pf anchor and its pf.conf lines are found on disk.
  std::string mac_service;

  bool operator==(const RestorePlan&) const = default;
};

// One line (no line feed); every value percent-encoded.
std::string encode_restore_plan(const RestorePlan& plan);
// None for a text that encode_restore_plan did not write (a bad number, a missing field).
std::optional<RestorePlan> decode_restore_plan(std::string_view text);

// Undoes `plan` on this platform. Blocks (child processes). Never throws.
//   Linux: AdblockSystem::reset (the service's own reset: the saved settings put back where
//          they still point at us, our nft table removed).
//   macOS: macos::reset_adblock_settings (see platform/macos/adblock_macos.hpp).
AdblockReset restore_system_settings(std::shared_ptr<runtime::ProcessRunner> runner, const RestorePlan& plan);

namespace detail {
// The platform's own undoing, in its backend; may throw (restore_system_settings catches).
AdblockReset restore_natively(std::shared_ptr<runtime::ProcessRunner> runner, const RestorePlan& plan);
}  // namespace detail

}  // namespace corvane::platform
