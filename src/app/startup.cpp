#include "app/startup.hpp"

#include "log/log.hpp"
#include "platform/paths.hpp"

namespace corvane::app {

Result<AdblockRoot> choose_adblock_root(const std::optional<std::filesystem::path>& user_data_dir,
                                        const std::filesystem::path& working_dir,
                                        const std::function<Result<void>(const std::filesystem::path&)>& open) {
  AdblockRoot root;
  root.path = (user_data_dir ? *user_data_dir : working_dir) / "corvane";
  auto first = open(root.path);
  if (first) return root;
  // Logged here, before the fallback is tried: when that fails too, start-up ends with the
  // fallback's error, and this one would be lost.
  CLOG_ERROR("app", "Failed to initialize adblock service, using dummy", {"error", first.error()});
  root.first_failure = std::move(first.error());
  // Never a fixed name in a shared temporary directory: a fresh private folder each time.
  auto fallback = platform::make_private_temp_dir("corvane-fallback");
  if (!fallback) return std::unexpected(std::move(fallback.error()));
  if (auto second = open(*fallback); !second) return std::unexpected(std::move(second.error()));
  root.path = *fallback;
  return root;
}

}  // namespace corvane::app
