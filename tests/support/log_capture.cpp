/*
 * Routes the process's logging into an in-memory spdlog sink for the life of a LogCapture: the
 * constructor installs the sink with the given filter, each formatted line is stored without its
 * trailing line ending, and the destructor reinstalls the default set-up with the info filter.
 */
#include "support/log_capture.hpp"

#include "log/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <mutex>

namespace corvane::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard g(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;  // guarded by mutex_ (base_sink locks it around sink_it_)
};

LogCapture::LogCapture(std::string_view filter) : sink_(std::make_shared<Sink>()) { log::init_with(filter, sink_); }

LogCapture::~LogCapture() { log::init_with("info"); }

std::vector<std::string> LogCapture::lines() const { return sink_->lines(); }

std::size_t LogCapture::count(std::string_view needle) const {
  std::size_t n = 0;
  // Counts lines, not occurrences: a line containing the text twice counts once.
  for (const auto& l : lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace corvane::testing
