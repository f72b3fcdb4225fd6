// Network matching: a request's verdict from the important, blocking and exception rules.
//
// Network rules are indexed by one token of their pattern (a run of letters, digits and '%'
// that must appear whole in any URL the rule matches), chosen when the engine is built. A
// request's URL is split into tokens once; only the rules filed under those tokens are tried,
// then those filed under the page's or the request's domains, the short generic list, and the
// RE2 sets of regular expressions that have no usable token.
#include <algorithm>
#include <array>
#include <bit>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

constexpr std::size_t npos = std::string_view::npos;

// Length of text that `seg` (a part of a pattern without '*') takes when it matches at `at`, or
// npos. '^' matches one separator character, or nothing at the end of the text.
std::size_t segment_at(std::string_view seg, std::string_view text, std::size_t at) {
  std::size_t ti = at;
  for (const char c : seg) {
    if (ti < text.size()) {
      if (c == '^' ? !is_separator(static_cast<unsigned char>(text[ti])) : c != text[ti]) return npos;
      ++ti;
    } else if (c != '^') {
      return npos;
    }
  }
  return ti - at;
}

// Leftmost place at or after `from` where `seg` matches (its length in `len`), or npos.
std::size_t segment_find(std::string_view seg, std::string_view text, std::size_t from, std::size_t& len) {
  const std::size_t lead = std::min(seg.find('^'), seg.size());
  if (lead == 0) {
    for (std::size_t q = from; q <= text.size(); ++q)
      if ((len = segment_at(seg, text, q)) != npos) return q;
    return npos;
  }
  const std::string_view head = seg.substr(0, lead);
  for (std::size_t q = text.find(head, from); q != npos; q = text.find(head, q + 1))
    if ((len = segment_at(seg, text, q)) != npos) return q;
  return npos;
}

// '*' matches any run, '^' one separator character or the end of the URL. The pattern must
// start at `start` when `anchored_start` (else anywhere after it) and reach the end of the text
// when `anchored_end`. Each part between two '*' is taken at its leftmost place after the part
// before: with only '*' between them, a later place never lets the rest match where the
// leftmost does not, so one pass over the URL decides (trying every start in turn, as a plain
// backtracking match does, costs the square of the URL's length on long query strings).
bool glob(std::string_view pat, std::string_view text, std::size_t start, bool anchored_start, bool anchored_end) {
  std::size_t pos = start;
  std::size_t i = 0;
  for (bool first = true;; first = false) {
    std::size_t j = pat.find('*', i);
    const bool last = j == npos;
    if (last) j = pat.size();
    const std::string_view seg = pat.substr(i, j - i);
    std::size_t len = 0;
    if (last && anchored_end) {
      const std::size_t n = text.size();
      if (first && anchored_start) return (len = segment_at(seg, text, pos)) != npos && pos + len == n;
      // It must end where the text ends; a trailing '^' may match nothing there.
      std::size_t trailing = 0;
      while (trailing < seg.size() && seg[seg.size() - 1 - trailing] == '^') ++trailing;
      for (std::size_t k = 0; k <= trailing; ++k) {
        if (n + k < seg.size()) continue;
        const std::size_t q = n + k - seg.size();
        if (q >= pos && segment_at(seg, text, q) == n - q) return true;
      }
      return false;
    }
    if (first && anchored_start) {
      if ((len = segment_at(seg, text, pos)) == npos) return false;
      pos += len;
    } else {
      const std::size_t q = segment_find(seg, text, pos, len);
      if (q == npos) return false;
      pos = q + len;
    }
    if (last) return true;
    i = j + 1;
  }
}

}  // namespace

bool FilterEngine::Impl::pattern_matches(const NetworkRule& r, const Ctx& c) const {
  const std::string_view url = (r.flags & kMatchCase) ? c.url : c.lurl;
  const std::string_view pat = pattern_of(r);
  if (r.flags & kRegex) {
    // Most requests lack the text every match of the expression contains: one substring
    // search instead of a run of the expression.
    if (!pat.empty() && url.find(pat) == std::string_view::npos) return false;
    const RE2* re = regexes[static_cast<std::size_t>(r.regex)]->get();
    return re != nullptr && RE2::PartialMatch(url, *re);
  }
  const bool right = (r.flags & kRightAnchor) != 0;
  const bool plain = (r.flags & kPlain) != 0;
  if (r.flags & kHostAnchor) {
    // The pattern starts at the start of a label of the host: its first character, unless a
    // wildcard or separator, must be there. The first comparison of the match below, made
    // before paying for the call.
    const char head = pat.empty() || pat[0] == '*' || pat[0] == '^' ? 0 : pat[0];
    for (std::size_t p = c.host_b; p < c.host_e; ++p) {
      if (p != c.host_b && url[p - 1] != '.') continue;
      if (head != 0 && url[p] != head) continue;
      if (plain) {
        if (url.compare(p, pat.size(), pat) == 0 && (!right || p + pat.size() == url.size())) return true;
      } else if (glob(pat, url, p, true, right)) {
        return true;
      }
    }
    return false;
  }
  if (r.flags & kLeftAnchor) {
    if (plain) return url.starts_with(pat) && (!right || url.size() == pat.size());
    return glob(pat, url, 0, true, right);
  }
  if (plain) return right ? url.ends_with(pat) : url.find(pat) != std::string_view::npos;
  return glob(pat, url, 0, false, right);
}

bool FilterEngine::Impl::rule_matches(const NetworkRule& r, const Ctx& c, bool skip_pattern) const {
  if (!(r.types & c.type)) return false;
  // A plain pattern anchored at the host is compared at the starts of the host's labels only,
  // mostly one character each: cheaper than finding the party or the page's domains, which the
  // request may need for no other rule. (One with wildcards may search the rest of the URL.)
  const bool host_pattern = !skip_pattern && (r.flags & (kHostAnchor | kPlain | kRegex)) == (kHostAnchor | kPlain);
  if (host_pattern && !pattern_matches(r, c)) return false;
  if ((r.flags & (kFirstParty | kThirdParty)) != (kFirstParty | kThirdParty)) {
    const int tp = c.third_party();
    if (tp == 0 && !(r.flags & kFirstParty)) return false;
    if (tp == 1 && !(r.flags & kThirdParty)) return false;
  }
  // The page's domain first: a few hash compares, where the pattern may search a long URL.
  if (!r.domains.empty() && !domain_ok(r.domains, c.src(), c.has_src)) return false;
  if (!skip_pattern && !host_pattern && !pattern_matches(r, c)) return false;
  if (!r.to.empty() && !domain_ok(r.to, c.req(), true)) return false;
  if (r.deny.inc != 0 && host_in(r.deny, c.req())) return false;
  return true;
}

// A set's expressions are few and each has a run of text that all its matches contain (its
// rule's pattern, see store_texts): when none of those runs is in the URL no expression can
// match, and a few substring searches cost less than a run of the set's automaton over the
// whole URL, with the locking RE2 does around it.
bool FilterEngine::Impl::set_may_match(const Group::RegexSet& rs, std::string_view text) const {
  constexpr std::size_t kMaxRuns = 8;  // past that one run of the automaton is the cheaper test
  if (rs.ids.size() > kMaxRuns) return true;
  for (const std::uint32_t id : rs.ids) {
    const std::string_view run = pattern_of(rules[id]);
    if (run.empty() || text.find(run) != std::string_view::npos) return true;
  }
  return false;
}

namespace {

// One engine's group of rules in a check against several engines at once.
struct Layer {
  const FilterEngine::Impl* e = nullptr;
  const FilterEngine::Impl::Group* g = nullptr;
};

// A rule that matched, with the engine that holds it.
struct Hit {
  const FilterEngine::Impl* e = nullptr;
  const NetworkRule* rule = nullptr;
  explicit operator bool() const { return rule != nullptr; }
};

template <std::size_t N>
std::array<Layer, N> layers_of(const std::array<const FilterEngine::Impl*, N>& engines,
                               FilterEngine::Impl::Group FilterEngine::Impl::*group) {
  std::array<Layer, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = {engines[i], &(engines[i]->*group)};
  return out;
}

// The first rule of the layers' groups that matches and that `each` accepts, in the order one
// engine built from the layers' lists in turn would try them: stage by stage (host, token,
// page domain, request domain, generic, expressions) and under each key the earlier layer's
// rules first, as an engine files a key's rules in the order of their lines.
template <std::size_t N, class Each>
Hit scan_layers(const std::array<Layer, N>& ls, const Ctx& c, const std::vector<std::uint64_t>& tokens, Each&& each) {
  bool any = false;
  for (const Layer& l : ls) any |= !l.g->empty;
  if (!any) return {};
  auto try_ids = [&](const Layer& l, std::span<const std::uint32_t> ids, bool skip_pattern) -> Hit {
    for (std::uint32_t id : ids) {
      const NetworkRule& r = l.e->rules[id];
      if (l.e->rule_matches(r, c, skip_pattern) && each(*l.e, r)) return {l.e, &r};
    }
    return {};
  };
  const std::size_t path_tokens = std::min(tokens.size(), c.path_tokens);
  // A key of the other kind that happens to be equal only adds rules that will not match.
  auto without_marker = [](std::span<const std::uint32_t> ids) {
    return !ids.empty() && ids.front() == kHostHasPaths ? ids.subspan(1) : ids;
  };
  bool hosts = false;
  for (const Layer& l : ls) hosts |= !l.g->hosts.empty();
  if (hosts) {
    for (std::uint64_t h : c.hosts()) {
      bool paths = false;
      for (const Layer& l : ls) {
        if (l.g->hosts.empty()) continue;
        const std::span<const std::uint32_t> ids = l.g->hosts.find(h);
        if (Hit hit = try_ids(l, without_marker(ids), false)) return hit;
        paths |= !ids.empty() && ids.front() == kHostHasPaths;
      }
      if (!paths) continue;
      for (std::size_t k = 0; k < path_tokens; ++k)
        for (const Layer& l : ls)
          if (!l.g->hosts.empty())
            if (Hit hit = try_ids(l, without_marker(l.g->hosts.find(host_path_key(h, tokens[k]))), false)) return hit;
    }
  }
  bool token_rules = false;
  for (const Layer& l : ls) token_rules |= !l.g->tokens.empty();
  if (token_rules)
    for (std::uint64_t t : tokens)
      for (const Layer& l : ls)
        if (!l.g->tokens.empty())
          if (Hit hit = try_ids(l, l.g->tokens.find(t), false)) return hit;
  bool domains = false;
  for (const Layer& l : ls) domains |= !l.g->domains.empty();
  if (domains && c.has_src) {
    const HostInfo& s = c.src();
    auto by_page = [&](std::uint64_t key) -> Hit {
      for (const Layer& l : ls)
        if (!l.g->domains.empty())
          if (Hit hit = try_ids(l, l.g->domains.find(key), false)) return hit;
      return {};
    };
    for (std::size_t i = 0; i < s.n_levels; ++i)
      if (Hit hit = by_page(s.levels[i])) return hit;
    for (std::size_t i = 0; i < s.n_entities; ++i)
      if (Hit hit = by_page(s.entities[i])) return hit;
  }
  bool to_domains = false;
  for (const Layer& l : ls) to_domains |= !l.g->to_domains.empty();
  if (to_domains) {
    const HostInfo& q = c.req();
    auto by_request = [&](std::uint64_t key) -> Hit {
      for (const Layer& l : ls)
        if (!l.g->to_domains.empty())
          if (Hit hit = try_ids(l, l.g->to_domains.find(key), false)) return hit;
      return {};
    };
    for (std::size_t i = 0; i < q.n_levels; ++i)
      if (Hit hit = by_request(q.levels[i])) return hit;
    for (std::size_t i = 0; i < q.n_entities; ++i)
      if (Hit hit = by_request(q.entities[i])) return hit;
  }
  for (const Layer& l : ls)
    if (Hit hit = try_ids(l, l.g->generic, false)) return hit;
  thread_local std::vector<int> hits;
  const auto type_index = static_cast<std::size_t>(std::countr_zero(c.type));
  for (int pass = 0; pass < 4; ++pass) {
    for (const Layer& l : ls) {
      const auto& sets = pass < 2 ? l.g->re_sets[type_index] : l.g->re_case_sets[type_index];
      const auto& rs = pass % 2 == 0 ? sets.at_start : sets.anywhere;
      if (!rs.set) continue;
      const std::string_view text = pass < 2 ? c.lurl : c.url;
      if (!l.e->set_may_match(rs, text)) continue;
      // Without an output vector RE2 answers from the automaton alone and allocates nothing;
      // most URLs match no expression, so the hits are collected only when there are some.
      if (!rs.set->Match(text, nullptr)) continue;
      hits.clear();
      if (!rs.set->Match(text, &hits)) continue;
      std::sort(hits.begin(), hits.end());
      for (int h : hits) {
        const NetworkRule& r = l.e->rules[rs.ids[static_cast<std::size_t>(h)]];
        if (l.e->rule_matches(r, c, true) && each(*l.e, r)) return {l.e, &r};
      }
    }
  }
  return {};
}

template <std::size_t N>
Hit first_of(const std::array<const FilterEngine::Impl*, N>& engines, FilterEngine::Impl::Group FilterEngine::Impl::*group,
             const Ctx& c, const std::vector<std::uint64_t>& tokens) {
  // An engine with no rules of the kind is left out: a small overlay often has rules of one
  // kind only, and the others then cost what they cost without it.
  if constexpr (N == 2) {
    if ((engines[1]->*group).empty) return first_of<1>({engines[0]}, group, c, tokens);
    if ((engines[0]->*group).empty) return first_of<1>({engines[1]}, group, c, tokens);
  }
  return scan_layers(layers_of(engines, group), c, tokens, [](const FilterEngine::Impl&, const NetworkRule&) { return true; });
}

}  // namespace

template <class Each>
const NetworkRule* FilterEngine::Impl::scan(const Group& g, const Ctx& c, const std::vector<std::uint64_t>& tokens,
                                            Each&& each) const {
  const std::array<Layer, 1> one{{{this, &g}}};
  return scan_layers(one, c, tokens, [&](const Impl&, const NetworkRule& r) { return each(r); }).rule;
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
  // Copied and lower-cased in one pass (the buffer is the thread's, so it rarely grows).
  lower.resize(url.size());
  std::transform(url.begin(), url.end(), lower.begin(), ascii_lower);
  c.url = url;
  c.lurl = lower;
  c.host_b = parts->host_begin;
  c.host_e = parts->host_end;
  c.host = std::string_view(lower).substr(parts->host_begin, parts->host_end - parts->host_begin);
  return true;
}

namespace {

// Bit i set when p[i] is a token character, for the n <= 64 bytes from p.
std::uint64_t token_mask(const char* p, std::size_t n) {
#if defined(__SSE2__)
  if (n == 64) {
    auto in = [](__m128i x, char lo, char hi) {
      const __m128i ge = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(lo)), x);
      const __m128i le = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(hi)), x);
      return _mm_and_si128(ge, le);
    };
    std::uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const __m128i t = _mm_or_si128(_mm_or_si128(in(x, 'a', 'z'), in(x, '0', '9')),
                                     _mm_or_si128(in(x, 'A', 'Z'), _mm_cmpeq_epi8(x, _mm_set1_epi8('%'))));
      m |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(t))) << (16 * k);
    }
    return m;
  }
#endif
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(is_token_char(static_cast<unsigned char>(p[i]))) << i;
  return m;
}

}  // namespace

void detail::tokenize(std::string_view lurl, std::vector<std::uint64_t>& out, std::size_t* path_tokens) {
  // A token seen before in the same URL is skipped: its rules were tried already. Query strings
  // repeat words ("https", "2f", "com") many times. Indexed by the key's low bits; a slot holds
  // the last key that fell there, so a repeat is sometimes missed but never invented.
  thread_local std::array<std::uint64_t, 256> seen{};
  out.clear();
  const char* p = lurl.data();
  const std::size_t n = lurl.size();
  const std::size_t query = lurl.find('?');
  std::size_t before_query = 0;
  auto emit = [&](std::size_t start, std::size_t end) {
    const std::uint64_t h = token_hash(std::string_view(p + start, end - start));
    std::uint64_t& slot = seen[h & 255];
    if (slot == h && h != 0) return;
    slot = h;
    out.push_back(h);
    if (start < query) before_query = out.size();
  };
  // The URL is classified 64 bytes at a time into a bit mask, and tokens are the runs of set
  // bits: no branch per character, which on long query strings cost more than the lookups.
  std::size_t run = std::string_view::npos;  // start of a token still open at a block's end
  for (std::size_t base = 0; base < n; base += 64) {
    const std::size_t len = std::min<std::size_t>(64, n - base);
    const std::uint64_t m = token_mask(p + base, len);
    std::size_t i = 0;
    while (i < len) {
      if (run == std::string_view::npos) {
        const std::uint64_t set = m >> i;
        if (set == 0) break;
        i += static_cast<std::size_t>(std::countr_zero(set));
        run = base + i;
      }
      const std::uint64_t clear = ~m >> i;  // bits past `len` are clear in m, so set here
      if (i >= 64 || clear == 0 || i + static_cast<std::size_t>(std::countr_zero(clear)) >= len) {
        if (len < 64) {  // the last block: the token runs to the end of the URL
          emit(run, n);
          run = std::string_view::npos;
        }
        break;  // otherwise it goes on into the next block
      }
      i += static_cast<std::size_t>(std::countr_zero(clear));
      emit(run, base + i);
      run = std::string_view::npos;
    }
  }
  if (run != std::string_view::npos) emit(run, n);
  for (const std::uint64_t h : out) seen[h & 255] = 0;  // left clean for the next URL
  if (path_tokens) *path_tokens = before_query;
}

namespace {

// A check against the rules of several engines together, answered as one engine built from their
// lists in turn would answer it.
template <std::size_t N>
std::optional<NetworkVerdict> check_layers(const std::array<const FilterEngine::Impl*, N>& engines, std::string_view url,
                                           std::string_view source_url, std::string_view request_type) {
  using Impl = FilterEngine::Impl;
  thread_local std::string lower, lower_src, lower_page;
  thread_local std::vector<std::uint64_t> tokens, page_tokens;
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
  bool blocking = false, page_wide = false;
  for (const Impl* e : engines) {
    blocking |= !e->important.empty || !e->block.empty;
    page_wide |= !e->document_exc.empty;
  }
  if (!blocking) return v;
  tokenize(c.lurl, tokens, &c.path_tokens);
  if (const Hit r = first_of(engines, &Impl::important, c, tokens)) {
    v.matched = v.important = true;
    v.filter = v.blocking_filter = r.e->text_of(*r.rule);
    return v;
  }
  const Hit b = first_of(engines, &Impl::block, c, tokens);
  if (!b) return v;
  v.matched = true;
  v.filter = v.blocking_filter = b.e->text_of(*b.rule);
  if (const Hit x = first_of(engines, &Impl::exception, c, tokens)) {
    v.exception = true;
    v.filter = x.e->text_of(*x.rule);
    return v;
  }
  if (page_wide) {
    Hit x;
    if (c.type == kDocument) {
      x = first_of(engines, &Impl::document_exc, c, tokens);
    } else if (sp) {
      // The requests of one page follow each other: the answer for the last page is kept.
      thread_local std::array<std::uint64_t, N> cached_engines{};
      thread_local std::string cached_page;
      thread_local Hit cached_hit;
      std::array<std::uint64_t, N> serials;
      for (std::size_t i = 0; i < N; ++i) serials[i] = engines[i]->serial;
      if (cached_engines == serials && cached_page == source_url) {
        x = cached_hit;
      } else {
        Ctx pc;
        if (make_ctx(pc, source_url, lower_page)) {
          pc.type = kDocument;
          pc.src_host = pc.host;
          pc.has_src = true;
          tokenize(pc.lurl, page_tokens, &pc.path_tokens);
          x = first_of(engines, &Impl::document_exc, pc, page_tokens);
        }
        cached_engines = serials;
        cached_page.assign(source_url);
        cached_hit = x;
      }
    }
    if (x) {
      v.exception = true;
      v.filter = x.e->text_of(*x.rule);
    }
  }
  return v;
}

}  // namespace

std::optional<NetworkVerdict> FilterEngine::check(std::string_view url, std::string_view source_url,
                                                  std::string_view request_type) const {
  return check_layers<1>({impl_.get()}, url, source_url, request_type);
}

std::optional<NetworkVerdict> FilterEngine::check(std::string_view url, std::string_view source_url,
                                                  std::string_view request_type, const FilterEngine& overlay) const {
  return check_layers<2>({impl_.get(), overlay.impl_.get()}, url, source_url, request_type);
}

}  // namespace corvane::filter
