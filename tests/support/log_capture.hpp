#pragma once
// Captures the process's log lines for the life of the object (the logger is process-wide:
// one capture at a time). Safe to read while other threads log. The filter goes back to
// "info" on standard output afterwards.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "info");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Lines that contain `text`.
  std::size_t count(std::string_view text) const;

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace corvane::testing
