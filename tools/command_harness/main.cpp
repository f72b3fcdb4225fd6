// command_harness: the page's commands over the objects start-up creates (backend client from
// the settings, AppState, the real tunnel manager, PKCE state, the keychain), without a window.
//
// Standard input, one JSON object a line:
//   {"id": 1, "command": "login", "args": {"email": "...", "password": "..."}}
//   {"id": 2, "command": "__heartbeats"}        how many heartbeat tasks are alive
// Standard output, one JSON object a line, in the order things happen:
//   {"id": 1, "ok": <reply>}  or  {"id": 1, "err": <error text>}
//   {"event": "connection-state-changed", "payload": "connecting", "ms": <since start>}
// Calls run concurrently, as the page's do. At the end of input the harness waits for the
// calls still running (at most CORVANE_HARNESS_DRAIN_MS, default 30000) and exits.
//
// Settings come from the environment as for the application (CORVANE_BACKEND_URL, ...), the
// keychain folder from CORVANE_KEYCHAIN_DIR; CORVANE_HEARTBEAT_MS shortens the heartbeat.
// Inside a test's namespace the DNS files move with CORVANE_HARNESS_RESOLV_BACKUP and
// CORVANE_HARNESS_RESOLVED_SOCKET (the system's are used otherwise), and the record of the
// routes it added with CORVANE_HARNESS_TUNNEL_RECORD (the one in /var/run is shared by every run).
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/register.hpp"
#include "json/strict.hpp"
#include "json/write.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "state/shared.hpp"
#include "supabase/client.hpp"
#include "tunnel/tunnel_manager.hpp"

using namespace corvane;

namespace {

std::mutex out_mutex;
const auto started = std::chrono::steady_clock::now();

void print_line(const boost::json::object& o) {
  std::lock_guard lock(out_mutex);
  // One write per line: log lines share standard output and must not land inside it.
  std::string line = json::serialize(o);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

long long ms_since_start() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

class PrintingHandle final : public commands::AppHandle {
 public:
  void emit(std::string_view event, boost::json::value payload) override {
    boost::json::object o;
    o["event"] = event;
    o["payload"] = std::move(payload);
    o["ms"] = ms_since_start();
    print_line(o);
  }
};

long env_ms(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (end && *end == '\0' && n > 0) ? n : fallback;
}

}  // namespace

int main() {
  log::init();
  runtime::Runtime rt;
  commands::Managed managed;
  managed.supabase = supabase::SupabaseClient::from_settings();
  managed.app_state = state::new_shared_state();
  tunnel::TunnelManagerOptions tunnel_options;
  if (const char* v = std::getenv("CORVANE_HARNESS_RESOLV_BACKUP"); v && *v)
    tunnel_options.network_options.resolv_conf_backup = v;
  if (const char* v = std::getenv("CORVANE_HARNESS_RESOLVED_SOCKET"); v && *v)
    tunnel_options.network_options.resolved_socket = v;
  if (const char* v = std::getenv("CORVANE_HARNESS_TUNNEL_RECORD"); v && *v)
    tunnel_options.network_options.tunnel_record = v;
  managed.set_tunnel(std::make_shared<runtime::AsyncRwLock<tunnel::TunnelManager>>(std::move(tunnel_options)));
  managed.pkce_state = state::new_shared_pkce_state();
  managed.app_handle = std::make_shared<PrintingHandle>();
  managed.coordination->heartbeat_interval = std::chrono::milliseconds(env_ms("CORVANE_HEARTBEAT_MS", 60000));
  commands::Dispatcher dispatcher(managed, rt.executor());
  commands::register_app_commands(dispatcher);

  std::mutex m;
  std::condition_variable cv;
  int pending = 0;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = json::parse_strict(line);
    boost::json::value id = nullptr;
    if (!parsed || !parsed->object()) {
      boost::json::object o{{"id", nullptr}, {"err", "not a JSON object"}};
      print_line(o);
      continue;
    }
    boost::json::value whole = json::node_to_value(*parsed);
    auto& obj = whole.as_object();
    if (auto* v = obj.if_contains("id")) id = *v;
    std::string command;
    if (auto* v = obj.if_contains("command"); v && v->is_string()) command = std::string(v->get_string());
    if (command == "__heartbeats") {
      boost::json::object o{{"id", id}, {"ok", managed.coordination->heartbeats_running.load()}};
      print_line(o);
      continue;
    }
    json::Node args = json::Node{};
    if (auto* a = obj.if_contains("args")) {
      auto n = json::parse_strict(json::serialize(*a));
      if (n) args = std::move(*n);
    }
    {
      std::lock_guard lock(m);
      ++pending;
    }
    commands::Invocation call{command, std::move(args), [id, &m, &cv, &pending](commands::Reply r) {
                                boost::json::object o;
                                o["id"] = id;
                                if (r)
                                  o["ok"] = std::move(*r);
                                else
                                  o["err"] = std::move(r.error());
                                o["ms"] = ms_since_start();
                                print_line(o);
                                std::lock_guard lock(m);
                                --pending;
                                cv.notify_all();
                              }};
    if (!dispatcher.dispatch(std::move(call))) {
      boost::json::object o{{"id", id}, {"err", "Command " + command + " not found"}};
      print_line(o);
      std::lock_guard lock(m);
      --pending;
    }
  }
  std::unique_lock lock(m);
  cv.wait_for(lock, std::chrono::milliseconds(env_ms("CORVANE_HARNESS_DRAIN_MS", 30000)), [&] { return pending == 0; });
  const int left = pending;
  lock.unlock();
  std::fflush(stdout);
  // The shared objects live until the process ends, as in the application.
  std::_Exit(left == 0 ? 0 : 3);
}
