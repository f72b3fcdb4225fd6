// The macOS form of the ad blocker's machine-wide changes: the web proxies of one network
// service through `networksetup`, the UDP 443 drop rule through a pf anchor. Every tool's exit
// status is checked; the reset is macos::reset_adblock_settings (its pf half alone:
// macos::remove_quic_anchor).
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "log/log.hpp"
#include "platform/adblock_system.hpp"
#include "platform/file_system.hpp"
#include "platform/macos/adblock_macos.hpp"
#include "errors/os_error.hpp"

namespace corvane::platform::macos {
namespace {

constexpr const char* kTarget = "adblock::system";

class MacAdblockSystem final : public AdblockSystem {
 public:
  MacAdblockSystem(std::shared_ptr<runtime::ProcessRunner> runner, AdblockSystemOptions options)
      : runner_(std::move(runner)), options_(std::move(options)) {
    files_.anchor = options_.pf_anchor_file;
    files_.conf = options_.pf_conf;
  }

  Result<void> enable_proxy(const std::string& host, int port) override {
    std::lock_guard lk(m_);
    auto listing = run(list_network_services_request());
    if (!listing)
      return std::unexpected(listing.error().wrap("Failed to list network services"));
    auto service = parse_network_services(*listing);
    if (!service) return std::unexpected(service.error());
    const runtime::ProcessRequest steps[] = {
        set_web_proxy_request(*service, false, host, port),
        set_web_proxy_request(*service, true, host, port),
        set_web_proxy_state_request(*service, false, true),
        set_web_proxy_state_request(*service, true, true),
    };
    const char* errors[] = {"Failed to set HTTP proxy on macOS", "Failed to set HTTPS proxy on macOS",
                            "Failed to enable HTTP proxy on macOS", "Failed to enable HTTPS proxy on macOS"};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      if (auto r = run(steps[i]); !r) {
        // Nothing is left half switched: both proxies of that service go off again.
        (void)run(set_web_proxy_state_request(*service, false, false));
        (void)run(set_web_proxy_state_request(*service, true, false));
        return std::unexpected(r.error().wrap(errors[i]));
      }
    }
    service_ = *service;
    host_ = host;
    port_ = port;
    CLOG_INFO(kTarget, "System proxy enabled", {"addr", host + ":" + std::to_string(port)}, {"service", *service});
    return {};
  }

  Result<void> disable_proxy() override {
    std::lock_guard lk(m_);
    if (!service_) return {};
    // Only the proxies that still point at us; a change the user made since stays.
    for (bool secure : {false, true}) {
      auto shown = run(get_web_proxy_request(*service_, secure));
      if (!shown)
        return std::unexpected(shown.error().wrap("Failed to read the proxy of " + *service_));
      const auto state = parse_web_proxy(*shown);
      if (!state.enabled || state.server != host_ || state.port != port_) continue;
      if (auto off = run(set_web_proxy_state_request(*service_, secure, false)); !off)
        return std::unexpected(
            off.error().wrap(secure ? "Failed to disable HTTPS proxy on macOS" : "Failed to disable HTTP proxy on macOS"));
    }
    service_.reset();
    CLOG_INFO(kTarget, "System proxy disabled");
    return {};
  }

  Result<void> enable_quic_block() override {
    // pf.conf is read first: one that cannot be read is never replaced by our two lines alone.
    std::string conf;
    bool conf_existed = true;
    if (auto read = read_file(files_.conf); read) {
      conf = std::move(*read);
    } else if (read.error().os_errno() == ENOENT) {
      conf_existed = false;
    } else {
      return std::unexpected(read.error().wrap("Failed to read pf.conf"));
    }
    if (auto w = write_file_atomic(files_.anchor, pf_anchor_text()); !w)
      return std::unexpected(w.error().wrap("Failed to write PF anchor"));
    const auto updated = pf_conf_with_anchor(conf);
    const bool conf_changed = updated != conf;
    if (conf_changed) {
      if (auto w = write_file_atomic(files_.conf, updated); !w)
        return std::unexpected(w.error().wrap("Failed to update pf.conf"));
    }
    if (auto r = run(reload_request()); !r) {
      // The service goes on with the block recorded off, and nothing would remove it later: a
      // pf.conf naming our anchor would take it in at the next reload anyone makes.
      undo_quic_files(conf_existed, conf_changed, conf);
      return std::unexpected(r.error().wrap("Failed to reload PF rules"));
    }
    // pf reports an error when it is on already: its answer tells nothing.
    (void)runner_->run_sync(pf_enable_request());
    CLOG_INFO(kTarget, "QUIC/HTTP3 blocking enabled (UDP:443 drop rule added)");
    return {};
  }

  Result<void> disable_quic_block() override {
    std::error_code ec;
    std::filesystem::remove(files_.anchor, ec);
    if (auto conf = read_file(files_.conf); conf) {
      if (auto w = write_file_atomic(files_.conf, pf_conf_without_anchor(*conf)); !w)
        return std::unexpected(w.error().wrap("Failed to update pf.conf"));
    }
    if (auto r = run(reload_request()); !r)
      return std::unexpected(r.error().wrap("Failed to reload PF rules"));
    CLOG_INFO(kTarget, "QUIC/HTTP3 blocking disabled (UDP:443 drop rule removed)");
    return {};
  }

  AdblockReset reset(const std::string& host, int port) override {
    std::lock_guard lk(m_);
    std::error_code ec;
    const bool anchor_there = std::filesystem::exists(std::filesystem::symlink_status(files_.anchor, ec));
    auto outcome = reset_adblock_settings(*runner_, service_.value_or(""), host, port, files_);
    for (const auto& e : outcome.errors) CLOG_ERROR(kTarget, "Reset step failed", {"error", e});
    if (outcome.proxy_reset) service_.reset();
    return {outcome.proxy_reset, anchor_there && outcome.pf_clean, {}};
  }

  bool remove_stale_quic_block() override {
    std::lock_guard lk(m_);
    std::error_code ec;
    const bool anchor_there = std::filesystem::exists(std::filesystem::symlink_status(files_.anchor, ec));
    auto outcome = remove_quic_anchor(*runner_, files_);
    for (const auto& e : outcome.errors) CLOG_ERROR(kTarget, "Reset step failed", {"error", e});
    return anchor_there && outcome.pf_clean;
  }

 private:
  // Takes back what enable_quic_block wrote: no anchor file, and pf.conf as it was read (none
  // when there was none), without our lines when it held them already, since a pf.conf naming
  // a missing anchor file fails every reload, the one at boot too. Failures are logged; the
  // caller's error stands.
  void undo_quic_files(bool conf_existed, bool conf_changed, const std::string& conf) {
    std::error_code ec;
    std::filesystem::remove(files_.anchor, ec);
    if (ec) CLOG_ERROR(kTarget, "Cannot remove the PF anchor again", {"error", ec.message()});
    if (!conf_existed) {
      std::filesystem::remove(files_.conf, ec);
      if (ec) CLOG_ERROR(kTarget, "Cannot restore pf.conf", {"error", ec.message()});
      return;
    }
    const std::string restored = conf_changed ? conf : pf_conf_without_anchor(conf);
    if (restored == conf && !conf_changed) return;
    if (auto w = write_file_atomic(files_.conf, restored); !w)
      CLOG_ERROR(kTarget, "Cannot restore pf.conf", {"error", w.error()});
  }

  runtime::ProcessRequest reload_request() const {
    auto r = pf_reload_request();
    r.args.back() = files_.conf.string();
    return r;
  }

  // The tool's standard output, or why it failed (its standard error for a non-zero exit).
  Result<std::string> run(runtime::ProcessRequest request) {
    request.timeout = options_.command_timeout;
    auto out = runner_->run_sync(request);
    if (!out) return std::unexpected(std::move(out.error()));
    if (!out->success())
      return std::unexpected(
          Error(Error::Code::io, out->err.empty() ? "exit status " + std::to_string(out->exit_code) : out->err));
    return std::move(out->out);
  }

  std::shared_ptr<runtime::ProcessRunner> runner_;
  AdblockSystemOptions options_;
  PfFiles files_;
  std::mutex m_;
  std::optional<std::string> service_;  // the service enable switched
  std::string host_;
  int port_ = 0;
};

}  // namespace

std::shared_ptr<AdblockSystem> make_adblock_system(std::shared_ptr<runtime::ProcessRunner> runner,
                                                   AdblockSystemOptions options) {
  return std::make_shared<MacAdblockSystem>(std::move(runner), std::move(options));
}

}  // namespace corvane::platform::macos
