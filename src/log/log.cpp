/*
 * Decides which log events pass a level filter and writes each one as a single line through
 * spdlog. The filter comes from filter text, either from CORVANE_LOG or passed to init_with, and
 * is parsed into a default level plus target-prefix directives. The filter, its most verbose level
 * and the logger are bundled in one State, which is published through an atomic pointer. enabled
 * reads that State to decide, and emit formats the line and hands it to the logger. If nothing has
 * been initialised, the first call to current installs a State from the environment.
 */
#include "log/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "text/trim.hpp"

namespace corvane::log {
namespace {

// Case-insensitive, and "warning" is accepted as well as "warn". An unknown word gives none, so
// Filter::parse can then try it as a bare target instead.
std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error") return Level::error;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

using text::trim;

// An empty string is not a target.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.' || c == '/';
  });
}

struct State {
  Filter filter;
  Level most_verbose;
  std::shared_ptr<spdlog::logger> logger;
};

std::mutex g_init_mutex;
std::atomic<const State*> g_state{nullptr};
std::vector<std::unique_ptr<State>> g_all_states;  // earlier states stay valid for racing readers

// The caller must hold g_init_mutex. Both current and init_with do. The logger's own level is
// trace and it flushes on every event, so all filtering happens in enabled. The release store
// pairs with the acquire loads in current.
const State* install(Filter filter, std::shared_ptr<spdlog::sinks::sink> sink) {
  if (!sink) sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %v",
                                                                   spdlog::pattern_time_type::utc));
  auto logger = std::make_shared<spdlog::logger>("corvane", std::move(sink));
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  auto state = std::make_unique<State>(State{filter, filter.most_verbose(), std::move(logger)});
  const State* raw = state.get();
  g_all_states.push_back(std::move(state));
  g_state.store(raw, std::memory_order_release);
  return raw;
}

// Double-checked start-up. The lock-free load serves every call after the first. The second load,
// under the lock, makes sure two racing first callers install only one State. An unparseable
// CORVANE_LOG falls back to info.
const State* current() {
  const State* s = g_state.load(std::memory_order_acquire);
  if (s) return s;
  std::lock_guard lock(g_init_mutex);
  s = g_state.load(std::memory_order_acquire);
  if (s) return s;
  const char* env = std::getenv("CORVANE_LOG");
  auto f = env ? Filter::parse(env) : std::nullopt;
  return install(f.value_or(Filter::info()), nullptr);
}

// Each label is padded to five characters so messages line up.
constexpr std::string_view level_label(Level l) {
  switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
    case Level::off: return "  OFF";
  }
  return "";
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

// Keeps every event on one line.
void append_text(std::string& out, std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // For example, a tab becomes \t and byte 0x01 becomes \x01.
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += ch;
  }
}

void append_value(std::string& out, std::string_view v) {
  // Quoting happens when the value is empty or holds a space, any byte below it, a double quote,
  // '=' or DEL. So a b is written as "a b", and abc is written bare.
  bool quote = v.empty() || std::any_of(v.begin(), v.end(), [](char ch) {
                 auto c = static_cast<unsigned char>(ch);
                 return c <= 0x20 || c == '"' || c == '=' || c == 0x7f;
               });
  if (!quote) {
    out += v;
    return;
  }
  out += '"';
  for (char ch : v) {
    // Quotes and backslashes are backslash-escaped. Every other byte goes through append_text, so
    // control bytes are escaped inside the quotes too: a"b becomes "a\"b".
    if (ch == '"' || ch == '\\') out += '\\';
    if (ch == '"' || ch == '\\') out += ch;
    else append_text(out, std::string_view(&ch, 1));
  }
  out += '"';
}

}  // namespace

// A second bare level makes the whole text invalid, and so does any malformed part. Empty parts,
// as in "a,,b", are skipped. The stable sort puts the longest target first, so in
// "warn,tunnel=debug,adblock::proxy=trace" the directive adblock::proxy comes before tunnel.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  text = trim(text);
  if (text.empty()) return std::nullopt;
  bool have_default = false;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(part)) {
        if (have_default) return std::nullopt;
        f.default_level_ = *l;
        have_default = true;
      } else if (valid_target(part)) {
        f.directives_.emplace_back(std::string(part), Level::trace);  // a bare target: everything
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    auto l = parse_level(trim(part.substr(eq + 1)));
    if (!l || !valid_target(target)) return std::nullopt;
    f.directives_.emplace_back(std::string(target), *l);
  }
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

// Targets are matched by plain string prefix, so with "warn,tunnel=debug" both "tunnel" and
// "tunnelx" get debug, while "ui" gets warn.
Level Filter::level_for(std::string_view target) const {
  for (const auto& [prefix, level] : directives_)
    if (target.starts_with(prefix)) return level;
  return default_level_;
}

// Levels are ordered with trace as 0, so the minimum is the most verbose level.
Level Filter::most_verbose() const {
  Level l = default_level_;
  for (const auto& d : directives_) l = std::min(l, d.second);
  return l;
}

void init() {
  const char* env = std::getenv("CORVANE_LOG");
  init_with(env ? env : "", nullptr);
}

void init_with(std::string_view filter_text, std::shared_ptr<spdlog::sinks::sink> sink) {
  std::lock_guard lock(g_init_mutex);
  install(Filter::parse(filter_text).value_or(Filter::info()), std::move(sink));
}

// The most_verbose check rejects most events without scanning the directives.
bool enabled(Level level, std::string_view target) {
  if (level == Level::off) return false;
  const State* s = current();
  if (level < s->most_verbose) return false;
  return level >= s->filter.level_for(target);
}

std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(64 + message.size());
  line += level_label(level);
  line += ' ';
  append_text(line, target);
  line += ": ";
  append_text(line, message);
  for (const Field& f : fields) {
    line += ' ';
    append_text(line, f.key);
    line += '=';
    append_value(line, f.value);
  }
  return line;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  const State* s = current();
  std::string line = format_event(level, target, message, fields);
  // emit does not check the filter itself. The CLOG macros call enabled first.
  s->logger->log(to_spdlog(level), std::string_view(line));
}

}  // namespace corvane::log
