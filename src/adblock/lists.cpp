/*
 * Chooses, downloads and checks the filter lists and keeps them on disk for the engine.
 * default_sources builds the source table, whose level and name decide whether a list is fetched
 * and which file it is saved to. download_all walks that table under one process-wide lock,
 * fetches each list through a Fetcher, drops bodies that fail the status, UTF-8 or rule-count
 * checks, and writes the rest atomically into the lists folder. ensure_embedded_list and
 * has_lists_on_disk tell a caller what is already there, and run_filter_refresh repeats the
 * download and an engine reload on a timer.
 */
#include "adblock/lists.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <mutex>
#include <system_error>

#include "platform/file_system.hpp"
#include "adblock/engine_thread.hpp"
#include "adblock/text.hpp"
#include "http/http.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"
#include "text/utf8.hpp"

namespace corvane::adblock {

namespace fs = std::filesystem;

// A value outside the three enumerators, such as a cast integer, falls through the switch and is
// named "Standard".
std::string_view filter_level_name(FilterLevel level) {
  switch (level) {
    case FilterLevel::Basic: return "Basic";
    case FilterLevel::Standard: return "Standard";
    case FilterLevel::Strict: return "Strict";
  }
  return "Standard";
}

std::optional<FilterLevel> parse_filter_level(std::string_view text) {
  if (text == "Basic") return FilterLevel::Basic;
  if (text == "Standard") return FilterLevel::Standard;
  if (text == "Strict") return FilterLevel::Strict;
  return std::nullopt;
}

std::vector<FilterListSource> default_sources() {
  struct Row {
    const char* name;
    const char* url;
    FilterLevel level;
  };
  // Row order is the download order. Each list's file name is derived from its name, so renaming a
  // row changes the file it is saved to and the name files_above reports for it.
  static constexpr Row kRows[] = {
      {"EasyList", "https://easylist.to/easylist/easylist.txt", FilterLevel::Basic},
      {"EasyPrivacy", "https://easylist.to/easylist/easyprivacy.txt", FilterLevel::Basic},
      {"AdGuard Base", "https://filters.adtidy.org/extension/chromium/filters/2.txt", FilterLevel::Standard},
      {"AdGuard Tracking", "https://filters.adtidy.org/extension/chromium/filters/3.txt", FilterLevel::Standard},
      {"Fanboy Annoyances", "https://secure.fanboy.co.nz/fanboy-annoyance.txt", FilterLevel::Standard},
      {"AdGuard Annoyances", "https://filters.adtidy.org/extension/chromium/filters/14.txt", FilterLevel::Standard},
      {"uBlock Filters", "https://ublockorigin.github.io/uAssets/filters/filters.txt", FilterLevel::Standard},
      {"uBlock Annoyances", "https://ublockorigin.github.io/uAssets/filters/annoyances.txt", FilterLevel::Standard},
      {"uBlock Privacy", "https://ublockorigin.github.io/uAssets/filters/privacy.txt", FilterLevel::Standard},
      {"uBlock Badware", "https://ublockorigin.github.io/uAssets/filters/badware.txt", FilterLevel::Standard},
      {"Anti-Adblock Killer",
       "https://raw.githubusercontent.com/reek/anti-adblock-killer/master/anti-adblock-killer-filters.txt",
       FilterLevel::Strict},
      {"Phishing URL Blocklist", "https://malware-filter.gitlab.io/malware-filter/phishing-filter.txt",
       FilterLevel::Strict},
      {"Malware URL Blocklist", "https://malware-filter.gitlab.io/malware-filter/urlhaus-filter-online.txt",
       FilterLevel::Strict},
      {"CoinBlocker", "https://zerodot1.gitlab.io/CoinBlockerLists/list_browser_UBO.txt", FilterLevel::Strict},
      {"AdGuard Social Media", "https://filters.adtidy.org/extension/chromium/filters/4.txt", FilterLevel::Strict},
      {"Fanboy Social", "https://secure.fanboy.co.nz/fanboy-social.txt", FilterLevel::Strict},
      {"Ad Server Hosts",
       "https://pgl.yoyo.org/adservers/serverlist.php?hostformat=adblockplus&showintro=1&mimetype=plaintext",
       FilterLevel::Strict},
  };
  // Trailing slashes are stripped so the join never doubles them: a base of "x//" becomes "x", and
  // each URL is then "x/" plus the sanitized list name plus ".txt". An empty base keeps each row's
  // own URL.
  std::string base = settings::filter_list_base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<FilterListSource> out;
  out.reserve(std::size(kRows));
  for (const Row& r : kRows) {
    std::string url = base.empty() ? std::string(r.url) : base + "/" + sanitize_filename(r.name) + ".txt";
    out.push_back(FilterListSource{r.name, std::move(url), true, r.level});
  }
  return out;
}

// Lines are split on '\n' alone, and a final line without a newline still counts. For example "!
// t\n[h]\n\n||a^\n||b^" gives 2: the comment, header and empty lines are skipped.
std::size_t count_rules(std::string_view text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(pos, end - pos);
    pos = end + 1;
    l = unicode_trim(l);
    if (l.empty() || l.front() == '!' || l.front() == '[') continue;
    ++n;
  }
  return n;
}

// The client is built once and shared through the lambda's capture by every call of the returned
// fetcher, so it outlives this function. Constructor exceptions become an error result. A non-2xx
// status is still a successful reply here; download_all is what rejects it.
Result<Fetcher> make_http_fetcher(std::chrono::milliseconds timeout) {
  std::shared_ptr<http::Client> client;
  try {
    http::Client::Options o;
    o.timeout = timeout;
    client = std::make_shared<http::Client>(o);
  } catch (const std::exception& e) {
    return std::unexpected(Error(Error::Code::other, e.what()).wrap("Failed to create HTTP client"));
  }
  return Fetcher([client](const std::string& url) -> Result<FetchReply> {
    http::Request req;
    req.url = url;
    req.max_body_bytes = MAX_FILTER_LIST_BYTES;
    req.follow_redirects = true;  // list hosts move their files; no credentials are sent
    auto r = client->perform(req);
    if (!r) return std::unexpected(r.error());
    return FetchReply{r->status, std::move(r->body)};
  });
}

// sources_ is filled when the manager is built, so the base URL setting is read then, not on each
// download. The level starts at Standard.
FilterListManager::FilterListManager(const fs::path& data_dir, Fetcher fetcher)
    : lists_dir_(data_dir / "adblock" / "filter_lists"), sources_(default_sources()), fetcher_(std::move(fetcher)) {}

namespace {
// One list download at a time in the whole process: the manual update and the daily refresh
// use managers of their own and would otherwise write the same temporary files.
std::mutex& download_mutex() {
  // A function-local static is initialised once, even when the first calls come from several
  // threads.
  static std::mutex m;
  return m;
}
}  // namespace

// Only a failure to create the folder or the fetcher fails the whole run. Each list that cannot be
// fetched, is not 2xx, is not UTF-8, is empty, has fewer than 10 rules or cannot be written is
// logged and skipped, and its previous file stays as it was. A run that saves nothing still
// returns 0 as success.
Result<std::size_t> FilterListManager::download_all() const {
  std::lock_guard lock(download_mutex());
  // One level for the whole run, also when it is changed meanwhile.
  const FilterLevel chosen = level();
  std::error_code ec;
  fs::create_directories(lists_dir_, ec);
  if (ec) return std::unexpected(filesystem_error(ec).wrap("Failed to create filter lists directory"));
  // The member is copied so that this const method can fall back to a fresh HTTP fetcher, built
  // anew for each run.
  Fetcher fetch = fetcher_;
  if (!fetch) {
    auto made = make_http_fetcher();
    if (!made) return std::unexpected(made.error());
    fetch = std::move(*made);
  }
  std::size_t saved = 0;
  for (const FilterListSource& src : sources_) {
    // Levels compare in enum order, Basic < Standard < Strict: at Standard both the Basic and the
    // Standard sources are fetched and the Strict ones are skipped.
    if (!src.enabled || src.level > chosen) continue;
    const fs::path path = lists_dir_ / (sanitize_filename(src.name) + ".txt");
    CLOG_INFO("adblock::lists", "Downloading filter list", {"name", src.name}, {"url", src.url},
              {"level", filter_level_name(src.level)});
    auto reply = fetch(src.url);
    if (!reply) {
      CLOG_WARN("adblock::lists", "Failed to download filter list", {"name", src.name},
                {"error", reply.error().describe()});
      continue;
    }
    if (reply->status < 200 || reply->status > 299) {
      CLOG_WARN("adblock::lists", "Filter list download returned non-200 status", {"name", src.name},
                {"status", reply->status});
      continue;
    }
    // An empty body is valid UTF-8, so it passes this check and is caught by the next one.
    if (!text::is_valid_utf8(reply->body)) {
      CLOG_WARN("adblock::lists", "Failed to read response body", {"name", src.name},
                {"error", "body is not valid UTF-8"});
      continue;
    }
    if (reply->body.empty()) {
      CLOG_WARN("adblock::lists", "Filter list empty", {"name", src.name});
      continue;
    }
    const std::size_t rules = count_rules(reply->body);
    // A body with only 9 rule lines is not written, so the list already on disk is kept instead of
    // being replaced by a near-empty one.
    if (rules < 10) {
      CLOG_WARN("adblock::lists", "Filter list has too few rules, skipping", {"name", src.name}, {"rules", rules});
      continue;
    }
    // The temporary file stays outside the lists folder: the engine loads every file there.
    if (auto w = platform::write_file_atomic(path, reply->body, {.temp_dir = lists_dir_.parent_path()}); !w) {
      CLOG_WARN("adblock::lists", "Failed to write filter list", {"name", src.name},
                {"error", w.error().describe()});
      continue;
    }
    CLOG_INFO("adblock::lists", "Filter list downloaded", {"name", src.name}, {"rules", rules});
    ++saved;
  }
  // total counts every source, including disabled ones and those above the chosen level.
  CLOG_INFO("adblock::lists", "Filter list download complete", {"downloaded", saved}, {"total", sources_.size()},
            {"level", filter_level_name(chosen)});
  return saved;
}

// The names are built exactly as download_all builds its paths, and the two must stay in step. For
// example, at Basic this returns the files of every Standard and Strict source.
std::vector<std::string> FilterListManager::files_above(FilterLevel level) const {
  std::vector<std::string> out;
  for (const FilterListSource& src : sources_)
    if (src.level > level) out.push_back(sanitize_filename(src.name) + ".txt");
  return out;
}

// lstat treats any existing entry at that path as present, a link included, and leaves it
// untouched; the list is written only when nothing is there. The leading underscore makes
// has_lists_on_disk ignore this file.
Result<void> FilterListManager::ensure_embedded_list() {
  std::error_code ec;
  fs::create_directories(lists_dir_, ec);
  if (ec) return std::unexpected(filesystem_error(ec).wrap("Failed to create filter lists directory"));
  const fs::path path = lists_dir_ / "_embedded_minimal.txt";
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return {};
  if (auto w = platform::write_file_atomic(path, EMBEDDED_MINIMAL_LIST, {.temp_dir = lists_dir_.parent_path()}); !w)
    return std::unexpected(w.error().wrap("Failed to write embedded filter list"));
  CLOG_INFO("adblock::lists", "Embedded minimal filter list saved to disk");
  return {};
}

// A missing folder or an error while iterating reports false. Only regular .txt files whose names
// do not start with '_' count, so the embedded list alone does not.
bool FilterListManager::has_lists_on_disk() const {
  std::error_code ec;
  fs::directory_iterator it(lists_dir_, ec);
  if (ec) return false;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (!name.starts_with("_") && name.ends_with(".txt")) return true;
  }
  return false;
}

// The first download comes one interval after start, not at start. A failed download skips the
// reload until the next tick. A run that saved no list still reloads the engine from what is on
// disk.
boost::asio::awaitable<void> run_filter_refresh(std::shared_ptr<const FilterListManager> lists,
                                                std::shared_ptr<AdblockEngine> engine,
                                                std::chrono::steady_clock::duration interval) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (true) {
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    CLOG_INFO("adblock::lists", "Starting scheduled filter list update");
    // The jobs are named before being awaited: g++ 12 destroys closure temporaries inside a
    // co_await expression twice, which is harmless only while every capture is a reference.
    auto download = [&] { return lists->download_all(); };
    auto downloaded = co_await runtime::run_blocking(std::move(download));
    if (!downloaded) {
      CLOG_ERROR("adblock::lists", "Filter list update download failed", {"error", downloaded.error().describe()});
      continue;
    }
    CLOG_INFO("adblock::lists", "Filter list update downloaded", {"count", *downloaded});
    // The reload runs on the engine's own thread, reached from the blocking pool, and yields the
    // rule count that is logged.
    auto reload = [&] { return on_engine_thread([&] { return engine->load_from_disk(); }); };
    auto loaded = co_await runtime::run_blocking(std::move(reload));
    if (loaded) {
      CLOG_INFO("adblock::lists", "Engine reloaded with updated filter lists", {"rules", *loaded});
    } else {
      CLOG_ERROR("adblock::lists", "Failed to reload engine after update", {"error", loaded.error().describe()});
    }
  }
}

}  // namespace corvane::adblock
