// The ad blocker's rules as two engines (the lists', and the whitelist's beside it) against one
// engine of every file, on the filter benchmarks' request corpora with the full lists: every
// verdict (blocked, exception, important, the rule named) and the cosmetic resources of every
// page must be the same. The whitelist is taken from the corpus: every other page's host and
// every fifth request host, so whitelisted pages, whitelisted third parties and pages the
// lists' own exceptions cover all occur. Exit status 1 when anything differs.
//
//   build/bench/whitelist_ab CORPUS.tsv LIST...     (bench/whitelist_ab.sh runs it)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "adblock/engine.hpp"
#include "adblock/whitelist.hpp"
#include "filter/engine.hpp"
#include "filter_corpus.hpp"

using namespace corvane;

namespace {

std::string host_of(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const auto begin = scheme + 3;
  const auto end = url.find_first_of("/:?#", begin);
  std::string host = url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host;
}

// What a difference is printed as: the rules the answer names.
std::string named(const std::optional<filter::NetworkVerdict>& v) {
  return v ? "blocked=" + std::to_string(v->blocked()) + " rule=" + std::string(v->filter) : "none";
}

filter::FilterEngine engine_of(const std::vector<std::string>& texts) {
  filter::FilterSet set;
  for (const auto& t : texts) set.add_list(t);
  return filter::FilterEngine(set);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CORPUS.tsv LIST...\n", argv[0]);
    return 2;
  }
  const auto corpus = bench::read_corpus(argv[1]);
  std::vector<std::string> lists;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    lists.push_back(text.str());
  }
  lists.emplace_back(adblock::BUILTIN_DOH_RULES);

  std::set<std::string> page_set, request_hosts;
  for (const auto& r : corpus) {
    if (!r.source.empty()) page_set.insert(r.source);
    request_hosts.insert(host_of(r.url));
  }
  std::set<std::string> page_hosts;
  for (const auto& p : page_set) page_hosts.insert(host_of(p));
  std::vector<std::string> domains;
  std::size_t i = 0;
  for (const auto& h : page_hosts)
    if (i++ % 2 == 0 && adblock::check_whitelist_domain(h)) domains.push_back(h);
  i = 0;
  for (const auto& h : request_hosts)
    if (i++ % 5 == 0 && adblock::check_whitelist_domain(h) && !page_hosts.count(h)) domains.push_back(h);
  const std::string whitelist = adblock::whitelist_engine_rules(adblock::whitelist_rules(domains));

  std::vector<std::string> all = lists;
  all.push_back(whitelist);
  const filter::FilterEngine single = engine_of(all);
  const filter::FilterEngine lists_engine = engine_of(lists);
  const filter::FilterEngine whitelist_engine = engine_of({whitelist});

  std::size_t checks = 0, differ = 0, blocked = 0, excepted = 0;
  auto differs = [&](const std::string& what, const std::string& one, const std::string& two) {
    if (++differ <= 10) std::printf("DIFFERS %s\n  one engine: %s\n  two:        %s\n", what.c_str(), one.c_str(), two.c_str());
  };
  auto check = [&](const std::string& url, const std::string& source, const std::string& type) {
    const auto want = single.check(url, source, type);
    const auto got = lists_engine.check(url, source, type, whitelist_engine);
    ++checks;
    if (want && want->blocked()) ++blocked;
    if (want && want->exception) ++excepted;
    if (want != got) differs(url + " from " + source + " (" + type + ")", named(want), named(got));
  };
  for (const auto& r : corpus) check(r.url, r.source, r.type);
  for (const auto& p : page_set) {
    check(p, "", "document");
    ++checks;
    const auto want = single.cosmetic(p);
    const auto got = lists_engine.cosmetic(p, nullptr, whitelist_engine);
    if (want != got)
      differs("cosmetics of " + p, std::to_string(want.hide_selectors.size()) + " selectors",
              std::to_string(got.hide_selectors.size()) + " selectors");
  }
  std::printf("%zu requests, %zu pages, %zu whitelisted domains: %zu answers compared (%zu blocked, %zu with an "
              "exception), %zu differ\n",
              corpus.size(), page_set.size(), domains.size(), checks, blocked, excepted, differ);

  // What a check costs with the whitelist beside the lists instead of among them: the corpus
  // checked by each in turn, the best of a few passes each.
  auto pass = [&](auto&& check_one) {
    const auto t = std::chrono::steady_clock::now();
    std::size_t n = 0;
    for (const auto& r : corpus) n += check_one(r).has_value();
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t).count();
    return n == 0 ? 0.0 : ns / static_cast<double>(corpus.size());
  };
  double one = 1e300, two = 1e300;
  for (int round = 0; round < 5; ++round) {
    one = std::min(one, pass([&](const bench::Request& r) { return single.check(r.url, r.source, r.type); }));
    two = std::min(two, pass([&](const bench::Request& r) { return lists_engine.check(r.url, r.source, r.type, whitelist_engine); }));
  }
  std::printf("time per check, best of 5 passes: one engine %.0f ns, the two %.0f ns (%.2fx)\n", one, two, two / one);
  return differ == 0 ? 0 : 1;
}
