// Network matching: a request's verdict from the important, blocking and exception rules.
//
// Network rules are indexed by one token of their pattern (a run of letters, digits and '%'
// that must appear whole in any URL the rule matches), chosen when the engine is built. A
// request's URL is split into tokens once; only the rules filed under those tokens are tried,
// then those filed under the page's or the request's domains, the short generic list, and the
// RE2 sets of regular expressions that have no usable token.
#include <algorithm>
#include <bit>
#include <span>

#include "filter/engine_impl.hpp"

namespace corvane::filter {

using namespace detail;

// The request type of the proxy (a type name of the filter syntax or a Sec-Fetch-Dest value).
std::uint32_t detail::request_type_bit(std::string_view t) {
  if (const std::uint32_t bit = option_type(t); bit != 0 && bit != kAllTypes) return bit;
  if (t == "iframe" || t == "frame" || t == "fencedframe") return kSubdocument;
  if (t == "audio" || t == "video" || t == "track") return kMedia;
  if (t == "embed") return kObject;
  if (t == "worker" || t == "sharedworker" || t == "serviceworker" || t == "audioworklet" ||
      t == "paintworklet")
    return kScript;
  if (t == "style") return kStylesheet;
  if (t == "empty") return kXhr;
  if (t == "report") return kPing;
  return kOther;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Pattern matching

// '*' matches any run, '^' one separator character or the end of the URL.
bool glob_at(std::string_view pat, std::string_view text, std::size_t start, bool anchored_end) {
  std::size_t pi = 0, ti = start;
  std::size_t star_p = std::string_view::npos, star_t = 0;
  const std::size_t pn = pat.size(), tn = text.size();
  while (true) {
    if (pi < pn) {
      const char c = pat[pi];
      if (c == '*') {
        star_p = ++pi;
        star_t = ti;
        continue;
      }
      if (ti < tn) {
        if (c == '^' ? is_separator(static_cast<unsigned char>(text[ti])) : c == text[ti]) {
          ++pi;
          ++ti;
          continue;
        }
      } else if (c == '^') {
        ++pi;
        continue;
      }
    } else if (!anchored_end || ti == tn) {
      return true;
    }
    if (star_p == std::string_view::npos || star_t >= tn) return false;
    pi = star_p;
    ti = ++star_t;
  }
}

}  // namespace

bool FilterEngine::Impl::pattern_matches(const NetworkRule& r, const Ctx& c) const {
  const std::string_view url = (r.flags & kMatchCase) ? c.url : c.lurl;
  if (r.flags & kRegex) return RE2::PartialMatch(url, *regexes[static_cast<std::size_t>(r.regex)]);
  const std::string_view pat = pattern_of(r);
  const bool right = (r.flags & kRightAnchor) != 0;
  const bool plain = (r.flags & kPlain) != 0;
  if (r.flags & kHostAnchor) {
    for (std::size_t p = c.host_b; p < c.host_e; ++p) {
      if (p != c.host_b && url[p - 1] != '.') continue;
      if (plain) {
        if (url.compare(p, pat.size(), pat) == 0 && (!right || p + pat.size() == url.size())) return true;
      } else if (glob_at(pat, url, p, right)) {
        return true;
      }
    }
    return false;
  }
  if (r.flags & kLeftAnchor) {
    if (plain) return url.starts_with(pat) && (!right || url.size() == pat.size());
    return glob_at(pat, url, 0, right);
  }
  if (plain) return right ? url.ends_with(pat) : url.find(pat) != std::string_view::npos;
  // Unanchored wildcard pattern: try the places where its leading literal occurs.
  std::size_t lit = 0;
  while (lit < pat.size() && pat[lit] != '*' && pat[lit] != '^') ++lit;
  if (lit == 0) {
    for (std::size_t p = 0; p <= url.size(); ++p)
      if (glob_at(pat, url, p, right)) return true;
    return false;
  }
  const std::string_view head = pat.substr(0, lit);
  for (std::size_t p = url.find(head); p != std::string_view::npos; p = url.find(head, p + 1))
    if (glob_at(pat, url, p, right)) return true;
  return false;
}

bool FilterEngine::Impl::rule_matches(const NetworkRule& r, const Ctx& c, bool skip_pattern) const {
  if (!(r.types & c.type)) return false;
  if ((r.flags & (kFirstParty | kThirdParty)) != (kFirstParty | kThirdParty)) {
    const int tp = c.third_party();
    if (tp == 0 && !(r.flags & kFirstParty)) return false;
    if (tp == 1 && !(r.flags & kThirdParty)) return false;
  }
  if (!skip_pattern && !pattern_matches(r, c)) return false;
  if (!r.domains.empty() && !domain_ok(r.domains, c.src(), c.has_src)) return false;
  if (!r.to.empty() && !domain_ok(r.to, c.req(), true)) return false;
  if (r.deny.inc != 0 && host_in(r.deny, c.req())) return false;
  return true;
}

template <class Each>
const NetworkRule* FilterEngine::Impl::scan(const Group& g, const Ctx& c, const std::vector<std::uint64_t>& tokens,
                                            Each&& each) const {
  if (g.empty) return nullptr;
  auto try_ids = [&](std::span<const std::uint32_t> ids, bool skip_pattern) -> const NetworkRule* {
    for (std::uint32_t id : ids) {
      const NetworkRule& r = rules[id];
      if (rule_matches(r, c, skip_pattern) && each(r)) return &r;
    }
    return nullptr;
  };
  if (!g.tokens.empty()) {
    for (std::uint64_t t : tokens)
      if (auto* r = try_ids(g.tokens.find(t), false)) return r;
  }
  if (!g.domains.empty() && c.has_src) {
    const HostInfo& s = c.src();
    for (std::size_t i = 0; i < s.n_levels; ++i)
      if (auto* r = try_ids(g.domains.find(s.levels[i]), false)) return r;
    for (std::size_t i = 0; i < s.n_entities; ++i)
      if (auto* r = try_ids(g.domains.find(s.entities[i]), false)) return r;
  }
  if (!g.to_domains.empty()) {
    const HostInfo& q = c.req();
    for (std::size_t i = 0; i < q.n_levels; ++i)
      if (auto* r = try_ids(g.to_domains.find(q.levels[i]), false)) return r;
    for (std::size_t i = 0; i < q.n_entities; ++i)
      if (auto* r = try_ids(g.to_domains.find(q.entities[i]), false)) return r;
  }
  if (auto* r = try_ids(g.generic, false)) return r;
  thread_local std::vector<int> hits;
  const auto type_index = static_cast<std::size_t>(std::countr_zero(c.type));
  for (int pass = 0; pass < 2; ++pass) {
    const auto& rs = pass == 0 ? g.re_sets[type_index] : g.re_case_sets[type_index];
    if (!rs.set) continue;
    const std::string_view text = pass == 0 ? c.lurl : c.url;
    // Without an output vector RE2 answers from the automaton alone and allocates nothing;
    // most URLs match no expression, so the hits are collected only when there are some.
    if (!rs.set->Match(text, nullptr)) continue;
    hits.clear();
    if (!rs.set->Match(text, &hits)) continue;
    std::sort(hits.begin(), hits.end());
    for (int h : hits) {
      const NetworkRule& r = rules[rs.ids[static_cast<std::size_t>(h)]];
      if (rule_matches(r, c, true) && each(r)) return &r;
    }
  }
  return nullptr;
}

const NetworkRule* FilterEngine::Impl::first(const Group& g, const Ctx& c,
                                          const std::vector<std::uint64_t>& tokens) const {
  return scan(g, c, tokens, [](const NetworkRule&) { return true; });
}

std::uint32_t FilterEngine::Impl::cosmetic_exception_flags(const Ctx& page,
                                                          const std::vector<std::uint64_t>& tokens) const {
  std::uint32_t flags = 0;
  scan(cosmetic_exc, page, tokens, [&](const NetworkRule& r) {
    flags |= r.flags;
    return false;
  });
  return flags;
}

bool detail::make_ctx(Ctx& c, std::string_view url, std::string& lower) {
  const auto parts = parse_url(url);
  if (!parts) return false;
  lower.assign(url);
  for (char& ch : lower) ch = ascii_lower(ch);
  c.url = url;
  c.lurl = lower;
  c.host_b = parts->host_begin;
  c.host_e = parts->host_end;
  c.host = std::string_view(lower).substr(parts->host_begin, parts->host_end - parts->host_begin);
  return true;
}

void detail::tokenize(std::string_view lurl, std::vector<std::uint64_t>& out) {
  out.clear();
  std::size_t i = 0;
  const std::size_t n = lurl.size();
  while (i < n) {
    while (i < n && !is_token_char(static_cast<unsigned char>(lurl[i]))) ++i;
    const std::size_t start = i;
    while (i < n && is_token_char(static_cast<unsigned char>(lurl[i]))) ++i;
    if (i > start) out.push_back(hash_str(lurl.substr(start, i - start)));
  }
}


std::optional<NetworkVerdict> FilterEngine::check(std::string_view url, std::string_view source_url,
                                                  std::string_view request_type) const {
  thread_local std::string lower, lower_src, lower_page;
  thread_local std::vector<std::uint64_t> tokens, page_tokens;
  const Impl& e = *impl_;
  Ctx c;
  if (!make_ctx(c, url, lower)) return std::nullopt;
  c.type = request_type_bit(request_type);
  std::optional<UrlParts> sp;
  if (!source_url.empty()) sp = parse_url(source_url);
  if (sp) {
    lower_src.assign(source_url.substr(sp->host_begin, sp->host_end - sp->host_begin));
    for (char& ch : lower_src) ch = ascii_lower(ch);
    c.src_host = lower_src;
    c.has_src = true;
  } else if (c.type == kDocument) {
    c.src_host = c.host;  // a page is first-party to itself
    c.has_src = true;
  }
  NetworkVerdict v;
  if (e.important.empty && e.block.empty) return v;
  tokenize(c.lurl, tokens);
  if (const NetworkRule* r = e.first(e.important, c, tokens)) {
    v.matched = v.important = true;
    v.filter = v.blocking_filter = e.text_of(*r);
    return v;
  }
  const NetworkRule* b = e.first(e.block, c, tokens);
  if (b == nullptr) return v;
  v.matched = true;
  v.filter = v.blocking_filter = e.text_of(*b);
  if (const NetworkRule* x = e.first(e.exception, c, tokens)) {
    v.exception = true;
    v.filter = e.text_of(*x);
    return v;
  }
  if (!e.document_exc.empty) {
    const NetworkRule* x = nullptr;
    if (c.type == kDocument) {
      x = e.first(e.document_exc, c, tokens);
    } else if (sp) {
      Ctx pc;
      if (make_ctx(pc, source_url, lower_page)) {
        pc.type = kDocument;
        pc.src_host = pc.host;
        pc.has_src = true;
        tokenize(pc.lurl, page_tokens);
        x = e.first(e.document_exc, pc, page_tokens);
      }
    }
    if (x) {
      v.exception = true;
      v.filter = e.text_of(*x);
    }
  }
  return v;
}

}  // namespace corvane::filter
