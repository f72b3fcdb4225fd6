#pragma once
// The filter lists: the 17 public sources by level, their download into the lists folder, the
// embedded minimal list that works before any download, and the daily refresh.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adblock/engine.hpp"
#include "adblock/error.hpp"

namespace corvane::adblock {

enum class FilterLevel { Basic = 0, Standard = 1, Strict = 2 };

std::string_view filter_level_name(FilterLevel level);  // "Basic", "Standard", "Strict"
// Exact, case-sensitive match of a level name.
std::optional<FilterLevel> parse_filter_level(std::string_view text);

struct FilterListSource {
  std::string name;
  std::string url;
  bool enabled = true;
  FilterLevel level = FilterLevel::Basic;
};

// The 17 sources in download order. With a filter-list base URL set (CORVANE_FILTER_LIST_BASE_URL)
// every list is fetched from that base joined with the list's file name.
std::vector<FilterListSource> default_sources();

// Largest list body accepted; a bigger one fails that list's download.
inline constexpr std::uint64_t MAX_FILTER_LIST_BYTES = 32ull * 1024 * 1024;
inline constexpr std::chrono::seconds FILTER_LIST_TIMEOUT{60};
inline constexpr std::chrono::seconds FILTER_REFRESH_INTERVAL{86400};

inline constexpr std::string_view EMBEDDED_MINIMAL_LIST =
    "! Title: Quillmesh Embedded Minimal Filter List\n"
    "! Description: Critical ad/tracker domains for first-launch coverage\n"
    "! This list is embedded in the binary and used before full lists download\n"
    "! Format: AdBlock Plus syntax\n"
    "\n"
    "! === Top ad networks ===\n"
    "||doubleclick.net^\n"
    "||googlesyndication.com^\n"
    "||googleadservices.com^\n"
    "||adnxs.com^\n"
    "||adsrvr.org^\n"
    "||criteo.com^\n"
    "||taboola.com^\n"
    "||outbrain.com^\n"
    "\n"
    "! === Facebook/Meta tracking ===\n"
    "||facebook.com/tr/\n"
    "||facebook.net/*/fbevents.js\n"
    "||pixel.facebook.com^\n"
    "||connect.facebook.net^$third-party\n"
    "\n"
    "! === Amazon ads ===\n"
    "||amazon-adsystem.com^\n"
    "||assoc-amazon.co.uk^\n"
    "||aan.amazon.com^\n"
    "\n"
    "! === Twitter/X tracking ===\n"
    "||ads-twitter.com^\n"
    "||ads-api.twitter.com^\n"
    "||analytics.twitter.com^$third-party\n"
    "\n"
    "! === Microsoft ads/tracking ===\n"
    "||bat.bing.com^\n"
    "||clarity.ms^\n"
    "||ads.msn.com^\n"
    "||flex.msn.com^\n"
    "\n"
    "! === Common ad exchanges ===\n"
    "||pubmatic.com^\n"
    "||rubiconproject.com^\n"
    "||openx.net^\n"
    "||casalemedia.com^\n"
    "||indexww.com^\n"
    "||smartadserver.com^\n"
    "||adform.net^\n"
    "||yieldmo.com^\n"
    "||sharethrough.com^\n"
    "\n"
    "! === Analytics/Tracking ===\n"
    "||google-analytics.com^$third-party\n"
    "||googletagmanager.com^$third-party\n"
    "||hotjar.com^$third-party\n"
    "||mixpanel.com^$third-party\n"
    "||segment.io^$third-party\n"
    "||scorecardresearch.com^$third-party\n"
    "||quantserve.com^$third-party\n"
    "\n"
    "! === Common ad servers ===\n"
    "||adservice.google.com^\n"
    "||moatads.com^\n"
    "||serving-sys.com^\n"
    "||zedo.com^\n"
    "||adcolony.com^\n"
    "||contextual.media.net^\n"
    "||advertising.com^\n"
    "\n"
    "! === Popup/overlay ads ===\n"
    "||popads.net^\n"
    "||popcash.net^\n"
    "||propellerads.com^\n"
    "||adcash.com^\n"
    "||syndication.exoclick.com^\n"
    "\n"
    "! === Cryptomining ===\n"
    "||coinhive.com^\n"
    "||coin-hive.com^\n"
    "||jsecoin.com^\n"
    "||cryptoloot.pro^\n"
    "||crypto-loot.com^\n"
    "||minero.cc^\n"
    "\n"
    "! === Common cosmetic filters ===\n"
    "##.ad-container\n"
    "##.ad-wrapper\n"
    "##.ad-banner\n"
    "##.ad-slot\n"
    "##.sponsored-content\n"
    "##.advertisement\n"
    "##.ad-unit\n"
    "##.banner-ad\n"
    "##[id^=\"div-gpt-ad\"]\n"
    "##[id^=\"google_ads_iframe\"]\n";

// Rule lines of a list: trimmed lines that are not empty and begin with neither '!' nor '['.
std::size_t count_rules(std::string_view text);

// One GET of a list: the reply's status and body, or the failure (network: out of reach, timed
// out, too large).
struct FetchReply {
  int status = 0;
  std::string body;
};
using Fetcher = std::function<Result<FetchReply>(const std::string& url)>;

// Fetches with the project's HTTP client: 60 s per request, bodies up to MAX_FILTER_LIST_BYTES.
Result<Fetcher> make_http_fetcher(
    std::chrono::milliseconds timeout = std::chrono::duration_cast<std::chrono::milliseconds>(FILTER_LIST_TIMEOUT));

class FilterListManager {
 public:
  // `data_dir` is the application data folder; the lists live in data_dir/adblock/filter_lists.
  // Without a fetcher, download_all builds the HTTP one.
  explicit FilterListManager(const std::filesystem::path& data_dir, Fetcher fetcher = {});

  // Downloads every enabled source up to the level, one after the other, and returns how many
  // lists were saved. Blocking. Only one download_all runs at a time in the process, so the
  // manual update and the daily refresh never write the same files at once.
  Result<std::size_t> download_all() const;
  Result<void> ensure_embedded_list();
  bool has_lists_on_disk() const;

  // The level may change while the daily refresh reads it on another thread.
  FilterLevel level() const { return level_.load(std::memory_order_acquire); }
  void set_level(FilterLevel level) { level_.store(level, std::memory_order_release); }
  // The file names of the sources above `level`: on disk they stay, but they are not loaded.
  std::vector<std::string> files_above(FilterLevel level) const;
  const std::filesystem::path& lists_dir() const { return lists_dir_; }
  // Where the engine built from the lists is kept: beside the lists folder, not in it (every
  // file there is read as a list).
  std::filesystem::path engine_cache_file() const { return lists_dir_.parent_path() / "filter_engine.cache"; }
  const std::vector<FilterListSource>& sources() const { return sources_; }

 private:
  std::filesystem::path lists_dir_;
  std::vector<FilterListSource> sources_;
  std::atomic<FilterLevel> level_{FilterLevel::Standard};
  Fetcher fetcher_;
};

// The daily refresh task: waits `interval`, then downloads the lists of the level `lists`
// holds at that moment and reloads `engine`; again every `interval` until the task is
// cancelled. Blocking work runs on the runtime's blocking pool.
boost::asio::awaitable<void> run_filter_refresh(std::shared_ptr<const FilterListManager> lists,
                                                std::shared_ptr<AdblockEngine> engine,
                                                std::chrono::steady_clock::duration interval = FILTER_REFRESH_INTERVAL);

}  // namespace corvane::adblock
