#pragma once
// A private folder (mode 0700, made fresh with mkdtemp) that is removed with everything in it
// when the test ends, and two small file helpers for fixtures.
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::testing {

class TempDir {
 public:
  // `prefix` names the folder under the system's temporary folder ("corvane-test-XXXXXX").
  explicit TempDir(std::string_view prefix = "corvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes `text` to `p`, creating the parent folders.
void write_file(const std::filesystem::path& p, std::string_view text);
// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);

}  // namespace corvane::testing
