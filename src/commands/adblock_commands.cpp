// The ad blocker's commands: on/off and status, the filter level and the manual update, the
// statistics and the live log switch, the whitelist, and the root certificate. Each holds the
// service's lock as noted; file work, downloads and tool runs go to the blocking pool.
#include "adblock/service.hpp"
#include "commands/adblock_commands.hpp"
#include "commands/register.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

#include <fmt/format.h>

namespace corvane::commands {

asio::awaitable<void> stop_adblock(const Managed& m) {
  auto svc = co_await m.adblock->write();
  co_await svc->stop();
}

namespace {

using adblock::AdblockService;
using errors::AppError;
using Done = std::expected<void, AppError>;

// The page's error for a failed command: what failed and the ad blocker's outermost message,
// the text the page has always shown. The steps beneath that message go to the log, where a
// cause chain is read.
std::unexpected<AppError> failed(std::string_view what, const Error& e) {
  if (e.cause() != nullptr) CLOG_WARN("commands::adblock", what, {"error", e.describe()});
  return std::unexpected(AppError::other(fmt::format("{}: {}", what, e.message())));
}

// Write lock for the whole start: every other ad-block command waits meanwhile.
Task<void> enable_adblock(const Managed& m) {
  auto svc = co_await m.adblock->write();
  auto started = co_await svc->start();
  if (!started) co_return failed("Failed to start adblock", started.error());
  co_return Done{};
}

Task<void> disable_adblock(const Managed& m) {
  co_await stop_adblock(m);
  co_return Done{};
}

Task<adblock::AdblockStatus> get_adblock_status(const Managed& m) {
  auto svc = co_await m.adblock->read();
  const AdblockService* s = &*svc;
  auto read = [s] { return s->status(); };
  co_return co_await runtime::run_blocking(std::move(read));
}

Task<adblock::AdblockStatsSnapshot> get_adblock_stats(const Managed& m) {
  auto svc = co_await m.adblock->read();
  co_return svc->get_stats();
}

Task<void> reset_adblock_stats(const Managed& m) {
  auto svc = co_await m.adblock->read();
  svc->reset_stats();
  co_return Done{};
}

Task<void> set_adblock_debug_logging(const Managed& m, bool enabled) {
  auto svc = co_await m.adblock->read();
  svc->set_debug_logging(enabled);
  co_return Done{};
}

Task<bool> get_adblock_debug_logging(const Managed& m) {
  auto svc = co_await m.adblock->read();
  co_return svc->get_debug_logging();
}

// Write lock for the change and the engine's reload.
Task<void> set_adblock_filter_level(const Managed& m, std::string level) {
  auto svc = co_await m.adblock->write();
  AdblockService* s = &*svc;
  auto change = [s, &level] { return s->set_filter_level(level); };
  auto set = co_await runtime::run_blocking(std::move(change));
  if (!set) co_return failed("Failed to set filter level", set.error());
  co_return Done{};
}

Task<std::string> get_adblock_filter_level(const Managed& m) {
  auto svc = co_await m.adblock->read();
  co_return std::string(adblock::filter_level_name(svc->filter_level()));
}

// Read lock for the whole download and reload.
Task<std::size_t> update_adblock_filters(const Managed& m) {
  auto svc = co_await m.adblock->read();
  const AdblockService* s = &*svc;
  auto update = [s] { return s->update_filter_lists(); };
  auto rules = co_await runtime::run_blocking(std::move(update));
  if (!rules) co_return failed("Failed to update filters", rules.error());
  co_return *rules;
}

Task<std::vector<std::string>> get_adblock_whitelist(const Managed& m) {
  auto svc = co_await m.adblock->read();
  const AdblockService* s = &*svc;
  auto read = [s] { return s->get_whitelist(); };
  co_return co_await runtime::run_blocking(std::move(read));
}

Task<void> add_adblock_whitelist(const Managed& m, std::string domain) {
  auto svc = co_await m.adblock->read();
  const AdblockService* s = &*svc;
  auto add = [s, &domain] { return s->add_to_whitelist(domain); };
  auto added = co_await runtime::run_blocking(std::move(add));
  if (!added) co_return failed("Failed to add to whitelist", added.error());
  co_return Done{};
}

Task<void> remove_adblock_whitelist(const Managed& m, std::string domain) {
  auto svc = co_await m.adblock->read();
  const AdblockService* s = &*svc;
  auto remove = [s, &domain] { return s->remove_from_whitelist(domain); };
  auto removed = co_await runtime::run_blocking(std::move(remove));
  if (!removed) co_return failed("Failed to remove from whitelist", removed.error());
  co_return Done{};
}

// Read lock for the whole run of the trust tools.
Task<std::string> install_adblock_ca(const Managed& m) {
  auto svc = co_await m.adblock->read();
  const AdblockService* s = &*svc;
  auto install = [s] { return s->install_root_ca(); };
  auto installed = co_await runtime::run_blocking(std::move(install));
  // The trust store's whole description, as it gave it.
  if (!installed) co_return std::unexpected(AppError::other(fmt::format("Failed to install Root CA: {}", installed.error())));
  co_return *installed;
}

Task<std::string> get_adblock_ca_path(const Managed& m) {
  auto svc = co_await m.adblock->read();
  co_return svc->ca_cert_path();
}

}  // namespace

void register_adblock_commands(Dispatcher& d) {
  d.add<>("enable_adblock", {}, &enable_adblock);
  d.add<>("disable_adblock", {}, &disable_adblock);
  d.add<>("get_adblock_status", {}, &get_adblock_status);
  d.add<>("get_adblock_stats", {}, &get_adblock_stats);
  d.add<>("reset_adblock_stats", {}, &reset_adblock_stats);
  d.add<bool>("set_adblock_debug_logging", {"enabled"}, &set_adblock_debug_logging);
  d.add<>("get_adblock_debug_logging", {}, &get_adblock_debug_logging);
  d.add<std::string>("set_adblock_filter_level", {"level"}, &set_adblock_filter_level);
  d.add<>("get_adblock_filter_level", {}, &get_adblock_filter_level);
  d.add<>("update_adblock_filters", {}, &update_adblock_filters);
  d.add<>("get_adblock_whitelist", {}, &get_adblock_whitelist);
  d.add<std::string>("add_adblock_whitelist", {"domain"}, &add_adblock_whitelist);
  d.add<std::string>("remove_adblock_whitelist", {"domain"}, &remove_adblock_whitelist);
  d.add<>("install_adblock_ca", {}, &install_adblock_ca);
  d.add<>("get_adblock_ca_path", {}, &get_adblock_ca_path);
}

}  // namespace corvane::commands
