#pragma once
// AdblockEngine: the rules the ad blocker applies, built from every file of the lists folder
// and swapped whole on reload, so a check sees either the old or the new rule set and never a
// half-built one. Checks are plain function calls (an atomic load of the current engine and an
// in-memory lookup), safe from any thread.
#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adblock/error.hpp"
#include "filter/engine.hpp"

namespace corvane::adblock {

// Written to "_builtin_doh_rules.txt": requests to public DNS-over-HTTPS endpoints are blocked
// even where an exception rule covers the host, so browsers fall back to the system resolver.
inline constexpr std::string_view BUILTIN_DOH_RULES =
    "! Built-in DoH endpoint blocking rules (always active)\n"
    "! These prevent browsers from bypassing DNS-level ad blocking via DoH\n"
    "||dns.google/dns-query$xmlhttprequest,important\n"
    "||dns.google/resolve$xmlhttprequest,important\n"
    "||cloudflare-dns.com/dns-query$xmlhttprequest,important\n"
    "||dns.quad9.net/dns-query$xmlhttprequest,important\n"
    "||doh.opendns.com/dns-query$xmlhttprequest,important\n"
    "||dns.adguard-dns.com/dns-query$xmlhttprequest,important\n"
    "||doh.xfinity.com/dns-query$xmlhttprequest,important\n"
    "||dns.digitale-gesellschaft.ch/dns-query$xmlhttprequest,important\n"
    "||doh.pub/dns-query$xmlhttprequest,important\n"
    "||doh.dns.sb/dns-query$xmlhttprequest,important\n"
    "||dns.twnic.tw/dns-query$xmlhttprequest,important\n"
    "||doh.libredns.gr/dns-query$xmlhttprequest,important\n"
    "||dns.switch.ch/dns-query$xmlhttprequest,important\n"
    "||doh.applied-privacy.net/query$xmlhttprequest,important\n"
    "||odvr.nic.cz/doh$xmlhttprequest,important\n"
    "||doh.cleanbrowsing.org/doh/*$xmlhttprequest,important\n"
    "||dns.nextdns.io/*$xmlhttprequest,important\n";

// The verdict of a network check.
struct Verdict {
  std::optional<std::string> filter;  // the rule that decided, when there is one
  bool matched = false;               // a blocking rule matched
  bool exception = false;             // an exception rule applies

  bool blocked() const { return matched && !exception; }
};

struct CosmeticResult {
  std::vector<std::string> hide_selectors;
  std::vector<std::pair<std::string, std::vector<std::string>>> style_rules;  // always empty here
  std::string scriptlet;
};

// The "_custom_whitelist.txt" text: one "@@||domain^" per domain, which lets requests *to* the
// domain through from any page. One rule per line, no line feed after the last.
std::string whitelist_rules(const std::vector<std::string>& domains);

// What the whitelist's engine is built from: the file's lines, each "@@||domain^" followed by
// the same exception for "$document", so the domain's own pages also load everything they ask
// for and get no cosmetic rule or scriptlet. Both come from the one line on disk.
std::string whitelist_engine_rules(std::string_view file_text);

// The build that made an engine's cache: the program's version and a hash over the code that
// turns lists into an engine, computed when the program is built. A cache of any other build
// is not used.
std::string engine_build_identity();

// Lines of a list as the ad blocker counts them: split at line feeds (a carriage return before
// one belongs to the break); an empty end after the last line feed is not a line.
std::size_t count_lines(std::string_view text);

// The rules in use: an engine of the lists and, beside it, one of the whitelist's rules alone, so
// a whitelist change builds only the small one. Swapped whole: a check sees one pair.
struct RuleSet {
  std::shared_ptr<const filter::FilterEngine> lists;      // never null
  std::shared_ptr<const filter::FilterEngine> whitelist;  // null without a whitelist
  // What the lists' engine was built from (see load_from_disk); empty when it holds no lists
  // loaded from the folder.
  std::string lists_key;
  std::size_t lists_lines = 0;
  std::size_t whitelist_lines = 0;

  // A network check against both, answered as one engine of the lists and the whitelist would.
  std::optional<filter::NetworkVerdict> check(std::string_view url, std::string_view source_url,
                                              std::string_view request_type) const;
  filter::CosmeticResources cosmetic(std::string_view url, const filter::PageHints* hints = nullptr) const;
};

// The whitelist's rules file in the lists folder.
inline constexpr std::string_view WHITELIST_FILE = "_custom_whitelist.txt";

class AdblockEngine {
 public:
  // With a `cache_file` (outside the lists folder), each load keeps the rules it built there
  // and a later load of the same list files takes them from it instead of building them again.
  explicit AdblockEngine(std::filesystem::path lists_dir, std::filesystem::path cache_file = {});

  // Reads every regular file of the lists folder and replaces the rules in use. Returns the
  // total line count of the files read (0, rules unchanged, when the folder is missing or no
  // file could be read). Blocking: run it on the blocking pool.
  //
  // The whitelist's file is built into an engine of its own every time; the other files make
  // the lists' engine. That comes from the cache when the cache was written for the very files
  // the folder holds now (names in order, sizes, modification and change times, inode numbers)
  // by this build's format; otherwise it is built from the lists and the cache rewritten. A
  // cache that cannot be written is logged and costs nothing else. The whitelist is not in the
  // cache, so a whitelist change leaves it valid.
  Result<std::size_t> load_from_disk();
  // Where a load that built the rules writes the cache: by default before the load returns;
  // with `schedule`, the write is handed to it as a job to run later (the service queues it on
  // its engine thread, so an enable does not wait for the write). The job holds what it writes.
  void defer_cache_writes(std::function<void(std::function<void()>)> schedule);
  // Whether the last load that replaced the rules took them from the cache.
  bool last_load_from_cache() const { return last_from_cache_.load(std::memory_order_relaxed); }

  // Drops the rules in use for an empty set (the ad blocker is off and nothing checks); the
  // next load brings them back. Their memory goes back to the system once the last check that
  // holds them has ended.
  void unload();

  // Filter engines alive in the process, the lists' and the whitelist's (in use, or still held
  // by a check after a reload).
  static std::size_t live_filter_engines();

  // Writes BUILTIN_DOH_RULES to "_builtin_doh_rules.txt"; the rules join at the next load.
  void load_builtin_doh_rules();

  Verdict check_network_request(std::string_view url, std::string_view source_url,
                                std::string_view request_type) const;

  CosmeticResult get_cosmetic_filters(std::string_view url) const;
  // The same, and also the generic class and id rules whose class or id occurs in `html`.
  CosmeticResult get_cosmetic_filters(std::string_view url, std::string_view html) const;

  // Rewrites "_custom_whitelist.txt" (deleted for an empty list) and reloads: while the lists'
  // engine in use was built from the files the folder holds now (as the cache key names them),
  // it is kept and only the whitelist's engine is built again. Failures are only logged.
  void set_whitelist(const std::vector<std::string>& domains);
  // Rewrites "_custom_whitelist.txt" only; its rules join at the next load.
  void write_whitelist(const std::vector<std::string>& domains);

  // List files that stay on disk but are left out of every load from now on (the downloads of
  // the levels above the chosen one), by file name.
  void set_skipped_files(std::vector<std::string> names);

  // The rules in use (never null).
  std::shared_ptr<const RuleSet> current() const { return rules_.load(std::memory_order_acquire); }
  const std::filesystem::path& lists_dir() const { return lists_dir_; }

 private:
  Result<std::size_t> load(bool keep_unchanged_lists);
  Result<void> write_list_file(const std::filesystem::path& file, std::string_view text) const;

  std::filesystem::path lists_dir_;
  std::filesystem::path cache_file_;
  std::atomic<bool> last_from_cache_{false};
  std::atomic<std::shared_ptr<const RuleSet>> rules_;
  // One load at a time, and every exchange of the rules under it: each load reads the skipped
  // files when it begins, so the load that ends last also saw the latest choice (a level change
  // never loses to a refresh that began before), and a whitelist change keeps the lists' engine
  // of the last exchange, never an older one.
  std::mutex load_m_;
  std::function<void(std::function<void()>)> schedule_cache_write_;
  mutable std::mutex skipped_m_;
  std::vector<std::string> skipped_;
};

}  // namespace corvane::adblock
