#pragma once
// Ad-block filter engine: parses lists in the ad-block filter syntax and answers network
// verdicts (with exceptions and the rule that decided) and the cosmetic resources of a page
// (hide selectors and one injected script).
//
// An engine is immutable once built, so any number of threads may query it at once; reloading
// means building a new one and swapping a shared pointer.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace corvane::filter {

// Rule lines collected from one or more lists, in order. Texts are copied: each list once, whole,
// with its lines as views into that copy (a string per line cost about five times the view and
// its share of the text, for lists of some hundred thousand lines held through a build).
class FilterSet {
 public:
  FilterSet() = default;
  // The lines point into the set's own copies, which a move keeps where they are.
  FilterSet(const FilterSet&) = delete;
  FilterSet& operator=(const FilterSet&) = delete;
  FilterSet(FilterSet&&) = default;
  FilterSet& operator=(FilterSet&&) = default;

  // Adds every line of `text` (a whole list). A leading byte-order mark is skipped.
  void add_list(std::string_view text);
  // Adds one rule line.
  void add_line(std::string_view line);

  std::size_t line_count() const { return lines_.size(); }
  const std::vector<std::string_view>& lines() const { return lines_; }
  // Index of the first line of each list; "!#if" blocks never reach across lists.
  const std::vector<std::size_t>& list_starts() const { return list_starts_; }

 private:
  std::deque<std::string> texts_;
  std::vector<std::string_view> lines_;
  std::vector<std::size_t> list_starts_;
};

struct NetworkVerdict {
  bool matched = false;    // a blocking rule matched
  bool exception = false;  // an exception rule applies (the request is let through)
  bool important = false;  // the blocking rule was `important`: exceptions do not apply
  // The rule that decided: the exception when one applies, else the blocking rule. Points into
  // the engine, valid as long as the engine lives.
  std::string_view filter;
  // The blocking rule that matched, also when an exception overrode it.
  std::string_view blocking_filter;

  bool blocked() const { return matched && !exception; }
  // The same answer, naming the same rules (by their text).
  bool operator==(const NetworkVerdict&) const = default;
};

struct CosmeticResources {
  std::vector<std::string> hide_selectors;  // each valid CSS, each once
  std::string scriptlet;                    // script text to inject; empty when none
  bool operator==(const CosmeticResources&) const = default;
};

// Class names and ids found in a page, for the generic `##.class` / `###id` rules, which apply
// only to pages where the class or id occurs.
struct PageHints {
  std::vector<std::string_view> classes;
  std::vector<std::string_view> ids;
  // Collects the class and id attribute values of an HTML text (views into `html`).
  static PageHints from_html(std::string_view html);
};

struct EngineStats {
  std::size_t network_rules = 0;    // blocking + exception rules in use
  std::size_t cosmetic_rules = 0;   // hide selectors and their exceptions
  std::size_t scriptlet_rules = 0;  // +js rules and their exceptions
  std::size_t dropped_rules = 0;    // lines not understood or using an unsupported option
};

class FilterEngine {
 public:
  // An engine with no rules: matches nothing.
  FilterEngine();
  explicit FilterEngine(const FilterSet& set);
  // The same, emptying `set` as soon as its lines are read: the tables are then built without
  // the lists' text beside them, where a build's memory peaks.
  explicit FilterEngine(FilterSet&& set);
  ~FilterEngine();
  FilterEngine(FilterEngine&&) noexcept;
  FilterEngine& operator=(FilterEngine&&) noexcept;

  // Network check. `request_type` is a resource type name of the filter syntax
  // ("script", "image", "xmlhttprequest", ...) or a Sec-Fetch-Dest value; unknown names count
  // as "other". `source_url` is the page that caused the request, empty when unknown.
  // Returns nothing when `url` is not an absolute URL with a host.
  std::optional<NetworkVerdict> check(std::string_view url, std::string_view source_url,
                                      std::string_view request_type) const;
  // The same check against this engine's rules and `overlay`'s together, answered as one engine
  // built from this engine's lists followed by the overlay's would answer it: a small set of
  // rules that changes often (the user's own exceptions) is kept in an engine of its own, so a
  // change builds that one alone. It differs from one engine of all the lines in two ways: a
  // `badfilter` rule cancels rules of its own engine only, and the overlay's rules take no part
  // in choosing the tokens this engine's rules are filed under (which can change which of
  // several rules that match a request is named, never whether it is blocked).
  std::optional<NetworkVerdict> check(std::string_view url, std::string_view source_url,
                                      std::string_view request_type, const FilterEngine& overlay) const;

  // Hide selectors and scriptlet for the page at `page_url`. Without hints, generic rules that
  // are a single class or id selector are left out (they would otherwise be tens of thousands
  // of selectors on every page); with hints, those whose class or id occurs are included.
  CosmeticResources cosmetic(std::string_view page_url, const PageHints* hints = nullptr) const;
  // The same with `overlay`'s exceptions for the page applied: its "$document" exceptions (no
  // cosmetic filtering at all) and its generichide, elemhide and specifichide switches. The
  // overlay's own hide and scriptlet rules are not used.
  CosmeticResources cosmetic(std::string_view page_url, const PageHints* hints, const FilterEngine& overlay) const;

  EngineStats stats() const;

  // The engine as bytes, to keep on disk and load instead of building it again. `key` names what
  // it was built from (a load must give the same); `extra` is kept with it and handed back.
  std::string save(std::string_view key, std::string_view extra = {}) const;
  // The same image handed to `sink` in pieces of about a mebibyte, so it need not be held whole;
  // false as soon as the sink returns false.
  bool save_to(std::string_view key, std::string_view extra, const std::function<bool(std::string_view)>& sink) const;
  // The engine of a saved image; it answers every query as the engine that saved it. Refused
  // (invalid_input, the reason as the message) when the image is of another format or build,
  // damaged, cut short, or saved with another key.
  static Result<FilterEngine> load(std::string_view image, std::string_view key, std::string* extra = nullptr);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// True when `selector` is a CSS selector list a browser accepts in a style sheet (no
// procedural or extended pseudo-classes, nothing that could end the rule).
bool is_valid_css_selector(std::string_view selector);

}  // namespace corvane::filter
