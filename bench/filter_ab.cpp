// Two builds of the filter engine side by side in one process: the code of this tree and the
// code of an earlier commit, compiled under another namespace (bench/filter_ab.sh builds it).
// Both engines get the same lists; their timed passes over the corpus alternate, so a busy
// machine slows both alike, and each request's fastest pass per engine gives the figures.
// Verdicts are compared first, whole (flags and the rules that decided): a change that only
// makes checks faster must not change a single answer.
//
//   filter_ab corpus.tsv passes list.txt [list.txt...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "filter_corpus.hpp"

// From filter_ab_engine.cpp, compiled once per side.
extern "C" void* old_make(const std::vector<std::string>* texts);
extern "C" int old_check(void* engine, const std::string* url, const std::string* source, const std::string* type,
                         std::string* answer);
extern "C" void* new_make(const std::vector<std::string>* texts);
extern "C" int new_check(void* engine, const std::string* url, const std::string* source, const std::string* type,
                         std::string* answer);

namespace {

struct Summary {
  double median, p90, p99, mean;
};

Summary summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  const auto at = [&](double p) { return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))]; };
  return {at(0.5), at(0.9), at(0.99), sum / static_cast<double>(v.size())};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: filter_ab corpus.tsv passes list.txt...\n");
    return 2;
  }
  std::vector<std::string> texts;
  for (int i = 3; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    texts.push_back(s.str());
  }
  const std::vector<corvane::bench::Request> reqs = corvane::bench::read_corpus(argv[1]);
  const int passes = std::max(1, std::atoi(argv[2]));
  using Clock = std::chrono::steady_clock;
  void* before = old_make(&texts);
  void* after = new_make(&texts);
  std::size_t differ = 0;
  std::string old_answer, new_answer;
  for (const auto& r : reqs) {
    old_check(before, &r.url, &r.source, &r.type, &old_answer);
    new_check(after, &r.url, &r.source, &r.type, &new_answer);
    if (old_answer == new_answer) continue;
    if (++differ <= 10)
      std::printf("differs: %s %s (page %s)\n  before: %s\n  after:  %s\n", r.type.c_str(), r.url.c_str(),
                  r.source.c_str(), old_answer.c_str(), new_answer.c_str());
  }
  std::printf("requests %zu, verdicts that differ: %zu\n", reqs.size(), differ);
  std::vector<double> best_before(reqs.size(), 1e18), best_after(reqs.size(), 1e18);
  for (int pass = 0; pass < passes; ++pass) {
    for (int side = 0; side < 2; ++side) {
      // Which engine goes first alternates from pass to pass.
      const bool old_side = (side == 0) == (pass % 2 == 0);
      void* engine = old_side ? before : after;
      const auto check = old_side ? old_check : new_check;
      auto& best = old_side ? best_before : best_after;
      for (std::size_t i = 0; i < reqs.size(); ++i) {
        const auto a = Clock::now();
        const int v = check(engine, &reqs[i].url, &reqs[i].source, &reqs[i].type, nullptr);
        const auto b = Clock::now();
        asm volatile("" : : "r"(v) : "memory");
        best[i] = std::min(best[i], std::chrono::duration<double, std::nano>(b - a).count());
      }
    }
  }
  auto print = [](const char* label, const Summary& s) {
    std::printf("%-22s median %7.0f  p90 %7.0f  p99 %7.0f  mean %7.0f ns\n", label, s.median, s.p90, s.p99, s.mean);
  };
  std::printf("each request's best of %d passes:\n", passes);
  print("before", summarize(best_before));
  print("after", summarize(best_after));
  std::map<std::string, std::pair<std::vector<double>, std::vector<double>>> by_type;
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    by_type[reqs[i].type].first.push_back(best_before[i]);
    by_type[reqs[i].type].second.push_back(best_after[i]);
  }
  for (const auto& [type, v] : by_type) {
    const Summary a = summarize(v.first), b = summarize(v.second);
    std::printf("  %-20s median %7.0f -> %7.0f  p90 %7.0f -> %7.0f ns\n", type.c_str(), a.median, b.median, a.p90, b.p90);
  }
  return differ == 0 ? 0 : 1;
}
