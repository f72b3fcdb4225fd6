// get_bonding_status, toggle_channel_enabled, set_bonding_mode, get_local_interfaces.
#include <cctype>
#include <functional>
#include <unordered_set>

#include <fmt/format.h>

#include "commands/bonding.hpp"
#include "commands/register.hpp"
#include "log/log.hpp"
#include "preferences/preferences.hpp"
#include "runtime/runtime.hpp"
#include "tunnel/derive.hpp"
#include "tunnel/tunnel_manager.hpp"

namespace corvane::commands {

namespace bonding = tunnel::bonding;

std::vector<LocalInterface> usable_interfaces(const std::vector<platform::InterfaceAddress>& addresses) {
  std::vector<LocalInterface> out;
  std::unordered_set<std::string> listed;
  for (const auto& a : addresses) {
    if (a.address.is_loopback()) continue;
    std::string lower(a.name);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string_view n = a.name;
    if (n.starts_with("utun")) continue;
    if (lower.starts_with("tun")) continue;
    if (n.starts_with("wg") || n.starts_with("vEthernet") || n.starts_with("lo")) continue;
    if (lower.find("wintun") != std::string::npos) continue;
    if (!a.address.is_v4()) continue;
    if (!listed.insert(a.name).second) continue;
    // The type is classified from the interface name alone, not from its address.
    out.push_back({a.name, std::string(bonding::interface_type_name(bonding::ChannelManager::classify_interface(a.name))),
                   a.address.to_v4().to_string()});
  }
  return out;
}

namespace {

using errors::AppError;
using Done = std::expected<void, AppError>;

// The tunnel's read lock stays held while the channel table's lock is taken; with no table, the
// page gets an empty list rather than an error.
Task<std::vector<ChannelStatus>> get_bonding_status(const Managed& m) {
  std::vector<ChannelStatus> out;
  auto t = co_await m.tunnel->read();
  const auto& table = t->channel_table();
  if (!table) co_return out;
  auto channels = co_await table->read();
  out = channels->snapshot();
  co_return out;
}

// An unknown channel or a missing table still reports success, so only the log shows that nothing
// changed. The lookup after set_enabled decides which of the two log lines is written.
Task<void> toggle_channel_enabled(const Managed& m, std::uint16_t channel_id, bool enabled) {
  auto t = co_await m.tunnel->read();
  const auto& table = t->channel_table();
  if (!table) co_return Done{};
  auto channels = co_await table->write();
  channels->set_enabled(channel_id, enabled);
  // One line per switch the user flips: what a report of "my switch did nothing" is checked against.
  const auto* channel = channels->find(channel_id);
  const std::string line =
      channel ? fmt::format("Bonding: channel {} ({}) {} by the user", channel_id, channel->name,
                            enabled ? "enabled" : "disabled")
              : fmt::format("Bonding: no channel {} to {}", channel_id, enabled ? "enable" : "disable");
  if (channel)
    CLOG_INFO("commands", line);
  else
    CLOG_WARN("commands", line);
  co_return Done{};
}

// Rewrites the whole preferences file from a fresh load, so other settings keep their stored
// values; it blocks, so it runs on the blocking pool.
Done save_mode(std::string mode) {
  state::AppPreferences prefs = preferences::load_preferences_from_disk();
  prefs.bonding_mode = std::move(mode);
  return errors::to_app(preferences::save_preferences_to_disk(prefs));
}

// The name is checked before it is stored: an unknown name in the preferences would make every
// later connect fail with "Invalid bonding mode". "None" is a valid preference (no bonding) and
// applies from the next connect; the live layer has no such mode and keeps its own.
Task<void> set_bonding_mode(const Managed& m, std::string mode) {
  const auto number = tunnel::bonding_mode_number(mode);
  if (!number && mode != "None") co_return std::unexpected(AppError::config("Invalid bonding mode"));
  std::string chosen = mode;
  auto job = [chosen = std::move(chosen)] { return save_mode(chosen); };
  Done saved = co_await runtime::run_blocking(std::move(job));
  if (!saved) co_return saved;
  // Only a name with a mode number reaches the live layer; "None" stops after the save.
  if (!number) co_return Done{};
  auto t = co_await m.tunnel->read();
  // Without a bonding layer, the new mode waits in the preferences for the next connect.
  if (const auto& layer = t->bonding_layer()) layer->set_mode(*number);
  co_return Done{};
}

std::vector<LocalInterface> read_local_interfaces() {
  auto addresses = platform::list_interface_addresses();
  // A failed listing shows as no interfaces, not as an error.
  if (!addresses) return {};
  return usable_interfaces(*addresses);
}

Task<std::vector<LocalInterface>> get_local_interfaces(const Managed&) {
  std::vector<LocalInterface> list = co_await runtime::run_blocking(&read_local_interfaces);
  co_return list;
}

}  // namespace

void register_bonding_commands(Dispatcher& d) {
  d.add<>("get_bonding_status", {}, &get_bonding_status);
  d.add<std::uint16_t, bool>("toggle_channel_enabled", {"channelId", "enabled"}, &toggle_channel_enabled);
  d.add<std::string>("set_bonding_mode", {"mode"}, &set_bonding_mode);
  d.add<>("get_local_interfaces", {}, &get_local_interfaces);
}

}  // namespace corvane::commands
