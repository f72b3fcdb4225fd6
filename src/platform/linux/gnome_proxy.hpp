#pragma once
// The Linux form of the system web proxy: the desktop's `org.gnome.system.proxy` settings of
// the desktop user. They are read with `gsettings` as that user and written in one step, as
// one change set to dconf on the user's session bus (a settings backend other than dconf, named
// by GSETTINGS_BACKEND, gets one `gsettings set` run per key). A write is only believed after
// every key reads back as written, in a new process: `gsettings set` exits 0 even when the store
// cannot commit, and a store may drop what it took.
#include "errors/error.hpp"
#include "runtime/process.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::platform {

struct GnomeProxyState {
  std::string mode;            // "none", "manual" or "auto"
  std::string autoconfig_url;  // used in "auto" mode
  std::string http_host;
  int http_port = 0;
  std::string https_host;
  int https_port = 0;

  bool operator==(const GnomeProxyState&) const = default;
};

// Whether the settings send web traffic to host:port (manual mode, both proxies there).
bool gnome_proxy_points_at(const GnomeProxyState& state, std::string_view host, int port);

// The state that sends both web proxies to host:port.
GnomeProxyState gnome_proxy_pointing_at(std::string host, int port);

// One `gsettings get` per key, in the order read_gnome_proxy_state expects their outputs.
std::vector<runtime::ProcessRequest> gnome_proxy_get_requests(const runtime::RunAs& user);
// The outputs of those requests, in order; none when one does not parse.
std::optional<GnomeProxyState> read_gnome_proxy_state(const std::vector<std::string>& outputs);

// `gsettings list-recursively org.gnome.system.proxy`: every key in one run (a run costs tens of
// milliseconds; a restore after a crash should be quick).
runtime::ProcessRequest gnome_proxy_list_request(const runtime::RunAs& user);
// Its output ("schema key value" lines); none when a key is missing or does not parse.
std::optional<GnomeProxyState> parse_gnome_proxy_listing(std::string_view output);

// The `gsettings set` runs that make `state`: the url, hosts and ports first, the mode last,
// so no moment has manual mode with a half-written address.
std::vector<runtime::ProcessRequest> gnome_proxy_set_requests(const GnomeProxyState& state,
                                                              const runtime::RunAs& user);

// One dconf key and the value to give it: a string, or an `i` (32-bit) integer.
struct DconfValue {
  std::string path;  // "/system/proxy/http/host"
  std::variant<std::string, int> value;

  bool operator==(const DconfValue&) const = default;
};

// The dconf values that turn `from` into `to`: only the keys that differ.
std::vector<DconfValue> gnome_proxy_dconf_changes(const GnomeProxyState& from, const GnomeProxyState& to);

// dconf's writer: every value of one change goes to the store at once, or none does.
class DconfWriter {
 public:
  virtual ~DconfWriter() = default;
  // Blocks until the store has committed the change (or refused it).
  virtual Result<void> change(const runtime::RunAs& user, const std::vector<DconfValue>& values) = 0;
};

// The writer service (ca.desrt.dconf) on the session bus that `user`'s environment names
// (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus), reached over a connection of its own
// that is made as that user (a root process acts with the user's uid on the calling thread
// only, while it connects) and closed after the change.
std::shared_ptr<DconfWriter> session_bus_dconf();

// Where the desktop user's settings are read and written.
struct GnomeProxyStore {
  runtime::ProcessRunner& runner;  // `gsettings` runs: every read, and the writes of other backends
  runtime::RunAs user;
  DconfWriter* dconf = nullptr;    // none: every backend is written with `gsettings set`
};

// Whether `user`'s settings are written through dconf: no GSETTINGS_BACKEND, or "dconf".
bool gnome_proxy_uses_dconf(const runtime::RunAs& user);

// The operations on the desktop user's settings. They block (child processes, a bus call):
// async code calls them through runtime::run_blocking. Errors name the run, key or bus call
// that failed (Code::io); callers add their own context.

// The current settings, as the user sees them (one listing run).
Result<GnomeProxyState> read_gnome_proxy(const GnomeProxyStore& store);
// Writes the keys of `state` that differ from the current settings, and then reads every key
// back in a new process: success only when all of them read as written. Through dconf all keys
// change at once. Through `gsettings set` runs, towards manual mode the mode is written last
// (never manual with a half-written address); away from it, first (browsers leave the proxy at
// once).
Result<void> write_gnome_proxy(const GnomeProxyStore& store, const GnomeProxyState& state);
// Points both web proxies at host:port and returns the settings found before (the state to
// restore later; the caller keeps a previous one when these already point at host:port). On a
// failure what was found is written back (best effort) and the error returned. `known`: the
// settings the caller has just read (they are not read again).
Result<GnomeProxyState> point_gnome_proxy_at(const GnomeProxyStore& store, const std::string& host, int port,
                                             std::optional<GnomeProxyState> known = std::nullopt);
// Puts `previous` back, but only while the settings still point at host:port: a change the user
// made since is kept (a `previous` that itself points there becomes mode "none"). True:
// restored; false: left alone (not ours). Used by every reset: the service's off, the crash
// guard and the guardian process.
Result<bool> restore_gnome_proxy_if_ours(const GnomeProxyStore& store, const GnomeProxyState& previous,
                                         std::string_view host, int port);

// A text as a GVariant string literal (what `gsettings set` parses).
std::string gvariant_string(std::string_view text);
// `gsettings get` output of a string key ('text'), or of an integer key (possibly typed,
// "uint32 8080"); none when it is not one.
std::optional<std::string> parse_gvariant_string(std::string_view output);
std::optional<int> parse_gvariant_int(std::string_view output);

}  // namespace corvane::platform
