#include "adblock/engine.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "adblock/text.hpp"
#include "corvane/engine_code_hash.hpp"
#include "corvane/version.hpp"
#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "platform/heap.hpp"
#include "text/utf8.hpp"

namespace corvane::adblock {

namespace fs = std::filesystem;

std::string engine_build_identity() {
  return std::string("corvane ") + CORVANE_VERSION + " engine " + CORVANE_ENGINE_CODE_HASH;
}

std::size_t count_lines(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

namespace {

std::atomic<std::size_t> live_engines{0};

// The rule sets in use carry a deleter that counts them and returns their pages at once.
std::shared_ptr<const filter::FilterEngine> keep(std::unique_ptr<filter::FilterEngine> engine) {
  live_engines.fetch_add(1, std::memory_order_relaxed);
  return std::shared_ptr<const filter::FilterEngine>(engine.release(), [](const filter::FilterEngine* e) {
    const bool had_rules = e->stats().network_rules + e->stats().cosmetic_rules + e->stats().scriptlet_rules > 0;
    delete e;
    live_engines.fetch_sub(1, std::memory_order_relaxed);
    if (had_rules) platform::release_free_heap_pages();
  });
}

// The rules of an engine that has loaded nothing: match nothing.
std::shared_ptr<const RuleSet> empty_rules() {
  auto rules = std::make_shared<RuleSet>();
  rules->lists = keep(std::make_unique<filter::FilterEngine>());
  return rules;
}

// Each text is freed as soon as the rule set holds its lines, and the rule set as soon as the
// engine has read them (before it builds its tables), so the caller's trim finds their pages free.
std::unique_ptr<filter::FilterEngine> build(std::vector<std::string> texts) {
  filter::FilterSet set;
  for (std::string& t : texts) {
    set.add_list(t);
    std::string().swap(t);
  }
  return std::make_unique<filter::FilterEngine>(std::move(set));
}

// What the cache must have been built from: the build (another one may parse the same lists
// into other rules, with or without a change to the image's format), then each list file's
// name, in the order the rules are built in, and what changes whenever its bytes do. A list is
// always replaced by a rename (a new inode); the sizes and times also catch one written in
// place. The filter engine adds its own format version and the sizes of its tables.
std::string lists_key(const std::vector<fs::path>& files) {
  std::string key = "build " + engine_build_identity() + "\nlists\n";
  for (const fs::path& path : files) {
    key += path.filename().string();
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      key += " unreadable\n";
      continue;
    }
    const auto ns = [](const struct ::timespec& t) {
      return std::to_string(static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec);
    };
    key += " size=" + std::to_string(st.st_size) + " mtime=" + ns(st.st_mtim) + " ctime=" + ns(st.st_ctim) +
           " ino=" + std::to_string(st.st_ino) + " dev=" + std::to_string(st.st_dev) + "\n";
  }
  return key;
}

// The rules kept in `file` for the lists `key` names, and the line count of those lists;
// nothing (logged) when the file is missing, damaged, or was written for other lists.
std::optional<std::pair<std::unique_ptr<filter::FilterEngine>, std::size_t>> load_cache(const fs::path& file,
                                                                                          std::string_view key) {
  auto image = platform::read_file(file, /*no_follow=*/true);
  if (!image) {
    if (image.error().os_errno() != ENOENT)
      CLOG_WARN("adblock::engine", "Failed to read filter engine cache", {"file", file.string()},
                {"error", image.error().describe()});
    return std::nullopt;
  }
  std::string extra;
  auto engine = filter::FilterEngine::load(*image, key, &extra);
  std::size_t lines = 0;
  if (engine) {
    const auto [end, err] = std::from_chars(extra.data(), extra.data() + extra.size(), lines);
    if (err != std::errc() || end != extra.data() + extra.size()) engine = std::unexpected(Error(Error::Code::invalid_input, "bad line count"));
  }
  if (!engine) {
    CLOG_INFO("adblock::engine", "Filter engine cache not used, building from the lists", {"reason", engine.error().message()});
    return std::nullopt;
  }
  return std::make_pair(std::make_unique<filter::FilterEngine>(std::move(*engine)), lines);
}

// Streamed to the file in pieces: the image is never held whole beside the engine.
void save_cache(const filter::FilterEngine& engine, const fs::path& file, std::string_view key, std::size_t lines) {
  auto fail = [&](const Error& e) {
    CLOG_WARN("adblock::engine", "Failed to write filter engine cache", {"file", file.string()}, {"error", e.describe()});
  };
  auto writer = platform::AtomicFileWriter::create(file, {.mode = 0600});
  if (!writer) return fail(writer.error());
  Result<void> written;
  const bool saved = engine.save_to(key, std::to_string(lines), [&](std::string_view piece) {
    written = writer->write(piece);
    return written.has_value();
  });
  if (!saved) return fail(written.error());
  if (auto r = writer->commit(); !r) return fail(r.error());
  CLOG_DEBUG("adblock::engine", "Filter engine cache written", {"file", file.string()},
             {"bytes", writer->bytes_written()});
}

}  // namespace

// Every start writes the built-in rules and the whitelist's rules: a file that already holds
// the text is left alone, so the lists stay as they were and the engine's cache stays valid.
Result<void> AdblockEngine::write_list_file(const fs::path& file, std::string_view text) const {
  if (auto old = platform::read_data_file(file, platform::DataFileKind::FilterList); old && *old == text) return {};
  if (auto r = platform::write_file_atomic(file, text, {.temp_dir = lists_dir_.parent_path()}); !r)
    return std::unexpected(r.error());
  return {};
}

std::size_t AdblockEngine::live_filter_engines() { return live_engines.load(std::memory_order_relaxed); }

AdblockEngine::AdblockEngine(fs::path lists_dir, fs::path cache_file)
    : lists_dir_(std::move(lists_dir)), cache_file_(std::move(cache_file)), rules_(empty_rules()) {}

std::string whitelist_rules(const std::vector<std::string>& domains) {
  std::string text;
  for (std::size_t i = 0; i < domains.size(); ++i) {
    if (i) text += '\n';
    text += "@@||" + domains[i] + "^";
  }
  return text;
}

std::string whitelist_engine_rules(std::string_view file_text) {
  std::string out;
  out.reserve(file_text.size() * 2 + 64);
  while (!file_text.empty()) {
    const std::size_t end = std::min(file_text.find('\n'), file_text.size());
    std::string_view line = file_text.substr(0, end);
    file_text.remove_prefix(std::min(end + 1, file_text.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.append(line);
    out += '\n';
    // Only the whitelist's own form: a hand-written rule with options keeps its meaning.
    if (line.starts_with("@@||") && line.ends_with('^') && line.find_first_of("$^|", 4) == line.size() - 1) {
      out.append(line);
      out += "$document\n";
    }
  }
  return out;
}

namespace {

// The text of one list file, logged; nothing (logged) when it cannot be read or is not UTF-8.
std::optional<std::string> read_list(const fs::path& path) {
  Result<std::string> text = platform::read_data_file(path, platform::DataFileKind::FilterList);
  if (text && !corvane::text::is_valid_utf8(*text))
    text = std::unexpected(Error(Error::Code::invalid_input, "stream did not contain valid UTF-8"));
  if (!text) {
    CLOG_WARN("adblock::engine", "Failed to read filter list, skipping", {"file", path.string()},
              {"error", text.error().describe()});
    return std::nullopt;
  }
  CLOG_INFO("adblock::engine", "Loaded filter list", {"file", path.string()}, {"rules", count_lines(*text)});
  return std::move(*text);
}

}  // namespace

Result<std::size_t> AdblockEngine::load_from_disk() { return load(/*keep_unchanged_lists=*/false); }

Result<std::size_t> AdblockEngine::load(bool keep_unchanged_lists) {
  std::lock_guard load(load_m_);
  std::vector<std::string> skipped;
  {
    std::lock_guard lk(skipped_m_);
    skipped = skipped_;
  }
  std::error_code ec;
  const fs::file_status st = fs::status(lists_dir_, ec);
  if (ec || !fs::exists(st)) {
    CLOG_WARN("adblock::engine", "Filter lists directory does not exist", {"dir", lists_dir_.string()});
    return 0;
  }
  fs::directory_iterator it(lists_dir_, ec);
  if (ec) return std::unexpected(filesystem_error(ec).wrap("Failed to read filter lists directory"));
  std::vector<fs::path> files;
  std::optional<fs::path> whitelist_file;
  for (fs::directory_iterator end; it != end;) {
    const fs::path path = it->path();
    std::error_code type_ec;
    const bool left_out = std::find(skipped.begin(), skipped.end(), path.filename().string()) != skipped.end();
    if (left_out) {
      CLOG_DEBUG("adblock::engine", "Filter list above the chosen level, not loaded", {"file", path.string()});
    } else if (it->is_regular_file(type_ec)) {
      if (path.filename() == WHITELIST_FILE)
        whitelist_file = path;
      else
        files.push_back(path);
    }
    it.increment(ec);
    if (ec) return std::unexpected(filesystem_error(ec));
  }
  if (files.empty() && !whitelist_file) return 0;

  auto next = std::make_shared<RuleSet>();
  std::optional<std::string> whitelist_text;
  if (whitelist_file) whitelist_text = read_list(*whitelist_file);
  // Taken before the files are read: a list that changes while it is read makes the cache
  // written below, and the engine kept for the next load, stale, never wrong.
  const std::string key = lists_key(files);
  std::shared_ptr<const RuleSet> in_use = current();
  bool built = false, from_cache = false;
  if (keep_unchanged_lists && !files.empty() && in_use->lists_key == key) {
    next->lists = in_use->lists;
    next->lists_lines = in_use->lists_lines;
    next->lists_key = key;
    CLOG_DEBUG("adblock::engine", "Filter lists unchanged, their rules kept", {"files", files.size()});
  } else if (auto cached = files.empty() || cache_file_.empty() ? std::nullopt : load_cache(cache_file_, key)) {
    next->lists = keep(std::move(cached->first));
    next->lists_lines = cached->second;
    next->lists_key = key;
    last_from_cache_.store(true, std::memory_order_relaxed);
    from_cache = true;
  } else {
    std::vector<std::string> texts;
    for (const fs::path& path : files)
      if (auto text = read_list(path)) texts.push_back(std::move(*text));
    if (texts.empty() && !whitelist_text) return 0;
    for (const auto& t : texts) next->lists_lines += count_lines(t);
    if (texts.empty()) {
      next->lists = keep(std::make_unique<filter::FilterEngine>());
    } else {
      next->lists = keep(build(std::move(texts)));
      next->lists_key = key;
      built = true;
      last_from_cache_.store(false, std::memory_order_relaxed);
    }
  }
  in_use.reset();  // the old rules go as soon as the new ones are in use
  if (whitelist_text) {
    next->whitelist_lines = count_lines(*whitelist_text);
    next->whitelist = keep(build({whitelist_engine_rules(*whitelist_text)}));
  }
  const std::size_t total = next->lists_lines + next->whitelist_lines;
  // The old rules stay in use until the new ones are complete; whoever drops the old set last
  // frees it (its deleter hands the pages back).
  rules_.store(next, std::memory_order_release);
  // What the load used besides the engine (the image, or the texts, rule lines and builder's maps).
  if (from_cache || built) platform::release_free_heap_pages();
  // Once the new rules are in use (and the old ones likely freed), so the write adds neither
  // to the time before they apply nor to the peak of a reload. Only the lists' engine is kept:
  // the whitelist's is built in a moment and changes far more often.
  if (built && !cache_file_.empty()) {
    auto write = [lists = next->lists, file = cache_file_, key, lines = next->lists_lines] {
      save_cache(*lists, file, key, lines);
    };
    if (schedule_cache_write_)
      schedule_cache_write_(std::move(write));
    else
      write();
  }
  if (from_cache) {
    CLOG_INFO("adblock::engine", "Adblock engine loaded from cache", {"total_rules", total}, {"files", files.size()});
  } else {
    CLOG_INFO("adblock::engine", "Adblock engine loaded with filter rules", {"total_rules", total});
  }
  return total;
}

void AdblockEngine::defer_cache_writes(std::function<void(std::function<void()>)> schedule) {
  std::lock_guard load(load_m_);
  schedule_cache_write_ = std::move(schedule);
}

void AdblockEngine::unload() {
  std::lock_guard load(load_m_);
  rules_.store(empty_rules(), std::memory_order_release);
}

void AdblockEngine::load_builtin_doh_rules() {
  if (auto r = write_list_file(lists_dir_ / "_builtin_doh_rules.txt", BUILTIN_DOH_RULES); !r)
    CLOG_WARN("adblock::engine", "Failed to write built-in DoH rules to disk",
              {"error", r.error().describe()});
}

std::optional<filter::NetworkVerdict> RuleSet::check(std::string_view url, std::string_view source_url,
                                                     std::string_view request_type) const {
  return whitelist ? lists->check(url, source_url, request_type, *whitelist) : lists->check(url, source_url, request_type);
}

filter::CosmeticResources RuleSet::cosmetic(std::string_view url, const filter::PageHints* hints) const {
  return whitelist ? lists->cosmetic(url, hints, *whitelist) : lists->cosmetic(url, hints);
}

Verdict AdblockEngine::check_network_request(std::string_view url, std::string_view source_url,
                                             std::string_view request_type) const {
  const auto rules = current();
  Verdict v;
  const auto r = rules->check(url, source_url, request_type);
  if (!r) return v;
  v.matched = r->matched;
  v.exception = r->exception;
  if (!r->filter.empty()) v.filter = std::string(r->filter);
  return v;
}

CosmeticResult AdblockEngine::get_cosmetic_filters(std::string_view url) const {
  const auto rules = current();
  auto res = rules->cosmetic(url);
  return CosmeticResult{std::move(res.hide_selectors), {}, std::move(res.scriptlet)};
}

CosmeticResult AdblockEngine::get_cosmetic_filters(std::string_view url, std::string_view html) const {
  const auto rules = current();
  const auto hints = filter::PageHints::from_html(html);
  auto res = rules->cosmetic(url, &hints);
  return CosmeticResult{std::move(res.hide_selectors), {}, std::move(res.scriptlet)};
}

void AdblockEngine::write_whitelist(const std::vector<std::string>& domains) {
  const fs::path file = lists_dir_ / WHITELIST_FILE;
  if (domains.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    return;
  }
  // Also before the first start has made the folder: the rules must be there for its first load.
  std::error_code ec;
  fs::create_directories(lists_dir_, ec);
  if (auto r = write_list_file(file, whitelist_rules(domains)); !r)
    CLOG_WARN("adblock::engine", "Failed to write whitelist to disk", {"error", r.error().describe()});
}

void AdblockEngine::set_skipped_files(std::vector<std::string> names) {
  std::lock_guard lk(skipped_m_);
  skipped_ = std::move(names);
}

void AdblockEngine::set_whitelist(const std::vector<std::string>& domains) {
  write_whitelist(domains);
  if (auto r = load(/*keep_unchanged_lists=*/true); !r)
    CLOG_WARN("adblock::engine", "Failed to reload engine after updating whitelist", {"error", r.error().describe()});
}

}  // namespace corvane::adblock
