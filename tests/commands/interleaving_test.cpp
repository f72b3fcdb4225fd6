// connect overlapping disconnect, logout or another connect, with a tunnel that comes up
// without root (a socket pair as its device, routes to a recording runner) and a gate that holds a
// bring-up or a tear-down at a chosen step. Whatever the order, the tunnel manager, AppState
// and the page's last connection event end in agreement; no connection is recorded for a
// torn-down tunnel, no heartbeat beats for it, and its backend session is terminated.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "commands/command_fixture.hpp"
#include "commands/connection.hpp"
#include "support/recording_process_runner.hpp"
#include "support/eventually.hpp"
#include "support/descriptor_tun.hpp"
#include "tunnel/tunnel_manager.hpp"

using namespace corvane;
using namespace std::chrono_literals;
using corvane::testing::CommandFixture;
using standin::Fault;
using tunnel::TunnelStep;
namespace asio = boost::asio;

namespace {

constexpr const char* kLogin = R"({"email":"demo@corvane.test","password":"demo-password"})";

class Interleaving : public CommandFixture {
 public:
  // One thread: the device list and the step gate are used from the executor's thread only.
  Interleaving() : CommandFixture({}, 1) {}

  void extend(commands::Managed& m) override {
    runner = std::make_shared<runtime::RecordingProcessRunner>();
    runner->set_responder([](const runtime::ProcessRequest& r) -> runtime::ProcessResult {
      runtime::ProcessOutput o;
      o.exit_code = 0;
      if (r.args.size() > 2 && r.args[2] == "show") o.out = "default via 10.98.0.1 dev veth0\n";
      return o;
    });
    platform::NetworkOptions net;
    net.resolv_conf = dir / "resolv.conf";
    net.resolv_conf_backup = dir / "resolv.conf.backup";
    net.resolved_socket = dir / "no-resolved";
    tunnel::TunnelManagerOptions o;
    o.network = platform::make_network_configurator(runner, net);
    o.loop_stop_timeout = 500ms;
    o.device = [this](const asio::any_io_executor&, asio::ip::address_v4, std::uint16_t)
        -> Result<tunnel::LoopDevice> {
      devices.push_back(std::make_shared<corvane::testing::DescriptorTun>());
      if (stuck_devices) devices.back()->hold_reads();
      return devices.back()->device();
    };
    o.step_gate = [this](TunnelStep s) -> asio::awaitable<void> {
      if (hold_at != s) co_return;
      hold_at.reset();
      held = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                  asio::steady_timer::time_point::max());
      reached.set_value();
      co_await held->async_wait(asio::as_tuple(asio::use_awaitable));
    };
    m.set_tunnel(std::make_shared<runtime::AsyncRwLock<tunnel::TunnelManager>>(std::move(o)));
    m.coordination->heartbeat_interval = 50ms;
  }

  // Holds the next bring-up or tear-down at `step`; wait_held() returns once it is there.
  void hold(TunnelStep step) {
    reached = {};
    reached_future = reached.get_future();
    asio::post(rt.executor(), [this, step] { hold_at = step; });
  }
  void wait_held() { ASSERT_EQ(reached_future.wait_for(10s), std::future_status::ready); }
  void release() {
    asio::post(rt.executor(), [this] { held->cancel(); });
  }
  // Waits until `payload` has been announced `n` times.
  bool saw(const std::string& payload, std::size_t n = 1) {
    return handle->wait_for("connection-state-changed", payload, n, 5s);
  }
  // Waits until a command queues behind the held bring-up or tear-down, which keeps the
  // connection's lifecycle and the tunnel.
  void wait_queued() {
    ASSERT_TRUE(corvane::testing::eventually(
        [&] { return managed.coordination->lifecycle.waiting() + managed.tunnel->waiting() > 0; }))
        << "no command queued behind the held step";
  }
  // Waits until the connect has asked the backend for its configuration (answered late).
  void wait_asked_for_config() {
    ASSERT_TRUE(backend.server().wait_for_requests_to("/functions/v1/generate-client-config", 1, 5s));
  }

  struct Final {
    bool tunnel_up;
    std::string state;
    std::optional<json::Uuid> session;
    std::string last_event;
    int heartbeats;
  };
  // The end state once nothing holds the tunnel or AppState any more and the heartbeats agree
  // with the tunnel: a heartbeat of a connection that is gone ends at its next period. One that
  // never ends shows in `heartbeats`.
  Final settle() {
    Final f;
    corvane::testing::eventually([&] {
      auto now = snapshot();
      if (!now) return false;
      f = *now;
      return f.heartbeats == (f.tunnel_up ? 1 : 0);
    });
    return f;
  }
  // None while a command still holds the tunnel or AppState.
  std::optional<Final> snapshot() {
    std::promise<std::optional<Final>> p;
    auto f = p.get_future();
    asio::post(rt.executor(), [&] {
      auto t = managed.tunnel->try_read();
      auto s = managed.app_state->try_read();
      if (!t || !s) return p.set_value(std::nullopt);
      Final out;
      out.tunnel_up = (*t)->connected();
      out.state = json::to_json((*s)->connection_state);
      if ((*s)->connection) out.session = (*s)->connection->session_id;
      auto events = handle->payloads("connection-state-changed");
      out.last_event = events.empty() ? "" : events.back();
      out.heartbeats = managed.coordination->heartbeats_running.load();
      p.set_value(out);
    });
    return f.get();
  }
  // The sessions the stand-in opened, with their status.
  std::map<std::string, std::string> session_status() {
    std::map<std::string, std::string> out;
    for (const auto& [id, row] : backend.sessions()) out[id] = std::string(row.at("status").as_string());
    return out;
  }

  // Sessions the stand-in still counts as open.
  int open_sessions() {
    int n = 0;
    for (const auto& [id, status] : session_status()) n += status == "active";
    return n;
  }
  std::string read_file(const std::filesystem::path& p) {
    std::stringstream ss;
    ss << std::ifstream(p).rdbuf();
    return ss.str();
  }

  std::vector<std::shared_ptr<corvane::testing::DescriptorTun>> devices;
  // Devices made from now on hold their reads: the loop cannot let go of them.
  bool stuck_devices = false;
  std::shared_ptr<runtime::RecordingProcessRunner> runner;
  std::optional<TunnelStep> hold_at;
  std::shared_ptr<asio::steady_timer> held;
  std::promise<void> reached;
  std::future<void> reached_future;
};

void expect_agreement(const Interleaving::Final& f) {
  EXPECT_EQ(f.state, f.tunnel_up ? R"("connected")" : R"("disconnected")");
  // Without a tunnel the page may be left showing a connect's error: that is disconnected too.
  if (f.tunnel_up || !f.last_event.starts_with(R"({"error")")) { EXPECT_EQ(f.last_event, f.state); }
  EXPECT_EQ(f.session.has_value(), f.tunnel_up);
  EXPECT_EQ(f.heartbeats, f.tunnel_up ? 1 : 0);
}

// disconnect arrives while connect's tunnel is up but not yet recorded.
TEST_F(Interleaving, DisconnectDuringBringUpTakesDownTheRecordedConnection) {
  ASSERT_EQ(text("login", kLogin).front(), '{');
  hold(TunnelStep::routes_set);
  auto up = start("connect");
  wait_held();
  auto down = start("disconnect");
  ASSERT_TRUE(saw(R"("disconnecting")"));
  wait_queued();
  release();
  auto connected = wait(up);
  ASSERT_TRUE(connected) << show(connected);
  EXPECT_EQ(show(wait(down)), "null");
  auto f = settle();
  EXPECT_FALSE(f.tunnel_up);
  expect_agreement(f);
  const std::string session(connected->as_object().at("session_id").as_string());
  EXPECT_EQ(session_status()[session], "terminated");
}

// logout arrives during a bring-up: afterwards no tunnel, no connection, no heartbeat, the
// session ended and the user signed out. (logout itself announces nothing.)
TEST_F(Interleaving, LogoutDuringBringUpLeavesNothingConnected) {
  ASSERT_EQ(text("login", kLogin).front(), '{');
  hold(TunnelStep::routes_set);
  auto up = start("connect");
  wait_held();
  auto out = start("logout");
  wait_queued();
  release();
  auto connected = wait(up);
  EXPECT_EQ(show(wait(out)), "null");
  auto f = settle();
  EXPECT_FALSE(f.tunnel_up);
  EXPECT_EQ(f.state, R"("disconnected")");
  EXPECT_FALSE(f.session);
  EXPECT_EQ(f.heartbeats, 0);
  if (connected) {
    const std::string session(connected->as_object().at("session_id").as_string());
    EXPECT_EQ(session_status()[session], "terminated");
  }
  EXPECT_FALSE(managed.app_state->try_read().value()->user);
}

// logout while a connect is still asking the backend: that connect brings no tunnel up for a
// signed-out user.
TEST_F(Interleaving, ConnectThatOutlivesALogoutBringsNothingUp) {
  ASSERT_EQ(text("login", kLogin).front(), '{');
  backend.server().inject("POST", "/functions/v1/generate-client-config",
                          Fault{Fault::Kind::Slow, 0, {}, 400ms, /*count=*/1});
  auto up = start("connect");
  wait_asked_for_config();
  EXPECT_EQ(text("logout"), "null");
  EXPECT_EQ(show(wait(up)), "ERR:Authentication failed: Not logged in");
  auto f = settle();
  EXPECT_FALSE(f.tunnel_up);
  expect_agreement(f);
  EXPECT_TRUE(devices.empty());
}

// Two connects at once: one tunnel; the loser's error is followed by "connected", so the page
// shows no error over the live connection, and the loser's backend session is ended.
TEST_F(Interleaving, TwoConnectsEndConnectedOnTheWinnersTunnel) {
  ASSERT_EQ(text("login", kLogin).front(), '{');
  backend.server().inject("POST", "/functions/v1/generate-client-config",
                          Fault{Fault::Kind::Slow, 0, {}, 200ms, /*count=*/2});
  auto a = start("connect");
  auto b = start("connect");
  auto ra = wait(a), rb = wait(b);
  ASSERT_NE(ra.has_value(), rb.has_value()) << show(ra) << " / " << show(rb);
  EXPECT_EQ(show(ra ? rb : ra), "ERR:Already connected");
  auto f = settle();
  EXPECT_TRUE(f.tunnel_up);
  expect_agreement(f);
  EXPECT_EQ(f.session->to_string(), std::string((ra ? ra : rb)->as_object().at("session_id").as_string()));
  EXPECT_EQ(devices.size(), 1u);
  // The loser's backend session was ended; the winner's stays open until its disconnect.
  EXPECT_EQ(backend.sessions().size(), 2u);
  EXPECT_EQ(open_sessions(), 1);
  EXPECT_EQ(text("disconnect"), "null");
  EXPECT_EQ(open_sessions(), 0);
}

// connect arrives while disconnect is tearing down: it waits, then brings up a fresh tunnel.
TEST_F(Interleaving, ConnectDuringTearDownComesUpAfterIt) {
  ASSERT_EQ(text("login", kLogin).front(), '{');
  auto first = call("connect");
  ASSERT_TRUE(first) << show(first);
  hold(TunnelStep::routes_restored);
  auto down = start("disconnect");
  wait_held();
  auto up = start("connect");
  wait_queued();
  release();
  EXPECT_EQ(show(wait(down)), "null");
  auto second = wait(up);
  ASSERT_TRUE(second) << show(second);
  auto f = settle();
  EXPECT_TRUE(f.tunnel_up);
  expect_agreement(f);
  const std::string old_session(first->as_object().at("session_id").as_string());
  EXPECT_EQ(session_status()[old_session], "terminated");
  EXPECT_EQ(text("disconnect"), "null");
}

// The page asks for the status every second: a tear-down in progress (which holds the tunnel
// manager for its whole length) must not hold that answer back.
TEST_F(Interleaving, StatusAnswersDuringTearDown) {
  ASSERT_EQ(text("login", kLogin).front(), '{');
  ASSERT_TRUE(call("connect"));
  hold(TunnelStep::routes_restored);
  auto down = start("disconnect");
  wait_held();
  auto status = start("get_connection_status");
  const bool answered = status.wait_for(2s) == std::future_status::ready;
  release();
  EXPECT_TRUE(answered) << "status waited for the tear-down";
  const auto reply = wait(status);
  ASSERT_TRUE(reply) << show(reply);
  // Not recorded as disconnected yet: still the connection, with its figures.
  EXPECT_EQ(reply->as_object().at("state"), "connected");
  EXPECT_TRUE(reply->as_object().at("stats").is_object()) << show(reply);
  EXPECT_EQ(show(wait(down)), "null");
  expect_agreement(settle());
}

// Ending the application while connected (Quit, closing the window) runs the tear-down before
// the process goes: DNS back to what it was, the tunnel's routes removed, the session ended.
TEST_F(Interleaving, ExitStepsTakeTheTunnelDownAndPutDnsBack) {
  const std::string original = "nameserver 10.98.0.53\nsearch lan\n";
  std::ofstream(dir / "resolv.conf") << original;
  auto read_resolv = [&] {
    std::stringstream ss;
    ss << std::ifstream(dir / "resolv.conf").rdbuf();
    return ss.str();
  };
  ASSERT_EQ(text("login", kLogin).front(), '{');
  auto up = call("connect");
  ASSERT_TRUE(up) << show(up);
  ASSERT_NE(read_resolv(), original);
  runner->clear();

  EXPECT_TRUE(commands::run_exit_steps(managed, rt.executor(), 5s));
  auto f = settle();
  EXPECT_FALSE(f.tunnel_up);
  EXPECT_EQ(f.state, R"("disconnected")");
  EXPECT_EQ(f.heartbeats, 0);
  EXPECT_EQ(read_resolv(), original);
  EXPECT_FALSE(std::filesystem::exists(dir / "resolv.conf.backup"));
  int removed = 0;
  for (const auto& line : runner->command_lines())
    if (line.starts_with("ip -4 route del")) ++removed;
  EXPECT_GE(removed, 3) << "both halves of the default route and the server's host route";
  const std::string session(up->as_object().at("session_id").as_string());
  EXPECT_EQ(session_status()[session], "terminated");

  // Signed out or never connected: nothing to undo, and nothing is run.
  runner->clear();
  EXPECT_TRUE(commands::run_exit_steps(managed, rt.executor(), 5s));
  EXPECT_TRUE(runner->command_lines().empty());
}

// A connect still asking the backend when the application ends brings no tunnel up behind it.
TEST_F(Interleaving, ConnectStillAskingTheBackendAtExitBringsNothingUp) {
  ASSERT_EQ(text("login", kLogin).front(), '{');
  backend.server().inject("POST", "/functions/v1/generate-client-config",
                          Fault{Fault::Kind::Slow, 0, {}, 400ms, /*count=*/1});
  auto up = start("connect");
  wait_asked_for_config();
  EXPECT_TRUE(commands::run_exit_steps(managed, rt.executor(), 5s));
  EXPECT_FALSE(wait(up));
  auto f = settle();
  EXPECT_FALSE(f.tunnel_up);
  EXPECT_TRUE(devices.empty());
}

// A tear-down that hangs does not keep the process from ending: the wait has its limit.
TEST_F(Interleaving, ExitStepsWaitNoLongerThanTheirLimit) {
  ASSERT_EQ(text("login", kLogin).front(), '{');
  ASSERT_TRUE(call("connect"));
  hold(TunnelStep::routes_restored);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(commands::run_exit_steps(managed, rt.executor(), 300ms));
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);
  wait_held();
  release();
  auto f = settle();
  EXPECT_FALSE(f.tunnel_up);
  EXPECT_EQ(f.state, R"("disconnected")");
  EXPECT_EQ(f.heartbeats, 0);
}

// A disconnect whose packet loop cannot let go of the device in time: routes and DNS are back,
// so the system is disconnected and everything says so; the error reaches the page once, in
// the reply. The next connect is refused plainly while the old loop holds the device, and
// works once it has let go.
TEST_F(Interleaving, DisconnectWhoseLoopHoldsTheDeviceEndsDisconnected) {
  const std::string original = "nameserver 10.98.0.53\n";
  std::ofstream(dir / "resolv.conf") << original;
  ASSERT_EQ(text("login", kLogin).front(), '{');
  asio::post(rt.executor(), [this] { stuck_devices = true; });
  auto up = call("connect");
  ASSERT_TRUE(up) << show(up);
  asio::post(rt.executor(), [this] { stuck_devices = false; });
  handle->clear();

  const std::string down = text("disconnect");
  EXPECT_NE(down.find("has not released utun99"), std::string::npos) << down;
  auto f = settle();
  EXPECT_FALSE(f.tunnel_up);
  EXPECT_EQ(f.state, R"("disconnected")");
  EXPECT_FALSE(f.session);
  EXPECT_EQ(f.heartbeats, 0);
  EXPECT_EQ(handle->payloads("connection-state-changed"),
            (std::vector<std::string>{R"("disconnecting")", R"("disconnected")"}));
  EXPECT_EQ(read_file(dir / "resolv.conf"), original);
  const std::string session(up->as_object().at("session_id").as_string());
  EXPECT_EQ(session_status()[session], "terminated");
  EXPECT_EQ(text("disconnect"), "ERR:Not connected");

  EXPECT_EQ(text("connect"), "ERR:Tunnel error: Failed to create TUN device: the previous connection has not released utun99");
  asio::post(rt.executor(), [this] { devices[0]->release_reads(); });
  auto again = call("connect");
  ASSERT_TRUE(again) << show(again);
  expect_agreement(settle());
  EXPECT_EQ(text("disconnect"), "null");
  EXPECT_EQ(open_sessions(), 0);
}

// A server key the WireGuard engine refuses (points of small order) would end the packet loop
// at once behind routes and DNS pointing into it: connect refuses before it changes anything,
// and the session the configuration request opened is ended.
TEST_F(Interleaving, AServerKeyTheEngineRefusesChangesNothing) {
  const std::string original = "nameserver 10.98.0.53\n";
  std::ofstream(dir / "resolv.conf") << original;
  ASSERT_EQ(text("login", kLogin).front(), '{');
  for (const char* key : {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",    // zero
                          "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",    // one
                          "4Ot6fDtBuK4WVuP68Z/EatoJjeucMrH9hmIFFl9JuAA="}) { // order 8
    SCOPED_TRACE(key);
    standin::TunnelSettings t;
    t.server_public_key = key;
    backend.set_tunnel(t);
    runner->clear();
    handle->clear();
    const std::string reply = text("connect");
    EXPECT_TRUE(reply.starts_with("ERR:Tunnel error: The server's WireGuard key cannot be used: ")) << reply;
    auto f = settle();
    EXPECT_FALSE(f.tunnel_up);
    EXPECT_EQ(f.state, R"("disconnected")");
    EXPECT_TRUE(f.last_event.starts_with(R"({"error")")) << f.last_event;
    EXPECT_EQ(f.heartbeats, 0);
    EXPECT_TRUE(devices.empty());
    EXPECT_TRUE(runner->command_lines().empty()) << runner->command_lines().front();
    EXPECT_EQ(read_file(dir / "resolv.conf"), original);
    EXPECT_EQ(open_sessions(), 0);
  }
}

// Every session a failed connect opened is ended, whatever failed after the configuration
// request: the backend's reply, the bring-up, or the race with another connect. N failures
// leave none open.
TEST_F(Interleaving, FailedConnectsLeaveNoSessionOpen) {
  ASSERT_EQ(text("login", kLogin).front(), '{');
  standin::TunnelSettings bad_endpoint;
  bad_endpoint.endpoint = "relay.example:51820";
  backend.set_tunnel(bad_endpoint);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(text("connect").starts_with("ERR:Network error: Invalid endpoint: "));
  backend.set_tunnel({});
  // The bring-up fails: the route tool cannot be run.
  runner->set_responder([](const runtime::ProcessRequest& r) -> runtime::ProcessResult {
    return std::unexpected(Error(Error::Code::not_found, r.program + ": not found"));
  });
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(text("connect").starts_with("ERR:Tunnel error: Failed to set VPN routes")) << i;
  EXPECT_EQ(backend.sessions().size(), 5u);
  EXPECT_EQ(open_sessions(), 0);
}

}  // namespace
