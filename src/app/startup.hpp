#pragma once
// Start-up steps that are decided without a window, kept apart so they can be tested.
#include <filesystem>
#include <functional>
#include <optional>

#include "errors/error.hpp"

namespace corvane::app {

struct AdblockRoot {
  std::filesystem::path path;
  std::optional<Error> first_failure;  // why the data folder was not used
};

// Where the ad-block service lives: "<user data dir>/corvane" (the working folder's "corvane"
// when there is no user data dir). When `open` fails there, a private folder made fresh under
// the temporary directory ("corvane-fallback-XXXXXX") is used instead; a failure there too is
// returned (or the failure to make that folder). The first failure is logged as it happens.
Result<AdblockRoot> choose_adblock_root(const std::optional<std::filesystem::path>& user_data_dir,
                                        const std::filesystem::path& working_dir,
                                        const std::function<Result<void>(const std::filesystem::path&)>& open);

}  // namespace corvane::app
