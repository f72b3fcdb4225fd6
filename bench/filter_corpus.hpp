#pragma once
// The request corpus of the filter benchmarks (bench/filter_compare.py writes it): one request
// per line, url TAB source-url TAB type.
#include <fstream>
#include <string>
#include <vector>

namespace corvane::bench {

struct Request {
  std::string url, source, type;
};

inline std::vector<Request> read_corpus(const std::string& path) {
  std::vector<Request> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto t1 = line.find('\t');
    const auto t2 = line.find('\t', t1 + 1);
    if (t1 == std::string::npos || t2 == std::string::npos) continue;
    out.push_back({line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)});
  }
  return out;
}

}  // namespace corvane::bench
