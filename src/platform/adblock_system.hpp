#pragma once
// What the ad blocker changes on the machine while it is on: the desktop's web and secure-web
// proxy (pointed at the local proxy) and a packet-filter rule dropping outbound UDP to port 443
// (so browsers cannot use HTTP/3 past the proxy). The service talks only to AdblockSystem; the
// backend of this platform is chosen at compile time by make_adblock_system.
//
// Every operation is synchronous (it runs tools and waits for them): callers run it on the
// blocking pool, never on an async thread. A tool's exit status is always checked: a failure is
// never reported as success. Errors are corvane::Error: the message says which step failed
// ("Cannot change the desktop's proxy settings", "nft failed"), its cause the tool or call below.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "runtime/process.hpp"

namespace corvane::platform {

// What a reset found and undid: the service's (AdblockSystem::reset) and the guardian's
// (restore_system_settings, platform/restore_plan.hpp).
struct AdblockReset {
  bool proxy_restored = false;  // the proxy settings pointed at us and were put back
  bool quic_removed = false;    // a UDP 443 drop rule of ours was removed
  // Steps that failed, for a caller that reports them itself; AdblockSystem::reset logs its own
  // and leaves this empty.
  std::vector<Error> errors;
};

class AdblockSystem {
 public:
  virtual ~AdblockSystem() = default;

  // Saves the current proxy settings (unless they already point at host:port: those are never
  // taken for the user's own), points both web proxies at host:port and checks that they took.
  // On failure whatever was written is put back and the settings are as before.
  virtual Result<void> enable_proxy(const std::string& host, int port) = 0;
  // Puts the saved settings back, but only while the settings still point where enable_proxy
  // pointed them (a user who changed them meanwhile keeps theirs).
  virtual Result<void> disable_proxy() = 0;

  virtual Result<void> enable_quic_block() = 0;
  virtual Result<void> disable_quic_block() = 0;

  // The crash guard's undo, also for what an earlier process left behind: the proxy settings
  // are restored where they point at host:port, and our drop rule is removed. Never fails;
  // failures are logged.
  virtual AdblockReset reset(const std::string& host, int port) = 0;
  // The drop rule half of reset alone: our rule is removed if it is in place. True when one
  // was removed. Never fails; failures are logged.
  virtual bool remove_stale_quic_block() = 0;
};

struct AdblockSystemOptions {
  // The ad blocker's folder: the previous proxy settings are kept there (so a later process
  // can restore them after a crash), and the packet-filter script is written there.
  std::filesystem::path state_dir;
  // Linux: the desktop user whose session settings are changed; none: the process's own user
  // with its own environment's bus.
  std::optional<runtime::RunAs> desktop_user;
  std::chrono::milliseconds command_timeout{std::chrono::seconds(10)};
  // macOS form: the pf anchor file and the pf configuration.
  std::filesystem::path pf_anchor_file = "/etc/pf.anchors/corvane-quic";
  std::filesystem::path pf_conf = "/etc/pf.conf";
};

// The file, in state_dir, that holds the settings to restore while the proxy points at us.
inline constexpr const char* kProxyRestoreFile = "system-proxy-restore.json";

// The backend of this platform.
std::shared_ptr<AdblockSystem> make_adblock_system(std::shared_ptr<runtime::ProcessRunner> runner,
                                                   AdblockSystemOptions options);

}  // namespace corvane::platform
