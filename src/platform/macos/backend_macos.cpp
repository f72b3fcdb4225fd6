// The platform-neutral entry points on macOS: each picks the macOS form of this folder. Socket
// pinning needs the macOS SDK's IP_BOUND_IF, so this file is built on macOS alone; the forms it
// calls are built and tested everywhere.
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "log/log.hpp"
#include "platform/adblock_system.hpp"
#include "platform/elevation.hpp"
#include "platform/installer.hpp"
#include "platform/macos/adblock_macos.hpp"
#include "platform/macos/elevation_macos.hpp"
#include "platform/macos/installer_macos.hpp"
#include "platform/macos/open_macos.hpp"
#include "platform/macos/routes_macos.hpp"
#include "platform/macos/trust_macos.hpp"
#include "platform/network.hpp"
#include "platform/open.hpp"
#include "platform/own_cgroup.hpp"
#include "platform/restore_plan.hpp"
#include "platform/trust.hpp"

namespace corvane::platform {

// launchd has no control groups: nothing stops a child of ours together with us but its own
// process group, which the guardian leaves with its session.
Result<std::filesystem::path> move_to_own_cgroup(pid_t, const std::string&) {
  return std::unexpected(Error(Error::Code::unsupported, "no cgroups on macOS"));
}

std::optional<std::filesystem::path> own_cgroup_folder() { return std::nullopt; }

// The view is copied into a string for the macOS form.
runtime::ProcessRequest open_command(std::string_view target) { return macos::open_file_command(std::string(target)); }

std::unique_ptr<NetworkConfigurator> make_network_configurator(std::shared_ptr<runtime::ProcessRunner> runner,
                                                               NetworkOptions options) {
  return macos::make_configurator(std::move(runner), std::move(options));
}

namespace detail {
NetResult pin_socket_to_device(int fd, const std::string& device, bool ipv6) {
  const unsigned index = ::if_nametoindex(device.c_str());
  // if_nametoindex returns 0 for an unknown interface name, which is reported as not_found.
  if (index == 0) {
    return std::unexpected(Error(Error::Code::not_found, "Failed to resolve interface index for '" + device + "'"));
  }
  const std::uint32_t value = index;
  // The option and its protocol level follow the family given by ipv6; each takes the interface
  // index as a 32-bit value.
  const int rc = ipv6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_BOUND_IF, &value, sizeof value)
                      : ::setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &value, sizeof value);
  if (rc != 0) {
    // errno is saved before the message is built, since the string operations may change it.
    const int err = errno;
    return std::unexpected(Error::from_errno(
        err, std::string(ipv6 ? "Failed to set IPV6_BOUND_IF" : "Failed to set IP_BOUND_IF") + " for '" + device + "'"));
  }
  CLOG_DEBUG("corvane::tunnel::bonding", ipv6 ? "macOS: IPV6_BOUND_IF applied" : "macOS: IP_BOUND_IF applied",
             {"interface", device}, {"index", index});
  return {};
}
}  // namespace detail

std::unique_ptr<TrustStore> make_trust_store(std::shared_ptr<runtime::ProcessRunner> runner, TrustOptions options) {
  return macos::make_trust_store(std::move(runner), std::move(options));
}

const Installer& native_installer() { return macos::installer(); }

// The running program's path is not found here, so callers get unsupported.
Result<std::string> current_executable() {
  return std::unexpected(Error(Error::Code::unsupported, "not available on this platform"));
}

namespace detail {
std::vector<std::string> elevation_command(std::string_view executable_path) {
  return macos::elevation_command(executable_path);
}
}  // namespace detail

ElevationOutcome relaunch_elevated(std::string_view executable_path) {
  runtime::SystemProcessRunner runner;
  // The elevated copy is started detached and not waited for. Only a failure to start it is
  // reported, as 1 with kCannotAskForAdministrator; success returns the default outcome.
  if (!runner.start_detached(elevation_request(executable_path))) {
    return {1, std::string(detail::kCannotAskForAdministrator)};
  }
  return {};
}

std::shared_ptr<AdblockSystem> make_adblock_system(std::shared_ptr<runtime::ProcessRunner> runner,
                                                   AdblockSystemOptions options) {
  return macos::make_adblock_system(std::move(runner), std::move(options));
}

namespace detail {
AdblockReset restore_natively(std::shared_ptr<runtime::ProcessRunner> runner, const RestorePlan& plan) {
  // Runs the full macOS reset with the default pf paths, since no PfFiles is passed, for the
  // service, host and port recorded in the plan.
  auto mac = macos::reset_adblock_settings(*runner, plan.mac_service, plan.proxy_host, plan.proxy_port);
  AdblockReset outcome;
  outcome.proxy_restored = mac.proxy_reset;
  // pf_clean is true also when there was nothing to remove, so quic_removed means none of our pf
  // changes is left.
  outcome.quic_removed = mac.pf_clean;
  // The errors are moved across, so every failed step of the reset reaches the caller.
  outcome.errors = std::move(mac.errors);
  return outcome;
}
}  // namespace detail

}  // namespace corvane::platform
