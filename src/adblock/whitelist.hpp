#pragma once
// The whitelist: sites exempt from blocking, kept in adblock/whitelist.json (the one record;
// every operation reads it again) and turned into "@@||domain^" rules in the lists folder:
// requests to a listed domain pass from any page, and (through the page exception its engine
// adds for each line, see whitelist_engine_rules) the site's pages load everything they ask for
// and get no cosmetic rule or scriptlet.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "adblock/engine.hpp"
#include "adblock/error.hpp"
#include "platform/file_system.hpp"

namespace corvane::adblock {

class Whitelist {
 public:
  // `adblock_dir` is the ad blocker's folder (data folder / "adblock").
  Whitelist(std::filesystem::path adblock_dir, AdblockEngine& engine);

  // The list from whitelist.json; empty when the file is missing or not a JSON array of strings,
  // and (logged) when it cannot be read.
  std::vector<std::string> get() const;
  // Writes whitelist.json and the rules file, then reloads the engine. A list whose file would
  // be longer than what is read back (WHITELIST_FILE_KIND's cap) is refused, nothing written.
  Result<void> set(const std::vector<std::string>& domains);
  // Lower-cases and trims `domain` and appends it unless it is already listed. Fails, and
  // replaces nothing, when whitelist.json exists but cannot be read (a list that was never
  // read must not be overwritten by one entry).
  Result<void> add(std::string_view domain);
  // Removes every entry equal to the lower-cased `domain` (not trimmed); always rewrites. Fails
  // as add does when whitelist.json cannot be read.
  Result<void> remove(std::string_view domain);
  // Writes the rules file again from whitelist.json, without a reload: at start-up, so that a
  // file in an older form never outlives the version that wrote it. A whitelist.json that
  // cannot be read leaves the rules file as it is.
  void regenerate_rules() const;

 private:
  // The list; empty when the file is missing or not a JSON array of strings; an error when it
  // exists but cannot be read (too long, not a regular file, a link, an I/O error).
  Result<std::vector<std::string>> read() const;

  std::filesystem::path adblock_dir_;
  AdblockEngine& engine_;
};

// How whitelist.json is read: with the cap of a filter list (32 MiB, some 800,000 domains), as
// the rules file made from it is; the file of a list that long is never written.
inline constexpr platform::DataFileKind WHITELIST_FILE_KIND = platform::DataFileKind::FilterList;

// The whitelist.json text: two-space indentation, one element per line, no final newline;
// "[]" for an empty list.
std::string whitelist_json(const std::vector<std::string>& domains);

// Whether a domain can become a rule; invalid_input saying why not (empty, control characters,
// filter-syntax characters).
Result<void> check_whitelist_domain(std::string_view domain);

}  // namespace corvane::adblock
