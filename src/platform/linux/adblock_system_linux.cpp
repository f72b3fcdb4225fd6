// The Linux form of the ad blocker's machine-wide changes: the desktop user's GNOME proxy
// settings (written in one step through dconf on the user's session bus, read with `gsettings`
// and read back in a new process after every write: see gnome_proxy.hpp), and the nftables
// table that drops UDP to port 443.
#include "platform/linux/adblock_system_linux.hpp"

#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "errors/os_error.hpp"
#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "platform/linux/gnome_proxy.hpp"
#include "platform/restore_plan.hpp"
#include "platform/net_common.hpp"
#include "platform/linux/quic_block.hpp"

namespace corvane::platform {
namespace {

constexpr const char* kTarget = "adblock::system";
constexpr const char* kQuicScriptFile = "quic-block.nft";

// The settings written back when nothing of the user's was saved: no proxy.
GnomeProxyState no_proxy() {
  GnomeProxyState s;
  s.mode = "none";
  return s;
}

// One line per key, each as `gsettings get` prints it, so the file reads back with the same
// parser. A value with a line feed cannot be kept this way.
std::optional<std::string> restore_file_text(const GnomeProxyState& s) {
  for (const auto* v : {&s.mode, &s.autoconfig_url, &s.http_host, &s.https_host})
    if (v->find('\n') != std::string::npos) return std::nullopt;
  return gvariant_string(s.mode) + "\n" + gvariant_string(s.autoconfig_url) + "\n" + gvariant_string(s.http_host) +
         "\n" + std::to_string(s.http_port) + "\n" + gvariant_string(s.https_host) + "\n" +
         std::to_string(s.https_port) + "\n";
}

std::optional<GnomeProxyState> parse_restore_file(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return read_gnome_proxy_state(lines);
}

class LinuxAdblockSystem final : public AdblockSystem {
 public:
  LinuxAdblockSystem(std::shared_ptr<runtime::ProcessRunner> runner, AdblockSystemOptions options,
                     std::shared_ptr<DconfWriter> dconf)
      : runner_(std::move(runner)), options_(std::move(options)), dconf_(std::move(dconf)) {
    if (options_.desktop_user) {
      user_ = *options_.desktop_user;
    } else {
      // Our own user, with the bus and home of our own environment.
      user_.uid = ::getuid();
      user_.gid = ::getgid();
      for (const char* key : {"HOME", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "PATH"})
        if (const char* v = std::getenv(key)) user_.environment.push_back(std::string(key) + "=" + v);
      user_.environment.push_back("LANG=C");
    }
  }

  Result<void> enable_proxy(const std::string& host, int port) override {
    std::lock_guard lk(m_);
    auto current = read_gnome_proxy(store());
    if (!current)
      return std::unexpected(current.error().wrap("Cannot read the desktop's proxy settings"));
    if (!gnome_proxy_points_at(*current, host, port)) {
      // The user's own settings: kept before anything is written, on disk too, so that even
      // a process killed in the middle leaves them to the next start.
      previous_ = *current;
      save_previous(*current);
    } else if (!previous_) {
      // Left pointing at us by an earlier run: never taken for the user's own.
      previous_ = load_previous();
    }
    if (auto pointed = point_gnome_proxy_at(store(), host, port, *current); !pointed)
      return std::unexpected(pointed.error().wrap("Cannot change the desktop's proxy settings"));
    host_ = host;
    port_ = port;
    CLOG_INFO(kTarget, "System proxy enabled", {"addr", host + ":" + std::to_string(port)});
    return {};
  }

  Result<void> disable_proxy() override {
    std::lock_guard lk(m_);
    if (!host_) return {};
    if (!previous_) previous_ = load_previous();
    auto restored = restore_gnome_proxy_if_ours(store(), previous_.value_or(no_proxy()), *host_, port_);
    if (!restored)
      return std::unexpected(restored.error().wrap("Cannot restore the desktop's proxy settings"));
    if (!*restored) CLOG_INFO(kTarget, "The proxy settings were changed meanwhile; left as they are");
    forget_previous();
    host_.reset();
    CLOG_INFO(kTarget, "System proxy disabled");
    return {};
  }

  Result<void> enable_quic_block() override {
    const auto script = options_.state_dir / kQuicScriptFile;
    AtomicWriteOptions wo;
    wo.mode = 0600;
    if (auto w = write_file_atomic(script, nft_quic_block_script(), wo); !w) {
      const int err = w.error().os_errno();
      return std::unexpected(
          Error(Error::Code::io, "Failed to write the nft script: " + errors::os_error_description(err)).with_errno(err));
    }
    auto r = run(nft_quic_block_request(script.string()));
    if (!r) return std::unexpected(r.error().wrap("nft failed"));
    CLOG_INFO(kTarget, "QUIC/HTTP3 blocking enabled (UDP:443 drop rule added)");
    return {};
  }

  Result<void> disable_quic_block() override {
    auto r = run(nft_quic_unblock_request());
    if (!r) return std::unexpected(r.error().wrap("nft failed"));
    CLOG_INFO(kTarget, "QUIC/HTTP3 blocking disabled (UDP:443 drop rule removed)");
    return {};
  }

  AdblockReset reset(const std::string& host, int port) override {
    std::lock_guard lk(m_);
    AdblockReset done;
    // The drop rule and the settings are apart: the table goes while the settings are put back
    // (a reset after a crash is waited for by the user's browsers).
    auto quic = std::async(std::launch::async, [this] { return remove_stale_quic_block(); });
    if (!previous_) previous_ = load_previous();
    auto restored = restore_gnome_proxy_if_ours(store(), previous_.value_or(no_proxy()), host, port);
    if (!restored) {
      CLOG_ERROR(kTarget, "Cannot put the proxy settings back", {"error", restored.error()});
    } else if (*restored) {
      done.proxy_restored = true;
      forget_previous();
      host_.reset();
    }
    done.quic_removed = quic.get();
    return done;
  }

  bool remove_stale_quic_block() override {
    // Only a table of ours is ever removed; a missing one is no failure here.
    runtime::ProcessRequest list = nft_quic_unblock_request();
    list.args[0] = "list";
    if (!run(list)) return false;
    if (auto r = run(nft_quic_unblock_request()); !r) {
      CLOG_ERROR(kTarget, "Cannot remove the QUIC block", {"error", r.error()});
      return false;
    }
    return true;
  }

 private:
  GnomeProxyStore store() { return GnomeProxyStore{*runner_, user_, dconf_.get()}; }

  // Runs one tool; its exit status decides. The error carries its standard error.
  Result<std::string> run(runtime::ProcessRequest request) {
    request.timeout = options_.command_timeout;
    auto out = runner_->run_sync(request);
    if (!out) {
      return std::unexpected(out.error().wrap(request.program));
    }
    if (out->timed_out) return std::unexpected(Error(Error::Code::io, request.program + " did not finish in time"));
    if (!out->success()) {
      std::string why = detail::output_text(out->err);
      if (why.empty()) why = "exit status " + std::to_string(out->exit_code);
      return std::unexpected(Error(Error::Code::io, std::move(why)));
    }
    return std::move(out->out);
  }

  void save_previous(const GnomeProxyState& s) {
    auto text = restore_file_text(s);
    if (!text) return;
    AtomicWriteOptions wo;
    wo.mode = 0600;
    if (auto w = write_file_atomic(options_.state_dir / kProxyRestoreFile, *text, wo); !w)
      CLOG_WARN(kTarget, "Cannot keep the previous proxy settings", {"error", errors::os_error_description(w.error().os_errno())});
  }

  std::optional<GnomeProxyState> load_previous() {
    auto text = read_data_file(options_.state_dir / kProxyRestoreFile, DataFileKind::Record, true);
    if (!text) return std::nullopt;
    return parse_restore_file(*text);
  }

  void forget_previous() {
    previous_.reset();
    std::error_code ec;
    std::filesystem::remove(options_.state_dir / kProxyRestoreFile, ec);
  }

  std::shared_ptr<runtime::ProcessRunner> runner_;
  AdblockSystemOptions options_;
  std::shared_ptr<DconfWriter> dconf_;
  runtime::RunAs user_;
  std::mutex m_;
  std::optional<GnomeProxyState> previous_;
  std::optional<std::string> host_;  // where enable_proxy pointed the settings
  int port_ = 0;
};

}  // namespace

namespace linux_adblock {
std::shared_ptr<AdblockSystem> make_adblock_system(std::shared_ptr<runtime::ProcessRunner> runner,
                                                   AdblockSystemOptions options, std::shared_ptr<DconfWriter> dconf) {
  return std::make_shared<LinuxAdblockSystem>(std::move(runner), std::move(options), std::move(dconf));
}
}  // namespace linux_adblock

std::shared_ptr<AdblockSystem> make_adblock_system(std::shared_ptr<runtime::ProcessRunner> runner,
                                                   AdblockSystemOptions options) {
  return linux_adblock::make_adblock_system(std::move(runner), std::move(options), session_bus_dconf());
}

namespace detail {
AdblockReset restore_natively(std::shared_ptr<runtime::ProcessRunner> runner, const RestorePlan& plan) {
  AdblockSystemOptions options;
  options.state_dir = plan.state_dir;
  options.desktop_user = plan.desktop_user;
  return make_adblock_system(std::move(runner), std::move(options))->reset(plan.proxy_host, plan.proxy_port);
}
}  // namespace detail

}  // namespace corvane::platform
