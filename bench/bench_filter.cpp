// Filter engine benchmark: build time of the engine from list files, time per network check
// over a request corpus (median, p99), and the resident memory of the loaded engine. Prints one
// JSON object; bench/filter_compare.py runs it next to a peer engine on the same input.
//
//   bench_filter --requests corpus.tsv [--repeat N] [--passes N] [--times out.tsv] list.txt...
// The corpus has one request per line: url TAB source-url TAB type. --passes sets the number of
// timed passes (3; the "best of" figures take each request's fastest). --times writes each
// request's timed checks (ns), type and URLs, one line per request in corpus order, to study
// which requests make the tail.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "filter/engine.hpp"
#include "filter_corpus.hpp"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

double rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string requests_path;
  std::vector<std::string> lists;
  std::string times_path;
  int repeat = 1;  // extra warm-up passes, for profiling the checks
  int passes = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--requests" && i + 1 < argc) requests_path = argv[++i];
    else if (a == "--repeat" && i + 1 < argc) repeat = std::stoi(argv[++i]);
    else if (a == "--times" && i + 1 < argc) times_path = argv[++i];
    else if (a == "--passes" && i + 1 < argc) passes = std::max(1, std::stoi(argv[++i]));
    else lists.push_back(a);
  }
  if (requests_path.empty() || lists.empty()) {
    std::fprintf(stderr, "usage: bench_filter --requests corpus.tsv list.txt...\n");
    return 2;
  }
  const std::vector<corvane::bench::Request> reqs = corvane::bench::read_corpus(requests_path);
  const double rss_before = rss_mb();
  std::vector<std::string> texts;
  for (const auto& l : lists) texts.push_back(read_file(l));

  const auto t0 = std::chrono::steady_clock::now();
  auto* engine = [&] {
    corvane::filter::FilterSet set;
    for (const auto& t : texts) set.add_list(t);
    return new corvane::filter::FilterEngine(set);
  }();
  const auto t1 = std::chrono::steady_clock::now();
  texts.clear();
  texts.shrink_to_fit();
  malloc_trim(0);
  const double rss_after = rss_mb();

  // Warm-up pass, then the measured pass with every request timed on its own.
  std::size_t blocked = 0;
  for (int pass = 0; pass < repeat; ++pass) {
    blocked = 0;
    for (const auto& r : reqs) {
      auto v = engine->check(r.url, r.source, r.type);
      blocked += v && v->blocked();
    }
  }
  std::vector<double> ns;
  ns.reserve(reqs.size());
  for (const auto& r : reqs) {
    const auto a = std::chrono::steady_clock::now();
    auto v = engine->check(r.url, r.source, r.type);
    const auto b = std::chrono::steady_clock::now();
    asm volatile("" : : "r"(&v) : "memory");
    ns.push_back(std::chrono::duration<double, std::nano>(b - a).count());
  }
  // More timed passes: each request's fastest of the three is its cost without the
  // interruptions of a shared machine (a preempted or cache-cold check lands in the single-pass
  // tail at random; it is rarely the same request twice).
  std::vector<double> best = ns;
  std::vector<std::vector<double>> timed{ns};
  for (int pass = 1; pass < passes; ++pass) {
    timed.emplace_back(reqs.size());
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      const auto a = std::chrono::steady_clock::now();
      auto v = engine->check(reqs[i].url, reqs[i].source, reqs[i].type);
      const auto b = std::chrono::steady_clock::now();
      asm volatile("" : : "r"(&v) : "memory");
      timed.back()[i] = std::chrono::duration<double, std::nano>(b - a).count();
      best[i] = std::min(best[i], timed.back()[i]);
    }
  }
  if (!times_path.empty()) {
    std::ofstream out(times_path);
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      for (const auto& t : timed) out << t[i] << '\t';
      out << reqs[i].type << '\t' << reqs[i].url << '\t' << reqs[i].source << '\n';
    }
  }
  std::sort(best.begin(), best.end());
  const auto best_pct = [&](double p) { return best[std::min(best.size() - 1, static_cast<std::size_t>(p * best.size()))]; };
  std::vector<double> sorted = ns;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double x : ns) sum += x;
  const auto pct = [&](double p) { return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))]; };
  // The machine's own tail, in the same run: a fixed computation as long as a median check,
  // timed the same way once per request. Whatever its p99 is above its median is what the
  // shared machine (preemption, interrupts, caches emptied by other processes) adds to any code
  // that runs this long; the single-pass p99 of the checks cannot be read without it.
  const auto spin = [](std::uint64_t n) {
    std::uint64_t x = 1;
    for (std::uint64_t i = 0; i < n; ++i) x = x * 6364136223846793005ull + i;
    asm volatile("" : : "r"(x) : "memory");
  };
  std::uint64_t per_check = 1000;
  {
    double fastest = 1e18;
    for (int k = 0; k < 200; ++k) {
      const auto a = std::chrono::steady_clock::now();
      spin(per_check);
      const auto b = std::chrono::steady_clock::now();
      fastest = std::min(fastest, std::chrono::duration<double, std::nano>(b - a).count());
    }
    per_check = static_cast<std::uint64_t>(static_cast<double>(per_check) * pct(0.5) / std::max(1.0, fastest));
  }
  std::vector<double> fixed(reqs.size());
  for (auto& f : fixed) {
    const auto a = std::chrono::steady_clock::now();
    spin(per_check);
    const auto b = std::chrono::steady_clock::now();
    f = std::chrono::duration<double, std::nano>(b - a).count();
  }
  std::sort(fixed.begin(), fixed.end());
  const auto st = engine->stats();
  std::printf(
      "{\"engine\":\"corvane\",\"requests\":%zu,\"blocked\":%zu,\"build_ms\":%.1f,\"median_ns\":%.0f,\"p99_ns\":%.0f,"
      "\"mean_ns\":%.0f,\"max_ns\":%.0f,\"best3_median_ns\":%.0f,\"best3_p99_ns\":%.0f,\"rss_mb\":%.1f,"
      "\"rss_delta_mb\":%.1f,\"network_rules\":%zu,\"cosmetic_rules\":%zu,\"dropped_rules\":%zu,"
      "\"fixed_median_ns\":%.0f,\"fixed_p99_ns\":%.0f}\n",
      reqs.size(), blocked, std::chrono::duration<double, std::milli>(t1 - t0).count(), pct(0.5), pct(0.99),
      sum / static_cast<double>(ns.size()), sorted.back(), best_pct(0.5), best_pct(0.99), rss_after,
      rss_after - rss_before, st.network_rules, st.cosmetic_rules, st.dropped_rules, fixed[fixed.size() / 2],
      fixed[std::min(fixed.size() - 1, fixed.size() * 99 / 100)]);
  delete engine;
  return 0;
}
