#pragma once
// How many of the proxy's loop threads this process has now (they are named "proxy-loop").
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvane::mitm::testing {

inline std::size_t loop_threads() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "proxy-loop") ++n;
  }
  return n;
}

}  // namespace corvane::mitm::testing
