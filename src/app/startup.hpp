#pragma once
// Start-up steps that are decided without a window, kept apart so they can be tested.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvane::app {

struct AdblockRoot {
  std::filesystem::path path;
  std::optional<std::string> first_failure;  // why the data folder was not used
};

// Where the ad-block service lives: "<user data dir>/corvane" (the working folder's "corvane"
// when there is no user data dir). When `open` fails there, a private folder made fresh under
// the temporary directory ("corvane-fallback-XXXXXX") is used instead; a failure there too is
// returned.
std::expected<AdblockRoot, std::string> choose_adblock_root(
    const std::optional<std::filesystem::path>& user_data_dir, const std::filesystem::path& working_dir,
    const std::function<std::expected<void, std::string>(const std::filesystem::path&)>& open);

}  // namespace corvane::app
