/*
 * Reads and writes a desktop user's six GNOME proxy keys, either by running gsettings as that user
 * or through a DconfWriter that changes them in one step. A read is one `gsettings
 * list-recursively` run, parsed into a GnomeProxyState. A write sends only the keys that differ
 * from a known current state, then reads everything back and fails unless the result equals the
 * target exactly. point_gnome_proxy_at and restore_gnome_proxy_if_ours build on this. The first
 * returns the state it replaced; the second writes a saved state back, but only while the settings
 * still point at the given host and port.
 */
#include "platform/linux/gnome_proxy.hpp"

#include <charconv>
#include <future>

#include "text/utf8.hpp"
#include "text/trim.hpp"

namespace corvane::platform {
namespace {

// A schema and key pair as gsettings names them. A key's index in kKeys is also the output index
// read_gnome_proxy_state expects and the value index in gnome_proxy_set_requests.
struct Key {
  const char* schema;
  const char* key;
};

// The order of reads and of the state's fields.
constexpr Key kKeys[] = {
    {"org.gnome.system.proxy", "mode"},
    {"org.gnome.system.proxy", "autoconfig-url"},
    {"org.gnome.system.proxy.http", "host"},
    {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"},
    {"org.gnome.system.proxy.https", "port"},
};

// gsettings ends its output with a line feed, which must go before quotes or numbers are checked.
std::string_view trim(std::string_view s) { return text::trim(s, " \t\r\n"); }

// Builds one gsettings run as `user`, with a fixed 10-second timeout on every run.
runtime::ProcessRequest gsettings(std::vector<std::string> args, const runtime::RunAs& user) {
  runtime::ProcessRequest r;
  r.program = "gsettings";
  r.args = std::move(args);
  r.run_as = user;
  r.timeout = std::chrono::seconds(10);
  return r;
}

}  // namespace

// Mode, both hosts and both ports must all match. autoconfig_url is not compared, so a state with
// a leftover URL still counts as pointing at host:port.
bool gnome_proxy_points_at(const GnomeProxyState& s, std::string_view host, int port) {
  return s.mode == "manual" && s.http_host == host && s.http_port == port && s.https_host == host &&
         s.https_port == port;
}

// autoconfig_url stays empty here; point_gnome_proxy_at copies the user's URL in afterwards.
GnomeProxyState gnome_proxy_pointing_at(std::string host, int port) {
  GnomeProxyState s;
  s.mode = "manual";
  s.http_host = host;
  s.http_port = port;
  s.https_host = std::move(host);
  s.https_port = port;
  return s;
}

// Six `gsettings get` requests in kKeys order, the order read_gnome_proxy_state expects their
// outputs in.
std::vector<runtime::ProcessRequest> gnome_proxy_get_requests(const runtime::RunAs& user) {
  std::vector<runtime::ProcessRequest> out;
  for (const auto& k : kKeys) out.push_back(gsettings({"get", k.schema, k.key}, user));
  return out;
}

std::optional<GnomeProxyState> read_gnome_proxy_state(const std::vector<std::string>& outputs) {
  // Anything but exactly six outputs is refused. One unparsable value also gives nullopt, so a
  // partial state is never returned.
  if (outputs.size() != std::size(kKeys)) return std::nullopt;
  GnomeProxyState s;
  auto mode = parse_gvariant_string(outputs[0]);
  auto url = parse_gvariant_string(outputs[1]);
  auto http_host = parse_gvariant_string(outputs[2]);
  auto http_port = parse_gvariant_int(outputs[3]);
  auto https_host = parse_gvariant_string(outputs[4]);
  auto https_port = parse_gvariant_int(outputs[5]);
  if (!mode || !url || !http_host || !http_port || !https_host || !https_port) return std::nullopt;
  return GnomeProxyState{*mode, *url, *http_host, *http_port, *https_host, *https_port};
}

std::vector<runtime::ProcessRequest> gnome_proxy_set_requests(const GnomeProxyState& s,
                                                              const runtime::RunAs& user) {
  // values[i] lines up with kKeys[i]. Ports are turned into text here and passed bare, while
  // strings get GVariant quoting: host example.org goes as 'example.org', port 8080 as 8080.
  const std::string values[] = {
      s.mode, s.autoconfig_url, s.http_host, std::to_string(s.http_port), s.https_host,
      std::to_string(s.https_port),
  };
  std::vector<runtime::ProcessRequest> out;
  // Starts at index 1 so that mode is left for the end and its switch follows every address key.
  for (std::size_t i = 1; i < std::size(kKeys); ++i) {
    // The http and https schemas both have a key named port, so the key name alone marks a value
    // as numeric.
    bool is_port = std::string_view(kKeys[i].key) == "port";
    out.push_back(gsettings(
        {"set", kKeys[i].schema, kKeys[i].key, is_port ? values[i] : gvariant_string(values[i])}, user));
  }
  out.push_back(gsettings({"set", kKeys[0].schema, kKeys[0].key, gvariant_string(values[0])}, user));
  return out;
}

// Wraps the text in single quotes and puts a backslash before each quote and backslash: it's
// becomes 'it\'s'.
std::string gvariant_string(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// Accepts a single- or double-quoted string and keeps the character after each backslash, so
// 'a\'b' gives a'b and an escape such as \n gives the bare letter n.
std::optional<std::string> parse_gvariant_string(std::string_view output) {
  auto t = trim(output);
  // An empty output or a lone quote is not a string.
  if (t.size() < 2) return std::nullopt;
  char q = t.front();
  if ((q != '\'' && q != '"') || t.back() != q) return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < t.size(); ++i) {
    char c = t[i];
    // The i + 2 bound stops an escape from swallowing the closing quote; a backslash right before
    // that quote is kept as it is.
    if (c == '\\' && i + 2 < t.size()) c = t[++i];
    out += c;
  }
  return out;
}

// Takes a bare integer or one with a GVariant type prefix: "uint32 8080" gives 8080. Only the
// first matching prefix is removed.
std::optional<int> parse_gvariant_int(std::string_view output) {
  auto t = trim(output);
  for (std::string_view prefix : {"uint32 ", "int32 ", "uint16 ", "int16 "}) {
    if (t.starts_with(prefix)) {
      t = trim(t.substr(prefix.size()));
      break;
    }
  }
  int v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The rest of the text must be exactly one int. Trailing text, an empty value or an out-of-range
  // number such as "uint32 4294967295" gives nullopt.
  if (ec != std::errc{} || p != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

namespace {

// A run that could not start keeps the runner's error, recoded as io. A finished run reports a
// timeout first, then a signal, else its exit code, and adds its trimmed standard error:
// "<command> failed (exit 1): No such schema".
Error failed_run(const runtime::ProcessRequest& r, const runtime::ProcessResult& result) {
  if (!result) return result.error().wrap("cannot run " + r.display(), Error::Code::io);
  std::string why = result->timed_out ? "timed out"
                    : result->term_signal ? "killed by signal " + std::to_string(result->term_signal)
                                          : "exit " + std::to_string(result->exit_code);
  std::string err(trim(text::lossy_utf8(result->err)));
  return Error(Error::Code::io, r.display() + " failed (" + why + ")" + (err.empty() ? "" : ": " + err));
}

// Runs requests [from, to) at the same time and returns their results in order.
std::vector<runtime::ProcessResult> run_all(runtime::ProcessRunner& runner,
                                            const std::vector<runtime::ProcessRequest>& requests, std::size_t from,
                                            std::size_t to) {
  // Each request gets its own thread. The lambda holds a reference to `runner` and a pointer into
  // `requests`, and every future is waited on before this function returns.
  std::vector<std::future<runtime::ProcessResult>> runs;
  for (std::size_t i = from; i < to; ++i) {
    const runtime::ProcessRequest* r = &requests[i];
    runs.push_back(std::async(std::launch::async, [&runner, r] { return runner.run_sync(*r); }));
  }
  std::vector<runtime::ProcessResult> results;
  // get() is called in request order, so results[k] belongs to requests[from + k].
  for (auto& f : runs) results.push_back(f.get());
  return results;
}

}  // namespace

runtime::ProcessRequest gnome_proxy_list_request(const runtime::RunAs& user) {
  return gsettings({"list-recursively", "org.gnome.system.proxy"}, user);
}

// Each line reads "schema key value". The value is everything after the second space, so a value
// containing spaces stays whole. Lines with fewer than two spaces, and keys not in kKeys, are
// skipped.
std::optional<GnomeProxyState> parse_gnome_proxy_listing(std::string_view output) {
  std::vector<std::string> values(std::size(kKeys));
  std::vector<bool> seen(std::size(kKeys), false);
  while (!output.empty()) {
    auto nl = output.find('\n');
    auto line = output.substr(0, nl);
    // A last line without a line feed is still read.
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) continue;
    auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) continue;
    auto schema = line.substr(0, sp1), key = line.substr(sp1 + 1, sp2 - sp1 - 1);
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
      if (schema == kKeys[i].schema && key == kKeys[i].key) {
        values[i] = std::string(line.substr(sp2 + 1));
        seen[i] = true;
      }
    }
  }
  // One key missing from the listing makes the whole result nullopt, so no field is ever filled
  // with a default.
  for (bool b : seen)
    if (!b) return std::nullopt;
  return read_gnome_proxy_state(values);
}

// A run that cannot start or exits non-zero yields the failed_run message. A listing that lacks
// any of the six keys is a protocol error.
Result<GnomeProxyState> read_gnome_proxy(const GnomeProxyStore& store) {
  // One listing run gives every key: a tool start costs tens of milliseconds on a busy machine.
  auto r = gnome_proxy_list_request(store.user);
  auto result = store.runner.run_sync(r);
  if (!result || !result->success()) return std::unexpected(failed_run(r, result));
  auto state = parse_gnome_proxy_listing(result->out);
  if (!state) return std::unexpected(Error(Error::Code::protocol, "gsettings printed no complete proxy settings"));
  return *state;
}

// Gives dconf paths and new values for only the fields that differ, so equal states give an empty
// list. Ports are passed as int, the other fields as strings.
std::vector<DconfValue> gnome_proxy_dconf_changes(const GnomeProxyState& from, const GnomeProxyState& to) {
  std::vector<DconfValue> out;
  auto text = [&](const char* path, const std::string& a, const std::string& b) {
    if (a != b) out.push_back({path, b});
  };
  auto number = [&](const char* path, int a, int b) {
    if (a != b) out.push_back({path, b});
  };
  text("/system/proxy/mode", from.mode, to.mode);
  text("/system/proxy/autoconfig-url", from.autoconfig_url, to.autoconfig_url);
  text("/system/proxy/http/host", from.http_host, to.http_host);
  number("/system/proxy/http/port", from.http_port, to.http_port);
  text("/system/proxy/https/host", from.https_host, to.https_host);
  number("/system/proxy/https/port", from.https_port, to.https_port);
  return out;
}

// The first GSETTINGS_BACKEND entry in the user's environment decides. When there is none, dconf
// is assumed.
bool gnome_proxy_uses_dconf(const runtime::RunAs& user) {
  for (const auto& e : user.environment)
    if (e.starts_with("GSETTINGS_BACKEND=")) return e == "GSETTINGS_BACKEND=dconf";
  return true;
}

namespace {

// The address keys of `to` that differ from `from`, and the mode when it differs.
struct Changes {
  // Set requests for the changed address keys (autoconfig URL, hosts, ports), in kKeys order.
  std::vector<runtime::ProcessRequest> keys;
  // The mode request, kept apart so that set_each_key can choose when to send it.
  std::optional<runtime::ProcessRequest> mode;
};

// Reads schema and key back out of each request's args, which follow "set". Only the host and port
// keys share names across the http and https schemas, so the schema tells them apart.
Changes changes(const GnomeProxyState& from, const GnomeProxyState& to, const runtime::RunAs& user) {
  Changes out;
  for (auto& r : gnome_proxy_set_requests(to, user)) {
    const auto& schema = r.args.at(1);
    const auto& key = r.args.at(2);
    const bool same =
        key == "mode" ? from.mode == to.mode
        : key == "autoconfig-url" ? from.autoconfig_url == to.autoconfig_url
        : schema == "org.gnome.system.proxy.http" ? (key == "host" ? from.http_host == to.http_host
                                                                   : from.http_port == to.http_port)
                                                  : (key == "host" ? from.https_host == to.https_host
                                                                   : from.https_port == to.https_port);
    if (same) continue;
    if (key == "mode") out.mode = std::move(r);
    else out.keys.push_back(std::move(r));
  }
  return out;
}

// One `gsettings set` run per key, for a store other than dconf.
Result<void> set_each_key(const GnomeProxyStore& store, const GnomeProxyState& from, const GnomeProxyState& to) {
  // Only changed keys are present, so a target equal to the current state runs nothing.
  auto c = changes(from, to, store.user);
  auto set_mode = [&]() -> Result<void> {
    if (!c.mode) return {};
    auto r = store.runner.run_sync(*c.mode);
    if (!r || !r->success()) return std::unexpected(failed_run(*c.mode, r));
    return {};
  };
  // Away from manual mode the switch goes first (browsers leave our proxy at once); towards it,
  // only after every address key took.
  if (to.mode != "manual")
    if (auto m = set_mode(); !m) return m;
  // Each set waits for the settings store to commit. dconf's one writer takes the address keys
  // at once; every other backend (the keyfile) has each process rewrite the whole store from
  // what it read at its start, so runs side by side would lose each other's keys.
  if (gnome_proxy_uses_dconf(store.user)) {
    // Every changed key runs at once, and all of them are waited for. The first failure in kKeys
    // order is reported; keys that did take stay set.
    auto results = run_all(store.runner, c.keys, 0, c.keys.size());
    for (std::size_t i = 0; i < c.keys.size(); ++i)
      if (!results[i] || !results[i]->success()) return std::unexpected(failed_run(c.keys[i], results[i]));
  } else {
    // One run at a time, stopping at the first failure; keys set before it stay set.
    for (const auto& key : c.keys) {
      auto r = store.runner.run_sync(key);
      if (!r || !r->success()) return std::unexpected(failed_run(key, r));
    }
  }
  // Reached only when every address key took, so switching to manual never points browsers at a
  // half-written address.
  if (to.mode == "manual")
    if (auto m = set_mode(); !m) return m;
  return {};
}

// Both paths end in a new read, and success means the store now reads exactly `to`. A store that
// accepted the write but still holds other values fails here.
Result<void> write_changes(const GnomeProxyStore& store, const GnomeProxyState& from, const GnomeProxyState& to) {
  if (store.dconf && gnome_proxy_uses_dconf(store.user)) {
    // One change set: no moment has a half-written address, whatever the order.
    if (auto values = gnome_proxy_dconf_changes(from, to); !values.empty())
      if (auto w = store.dconf->change(store.user, values); !w) return w;
  } else if (auto w = set_each_key(store, from, to); !w) {
    return w;
  }
  auto now = read_gnome_proxy(store);
  if (!now) return std::unexpected(now.error().wrap("the settings cannot be read back", Error::Code::io));
  // The whole state is compared, autoconfig_url included.
  if (*now != to)
    return std::unexpected(Error(Error::Code::io, "the settings did not take (mode reads '" + now->mode + "', http " +
                                                      now->http_host + ":" + std::to_string(now->http_port) + ")"));
  return {};
}

}  // namespace

// Reads the current state first so that only the differing keys are written; a read error is
// returned as it is.
Result<void> write_gnome_proxy(const GnomeProxyStore& store, const GnomeProxyState& state) {
  auto now = read_gnome_proxy(store);
  if (!now) return std::unexpected(now.error());
  return write_changes(store, *now, state);
}

// `known` saves the first read when the caller has just read the state. The returned value is the
// state before the change, for the caller to keep for the restore.
Result<GnomeProxyState> point_gnome_proxy_at(const GnomeProxyStore& store, const std::string& host, int port,
                                             std::optional<GnomeProxyState> known) {
  auto before = known ? Result<GnomeProxyState>(std::move(*known)) : read_gnome_proxy(store);
  if (!before) return std::unexpected(before.error());
  // Only the proxy keys change: an "auto" URL the user had stays entered for the restore.
  GnomeProxyState ours = gnome_proxy_pointing_at(host, port);
  ours.autoconfig_url = before->autoconfig_url;
  // On failure, writing `before` back undoes any keys that did take. The outcome of that write is
  // dropped, and the first error is returned.
  if (auto written = write_changes(store, *before, ours); !written) {
    (void)write_gnome_proxy(store, *before);
    return std::unexpected(written.error());
  }
  return *before;
}

// Returns false and writes nothing when the settings no longer point at host:port; returns true
// after writing `previous` back.
Result<bool> restore_gnome_proxy_if_ours(const GnomeProxyStore& store, const GnomeProxyState& previous,
                                         std::string_view host, int port) {
  auto now = read_gnome_proxy(store);
  if (!now) return std::unexpected(now.error());
  if (!gnome_proxy_points_at(*now, host, port)) return false;
  // A "previous" that points at us is no state to go back to: the proxy is switched off.
  GnomeProxyState target = previous;
  if (gnome_proxy_points_at(target, host, port)) target.mode = "none";
  if (auto written = write_changes(store, *now, target); !written) return std::unexpected(written.error());
  return true;
}

}  // namespace corvane::platform
