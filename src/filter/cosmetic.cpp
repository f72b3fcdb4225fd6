// Cosmetic lookups: the hide selectors and the scriptlet of a page.
#include <algorithm>

#include "filter/engine_impl.hpp"

namespace corvane::filter {

using namespace detail;

namespace {

// The page's resources from the rules of `e`, with the page exceptions of `overlay` when given.
CosmeticResources cosmetic_of(const FilterEngine::Impl& e, const FilterEngine::Impl* overlay, std::string_view page_url,
                              const PageHints* hints) {
  // Scratch buffers are reused for each call on a thread to avoid reallocating; only `out` is
  // returned, so nothing refers to them afterward.
  thread_local std::string lower;
  thread_local std::vector<std::uint64_t> tokens;
  thread_local std::vector<std::uint32_t> ids, excepted;
  CosmeticResources out;
  Ctx pc;
  // A URL that make_ctx rejects yields empty resources.
  if (!make_ctx(pc, page_url, lower)) return out;
  // The page is matched as a document request coming from its own host.
  pc.type = kDocument;
  pc.src_host = pc.host;
  pc.has_src = true;
  tokenize(pc.lurl, tokens, &pc.path_tokens);
  // A document exception in either engine turns off all cosmetics for the page.
  if (e.first(e.document_exc, pc, tokens)) return out;
  if (overlay && overlay->first(overlay->document_exc, pc, tokens)) return out;
  // Exception flags from the two engines are combined, so either one can disable a class of
  // hiding.
  std::uint32_t flags = e.cosmetic_exception_flags(pc, tokens);
  if (overlay) flags |= overlay->cosmetic_exception_flags(pc, tokens);
  const HostInfo& h = pc.req();
  // Per-site rules are keyed by each host level and by each entity of the page host.
  auto for_each_key = [&](auto&& fn) {
    for (std::size_t i = 0; i < h.n_levels; ++i) fn(h.levels[i]);
    for (std::size_t i = 0; i < h.n_entities; ++i) fn(h.entities[i]);
  };

  // Hide selectors
  ids.clear();
  excepted.clear();
  // An element-hide exception turns off every hide selector; the excepted list is filled only when
  // selectors will be produced.
  if (!(flags & kElemHide)) {
    for_each_key([&](std::uint64_t k) {
      for (std::uint32_t id : e.hide_exc_specific.find(k)) {
        const CosmeticRule& r = e.hide_exc_rules[id];
        if (e.domain_ok(r.domains, h, true)) excepted.push_back(r.item);
      }
    });
    // Generic hiding draws on three sources: complex selectors always, the generic rules that pass
    // their domain check, and class and id selectors only for names present in the page hints.
    if (!(flags & kGenericHide)) {
      ids.insert(ids.end(), e.generic_complex.begin(), e.generic_complex.end());
      for (std::uint32_t id : e.hide_generic_excl) {
        const CosmeticRule& r = e.hide_rules[id];
        if (e.domain_ok(r.domains, h, true)) ids.push_back(r.item);
      }
      if (hints) {
        for (auto c : hints->classes)
          for (std::uint32_t sel : e.generic_class.find(hash_str(c))) ids.push_back(sel);
        for (auto i : hints->ids)
          for (std::uint32_t sel : e.generic_id.find(hash_str(i))) ids.push_back(sel);
      }
    }
    if (!(flags & kSpecificHide)) {
      for_each_key([&](std::uint64_t k) {
        for (std::uint32_t id : e.hide_specific.find(k)) {
          const CosmeticRule& r = e.hide_rules[id];
          if (e.domain_ok(r.domains, h, true)) ids.push_back(r.item);
        }
      });
    }
  }
  // The same selector can arrive from several rules, so the ids are sorted and deduplicated before
  // filtering.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::sort(excepted.begin(), excepted.end());
  out.hide_selectors.reserve(ids.size());
  for (std::uint32_t sel : ids) {
    // A selector is dropped if a site exception or any generic exception names it.
    if (std::binary_search(excepted.begin(), excepted.end(), sel) || e.hide_exc_generic.count(sel)) continue;
    out.hide_selectors.push_back(e.selectors[sel]);
  }

  // Scriptlets
  ids.clear();
  excepted.clear();
  // An exception for kAllScriptlets, whether generic or matching this site, turns off every
  // scriptlet for the page.
  bool all_off = false;
  for (std::uint32_t item : e.js_exc_generic) {
    if (item == kAllScriptlets) all_off = true;
    else excepted.push_back(item);
  }
  for_each_key([&](std::uint64_t k) {
    for (std::uint32_t id : e.js_exc_specific.find(k)) {
      const CosmeticRule& r = e.js_exc_rules[id];
      if (!e.domain_ok(r.domains, h, true)) continue;
      if (r.item == kAllScriptlets) all_off = true;
      else excepted.push_back(r.item);
    }
  });
  if (!all_off) {
    for (std::uint32_t id : e.js_generic)
      if (e.domain_ok(e.js_rules[id].domains, h, true)) ids.push_back(id);
    for_each_key([&](std::uint64_t k) {
      for (std::uint32_t id : e.js_specific.find(k))
        if (e.domain_ok(e.js_rules[id].domains, h, true)) ids.push_back(id);
    });
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::sort(excepted.begin(), excepted.end());
    std::vector<const ScriptletCall*> calls;
    std::vector<std::uint32_t> used;
    // Different rules can point to the same scriptlet item; `used` keeps only the first rule for
    // each item, in rule-id order.
    for (std::uint32_t id : ids) {
      const std::uint32_t item = e.js_rules[id].item;
      if (std::binary_search(excepted.begin(), excepted.end(), item)) continue;
      if (std::find(used.begin(), used.end(), item) != used.end()) continue;
      used.push_back(item);
      calls.push_back(&e.scriptlets[item]);
    }
    // The rendered scriptlet is empty unless some call survived the exceptions.
    out.scriptlet = render_scriptlets(calls);
  }
  return out;
}

}  // namespace

CosmeticResources FilterEngine::cosmetic(std::string_view page_url, const PageHints* hints) const {
  return cosmetic_of(*impl_, nullptr, page_url, hints);
}

CosmeticResources FilterEngine::cosmetic(std::string_view page_url, const PageHints* hints,
                                         const FilterEngine& overlay) const {
  return cosmetic_of(*impl_, overlay.impl_.get(), page_url, hints);
}

// Scans raw HTML text for class and id attribute values without a full parser. The results are
// views into `html`, so they stay valid only while that text does.
PageHints PageHints::from_html(std::string_view html) {
  PageHints hints;
  auto scan = [&](std::string_view attr, bool split, std::vector<std::string_view>& out) {
    std::size_t pos = 0;
    while ((pos = html.find(attr, pos)) != std::string_view::npos) {
      const std::size_t name_start = pos;
      pos += attr.size();
      // pos has already moved past the match, so skipping here cannot loop forever.
      if (name_start == 0) continue;
      const char before = html[name_start - 1];
      // The character before must be whitespace or a quote, so names such as data-id or subclass
      // do not count.
      if (before != ' ' && before != '\t' && before != '\n' && before != '\r' && before != '"' && before != '\'')
        continue;
      std::size_t p = pos;
      while (p < html.size() && (html[p] == ' ' || html[p] == '\t')) ++p;
      if (p >= html.size() || html[p] != '=') continue;
      ++p;
      while (p < html.size() && (html[p] == ' ' || html[p] == '\t')) ++p;
      // An attribute name at the very end, or a quote that is never closed, ends the whole scan.
      if (p >= html.size()) break;
      std::size_t vb = p, ve;
      if (html[p] == '"' || html[p] == '\'') {
        const char q = html[p];
        vb = p + 1;
        ve = html.find(q, vb);
        if (ve == std::string_view::npos) break;
      } else {
        ve = html.find_first_of(" \t\r\n>", vb);
        if (ve == std::string_view::npos) ve = html.size();
      }
      const std::string_view value = html.substr(vb, ve - vb);
      pos = ve;
      // An id value is kept whole, while a class value is split on whitespace into separate names.
      if (!split) {
        if (!value.empty()) out.push_back(value);
        continue;
      }
      std::size_t i = 0;
      while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\n' || value[i] == '\r')) ++i;
        const std::size_t s = i;
        while (i < value.size() && !(value[i] == ' ' || value[i] == '\t' || value[i] == '\n' || value[i] == '\r')) ++i;
        if (i > s) out.push_back(value.substr(s, i - s));
      }
    }
  };
  scan("class", true, hints.classes);
  scan("id", false, hints.ids);
  // Sorting and deduplicating mean each hinted name is looked up only once in the generic tables.
  std::sort(hints.classes.begin(), hints.classes.end());
  hints.classes.erase(std::unique(hints.classes.begin(), hints.classes.end()), hints.classes.end());
  std::sort(hints.ids.begin(), hints.ids.end());
  hints.ids.erase(std::unique(hints.ids.begin(), hints.ids.end()), hints.ids.end());
  return hints;
}


}  // namespace corvane::filter
