#pragma once
// The whitelist: sites exempt from blocking, kept in adblock/whitelist.json (the one record;
// every operation reads it again) and turned into "@@||domain^$document" rules in the lists
// folder: a listed site's pages load everything they ask for and get no cosmetic rule or
// scriptlet.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "adblock/engine.hpp"
#include "adblock/error.hpp"

namespace corvane::adblock {

class Whitelist {
 public:
  // `adblock_dir` is the ad blocker's folder (data folder / "adblock").
  Whitelist(std::filesystem::path adblock_dir, AdblockEngine& engine);

  // The list from whitelist.json; empty when the file is missing or not a JSON array of strings.
  std::vector<std::string> get() const;
  // Writes whitelist.json and the rules file, then reloads the engine.
  Result<void> set(const std::vector<std::string>& domains);
  // Lower-cases and trims `domain` and appends it unless it is already listed.
  Result<void> add(std::string_view domain);
  // Removes every entry equal to the lower-cased `domain` (not trimmed); always rewrites.
  Result<void> remove(std::string_view domain);
  // Writes the rules file again from whitelist.json, without a reload: at start-up, so that a
  // file in an older form never outlives the version that wrote it.
  void regenerate_rules() const;

 private:
  std::filesystem::path adblock_dir_;
  AdblockEngine& engine_;
};

// The whitelist.json text: two-space indentation, one element per line, no final newline;
// "[]" for an empty list.
std::string whitelist_json(const std::vector<std::string>& domains);

// Whether a domain can become a rule; invalid_input saying why not (empty, control characters,
// filter-syntax characters).
Result<void> check_whitelist_domain(std::string_view domain);

}  // namespace corvane::adblock
