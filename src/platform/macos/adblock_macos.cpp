/*
 * Builds the networksetup and pfctl requests, parses their output and edits pf.conf as text, then
 * combines these into the reset. reset_adblock_settings reads each candidate service's web and
 * secure web proxy and switches off only those that are on and point at the given host and port.
 * It then runs remove_quic_anchor, which deletes the anchor file, strips the anchor's lines from
 * pf.conf and reloads pf. Both functions collect every failure into the outcome instead of
 * stopping at the first.
 */
#include "platform/macos/adblock_macos.hpp"

#include "platform/file_system.hpp"
#include "platform/net_common.hpp"
#include "text/trim.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

namespace corvane::platform::macos {
using detail::split_lines;

namespace {

using text::trim;

bool is_asterisk_note(std::string_view line) {
  return line.starts_with("An asterisk (*)");
}

runtime::ProcessRequest networksetup(std::vector<std::string> args) {
  runtime::ProcessRequest r;
  r.program = "networksetup";
  r.args = std::move(args);
  return r;
}

std::string anchor_line() { return "anchor \"" + std::string(kQuicAnchorName) + "\""; }

std::string load_line() {
  return "load anchor \"" + std::string(kQuicAnchorName) + "\" from \"" +
         std::string(kQuicAnchorFile) + "\"";
}

}  // namespace

Result<std::string> parse_network_services(std::string_view listing) {
  std::string_view fallback;
  for (auto raw : split_lines(listing)) {
    auto line = trim(raw);
    // A leading '*' marks a disabled service in the listing, so such lines are never chosen.
    if (line.empty() || line.front() == '*' || is_asterisk_note(line)) continue;
    // This is a substring match, so names such as "Thunderbolt Ethernet" count too. Such a line
    // wins even after a fallback was kept: with "Bluetooth PAN" then "Wi-Fi", Wi-Fi is returned.
    if (line.find("Wi-Fi") != std::string_view::npos ||
        line.find("Ethernet") != std::string_view::npos ||
        line.find("USB") != std::string_view::npos)
      return std::string(line);
    if (fallback.empty()) fallback = line;
  }
  // An empty listing, or one holding only notes and disabled services, gives not_found.
  if (fallback.empty())
    return std::unexpected(Error(Error::Code::not_found, "No active network service found on macOS"));
  return std::string(fallback);
}

WebProxyState parse_web_proxy(std::string_view output) {
  WebProxyState state;
  for (auto raw : split_lines(output)) {
    auto line = trim(raw);
    // Lines without a colon are ignored. The value is everything after the first colon, so
    // "Server: a:b" yields "a:b".
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = trim(line.substr(0, colon));
    auto value = trim(line.substr(colon + 1));
    if (key == "Enabled") {
      // Any value other than "Yes" or "1" reads as off.
      state.enabled = value == "Yes" || value == "1";
    } else if (key == "Server") {
      state.server = std::string(value);
    } else if (key == "Port") {
      int port = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      // The whole value must parse and lie in 0..65535, else the port is 0: "8080" gives 8080,
      // while "8080x" or "70000" give 0.
      state.port = (ec == std::errc{} && p == value.data() + value.size() && port >= 0 && port <= 65535)
                       ? port
                       : 0;
    }
  }
  return state;
}

runtime::ProcessRequest list_network_services_request() {
  return networksetup({"-listallnetworkservices"});
}

runtime::ProcessRequest get_web_proxy_request(const std::string& service, bool secure) {
  return networksetup({secure ? "-getsecurewebproxy" : "-getwebproxy", service});
}

runtime::ProcessRequest set_web_proxy_request(const std::string& service, bool secure,
                                              const std::string& host, int port) {
  return networksetup({secure ? "-setsecurewebproxy" : "-setwebproxy", service, host, std::to_string(port)});
}

runtime::ProcessRequest set_web_proxy_state_request(const std::string& service, bool secure, bool on) {
  return networksetup(
      {secure ? "-setsecurewebproxystate" : "-setwebproxystate", service, on ? "on" : "off"});
}

std::string pf_anchor_text() { return "block out proto udp from any to any port 443\n"; }

std::string pf_conf_with_anchor(std::string_view conf) {
  std::string out(conf);
  // Only the anchor line is looked for, so a text holding it comes back unchanged even without the
  // load line.
  if (out.find(anchor_line()) != std::string::npos) return out;
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += anchor_line() + "\n" + load_line() + "\n";
  return out;
}

std::string pf_conf_without_anchor(std::string_view conf) {
  std::string out;
  for (auto line : split_lines(conf)) {
    // Drops every line containing the anchor name, the anchor and load lines included; each kept
    // line is written with a single line feed.
    if (line.find(kQuicAnchorName) != std::string_view::npos) continue;
    out.append(line);
    out += '\n';
  }
  return out;
}

runtime::ProcessRequest pf_reload_request() {
  runtime::ProcessRequest r;
  r.program = "pfctl";
  // The file path is the last argument so callers can point the reload at another pf.conf by
  // replacing args.back().
  r.args = {"-f", std::string(kPfConf)};
  return r;
}

runtime::ProcessRequest pf_enable_request() {
  runtime::ProcessRequest r;
  r.program = "pfctl";
  r.args = {"-e"};
  return r;
}

namespace {
// The message names the program and its arguments, then the exit code and standard error when it
// ran, or why running it failed.
Error failed(const runtime::ProcessRequest& r, const runtime::ProcessResult& result) {
  return Error(Error::Code::io, r.display() + ": " +
                                    (result ? "exit " + std::to_string(result->exit_code) + " " + result->err
                                            : result.error().describe()));
}
}  // namespace

MacResetOutcome reset_adblock_settings(runtime::ProcessRunner& runner, const std::string& service,
                                       std::string_view host, int port, const PfFiles& files) {
  MacResetOutcome outcome;
  std::vector<std::string> services;
  // Deduplicates the candidates while keeping their order, and drops an empty service: with
  // service "Wi-Fi" the list is Wi-Fi, Ethernet.
  for (const std::string& s : {service, std::string("Wi-Fi"), std::string("Ethernet")})
    if (!s.empty() && std::find(services.begin(), services.end(), s) == services.end()) services.push_back(s);
  for (const auto& s : services) {
    for (bool secure : {false, true}) {
      auto get = get_web_proxy_request(s, secure);
      auto shown = runner.run_sync(get);
      // A failed read is listed and that proxy is left alone; the loop goes on with the next one.
      if (!shown || !shown->success()) {
        outcome.errors.push_back(failed(get, shown));
        continue;
      }
      auto state = parse_web_proxy(shown->out);
      if (!state.enabled || state.server != host || state.port != port) continue;
      auto off = set_web_proxy_state_request(s, secure, false);
      auto done = runner.run_sync(off);
      if (!done || !done->success()) outcome.errors.push_back(failed(off, done));
      else outcome.proxy_reset = true;
    }
  }

  // The pf half runs even when proxy steps failed; its errors are appended after the proxy ones.
  auto pf = remove_quic_anchor(runner, files);
  outcome.pf_clean = pf.pf_clean;
  outcome.errors.insert(outcome.errors.end(), pf.errors.begin(), pf.errors.end());
  return outcome;
}

MacResetOutcome remove_quic_anchor(runtime::ProcessRunner& runner, const PfFiles& files) {
  MacResetOutcome outcome;
  std::error_code ec;
  // symlink_status makes a dangling symlink at the anchor path count as present, so it is removed
  // too.
  const bool anchor_there = std::filesystem::exists(std::filesystem::symlink_status(files.anchor, ec));
  auto conf = read_file(files.conf, /*no_follow=*/false);
  const bool lines_there = conf && conf->find(kQuicAnchorName) != std::string::npos;
  // A missing pf.conf is not an error. Any other read failure is listed, and lines_there stays
  // false, so the file is never rewritten from a failed read.
  if (!conf && conf.error().os_errno() != ENOENT)
    outcome.errors.push_back(conf.error().wrap("cannot read " + files.conf.string()));
  if (!anchor_there && !lines_there) {
    // With nothing to remove, the outcome is clean only when reading pf.conf did not fail.
    outcome.pf_clean = outcome.errors.empty();
    return outcome;
  }
  // remove returns false without an error when the file is already gone, and only a real error is
  // listed.
  if (anchor_there && !std::filesystem::remove(files.anchor, ec) && ec)
    outcome.errors.push_back(Error::from_error_code(ec, "cannot remove " + files.anchor.string()));
  if (lines_there) {
    if (auto w = write_file_atomic(files.conf, pf_conf_without_anchor(*conf)); !w)
      outcome.errors.push_back(w.error().wrap("cannot write " + files.conf.string()));
  }
  auto reload = pf_reload_request();
  // The reload names the pf.conf actually edited rather than the default path.
  reload.args.back() = files.conf.string();
  auto reloaded = runner.run_sync(reload);
  if (!reloaded || !reloaded->success()) outcome.errors.push_back(failed(reload, reloaded));
  // pf_clean requires every step, the pf.conf read included, to have succeeded.
  outcome.pf_clean = outcome.errors.empty();
  return outcome;
}

}  // namespace corvane::platform::macos
