// Filter engine image: the time to check and load a saved engine (what a start does with the
// cache beside unchanged lists), as the median of several loads, with the image's size.
//
//   bench_engine_image [--loads N] list.txt...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "filter/engine.hpp"

int main(int argc, char** argv) {
  int loads = 9;
  std::vector<std::string> lists;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--loads" && i + 1 < argc) loads = std::max(1, std::stoi(argv[++i]));
    else lists.push_back(a);
  }
  if (lists.empty()) {
    std::fprintf(stderr, "usage: bench_engine_image [--loads N] list.txt...\n");
    return 2;
  }
  corvane::filter::FilterSet set;
  for (const auto& l : lists) {
    std::ifstream in(l, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    set.add_list(s.str());
  }
  const std::string image = corvane::filter::FilterEngine(set).save("bench");
  std::vector<double> ms;
  for (int i = 0; i < loads; ++i) {
    const auto t = std::chrono::steady_clock::now();
    auto engine = corvane::filter::FilterEngine::load(image, "bench");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    if (!engine) {
      std::fprintf(stderr, "the image was refused: %s\n", engine.error().describe().c_str());
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("{\"image_bytes\": %zu, \"loads\": %d, \"load_ms_median\": %.1f, \"load_ms_min\": %.1f}\n", image.size(),
              loads, ms[ms.size() / 2], ms.front());
  return 0;
}
