#include "platform/net_common.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"

namespace corvane::platform::detail {

runtime::ProcessRequest make_request(std::string program, std::vector<std::string> args) {
  runtime::ProcessRequest r;
  r.program = std::move(program);
  r.args = std::move(args);
  return r;
}

boost::asio::awaitable<std::expected<runtime::ProcessOutput, std::string>> run_command(
    runtime::ProcessRunner& runner, runtime::ProcessRequest request,
    std::chrono::milliseconds timeout) {
  request.timeout = timeout;
  const std::string shown = request.display();
  auto result = co_await runner.run(std::move(request));
  if (!result) co_return std::unexpected(result.error().message);
  if (result->timed_out) {
    co_return std::unexpected(shown + " did not finish within " +
                              std::to_string(timeout.count()) + " ms and was stopped");
  }
  co_return std::move(*result);
}

boost::asio::awaitable<std::expected<void, std::string>> apply_route_command(
    runtime::ProcessRunner& runner, runtime::ProcessRequest request,
    std::chrono::milliseconds timeout, std::string_view log_target) {
  const std::string shown = request.display();
  auto out = co_await run_command(runner, std::move(request), timeout);
  if (!out) co_return std::unexpected(out.error());
  if (!out->success()) {
    CLOG_DEBUG(log_target, "Route command refused", {"command", shown}, {"stderr", output_text(out->err)});
  }
  co_return std::expected<void, std::string>{};
}

std::string output_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto bad = [&] {
    out += "\xEF\xBF\xBD";
    ++i;
  };
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > bytes.size()) {
      bad();
      continue;
    }
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) ok = false;
    }
    if (ok && len == 2 && c < 0xC2) ok = false;  // overlong
    if (ok && len == 3) {
      const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) ok = false;
    }
    if (ok && len == 4) {
      const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
      if ((c == 0xF0 && c1 < 0x90) || c > 0xF4 || (c == 0xF4 && c1 >= 0x90)) ok = false;
    }
    if (!ok) {
      bad();
      continue;
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace corvane::platform::detail
