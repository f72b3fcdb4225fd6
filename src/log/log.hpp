#pragma once
// Structured logging: one line per event on standard output,
//   2025-03-07T09:05:02.250713Z  INFO tunnel: Tunnel connected endpoint=203.0.113.7:51820 mtu=1420
// (UTC time, level, target = the source module, message, then key=value fields; a value with
// blanks, quotes, '=' or control characters is quoted and escaped).
//
// The level filter comes from CORVANE_LOG: a level ("debug"), or comma-separated directives
// "target=level" with an optional bare default level ("warn,tunnel=debug,adblock::proxy=trace").
// A directive's target matches every target that begins with it; the longest match wins. Levels:
// trace, debug, info, warn, error, off. Unset, empty or not parseable: "info".
//
// NEVER pass a password, token, private key, OAuth callback URL, request header (name or value)
// or any other secret as a message or field: log lines end up in files, bug reports and
// terminals. Log the fact ("Stored access token"), never the value.
//
//   CLOG_INFO("tunnel", "Tunnel connected", {"endpoint", ep}, {"mtu", 1420});
//   CLOG_WARN("adblock", "Failed to download filter list", {"name", name}, {"error", err});
// Fields are formatted with fmt ("{}") and only when the event passes the filter.
#include <fmt/format.h>
#include <fmt/std.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace corvane::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

struct Field {
  template <class V>
  Field(std::string_view k, const V& v) : key(k), value(fmt::format("{}", v)) {}
  std::string_view key;
  std::string value;
};

class Filter {
 public:
  // None when the text holds a directive that does not parse.
  static std::optional<Filter> parse(std::string_view text);
  static Filter info() { return Filter(); }
  Level level_for(std::string_view target) const;
  // The most verbose level any directive allows (cheap pre-check).
  Level most_verbose() const;

 private:
  Level default_level_ = Level::info;
  std::vector<std::pair<std::string, Level>> directives_;  // longest target first
};

// Installs the process-wide logger: filter from CORVANE_LOG, lines to standard output.
void init();
// Same with an explicit filter text (invalid: "info") and, for tests, another sink.
void init_with(std::string_view filter_text, std::shared_ptr<spdlog::sinks::sink> sink = nullptr);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// The text after the time stamp, for one event (exposed for tests).
std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields);

}  // namespace corvane::log

#define CLOG_AT(level, target, message, ...)                              \
  do {                                                                    \
    if (::corvane::log::enabled((level), (target)))                       \
      ::corvane::log::emit((level), (target), (message), {__VA_ARGS__});  \
  } while (0)
#define CLOG_TRACE(target, message, ...) CLOG_AT(::corvane::log::Level::trace, target, message, __VA_ARGS__)
#define CLOG_DEBUG(target, message, ...) CLOG_AT(::corvane::log::Level::debug, target, message, __VA_ARGS__)
#define CLOG_INFO(target, message, ...) CLOG_AT(::corvane::log::Level::info, target, message, __VA_ARGS__)
#define CLOG_WARN(target, message, ...) CLOG_AT(::corvane::log::Level::warn, target, message, __VA_ARGS__)
#define CLOG_ERROR(target, message, ...) CLOG_AT(::corvane::log::Level::error, target, message, __VA_ARGS__)
