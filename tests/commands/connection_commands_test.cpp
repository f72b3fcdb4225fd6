// connect, disconnect, get_connection_status and logout where no tunnel comes up: the event
// sequences of each failure, and the state they leave.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "commands/command_fixture.hpp"
#include "commands/connection.hpp"
#include "platform/network.hpp"
#include "support/recording_process_runner.hpp"
#include "tunnel/tunnel_manager.hpp"

using namespace corvane;
namespace asio = boost::asio;
using corvane::testing::CommandFixture;
using standin::Fault;

namespace {

constexpr const char* kLogin = R"({"email":"demo@corvane.test","password":"demo-password"})";

class ConnectionCommands : public CommandFixture {
 public:
  using CommandFixture::CommandFixture;

 protected:
  void extend(commands::Managed& m) override {
    // No test here reaches a bring-up; should one, its routes go to a recording runner.
    tunnel::TunnelManagerOptions o;
    o.network = platform::make_network_configurator(std::make_shared<runtime::RecordingProcessRunner>());
    m.set_tunnel(std::make_shared<runtime::AsyncRwLock<tunnel::TunnelManager>>(std::move(o)));
  }
  // The backend goes first: a request it holds hanging then ends at once, rather than keeping
  // the runtime (which waits for its blocking jobs before it goes) until the request's time limit.
  void TearDown() override {
    backend.stop();
    CommandFixture::TearDown();
  }
  // The connection events and force-logout, in the order emitted.
  std::vector<std::string> flow() {
    std::vector<std::string> out;
    for (const auto& e : handle->events()) {
      if (e.name == "connection-state-changed") out.push_back(e.payload);
      if (e.name == "force-logout") out.push_back("force-logout");
    }
    return out;
  }
  std::string stored_state() {
    auto s = managed.app_state->try_read();
    return json::to_json((*s)->connection_state);
  }
};

TEST_F(ConnectionCommands, FailedConnectsAnnounceOneErrorAndLeaveTheTrueState) {
  struct Case {
    const char* name;
    std::function<void(ConnectionCommands&)> arrange;
    std::string args;
    std::string reply;  // prefix
    std::vector<std::string> events;
  };
  const std::string connecting = R"("connecting")";
  auto error = [](const std::string& m) { return R"({"error":{"message":")" + m + R"("}})"; };
  const Case cases[] = {
      {"not signed in", [](auto& f) { f.store->fail_get("access_token"); }, "{}",
       "ERR:Authentication failed: Not logged in", {connecting, error("Authentication failed: Not logged in")}},
      {"stored key too short",
       [](auto& f) {
         ASSERT_EQ(f.text("login", kLogin).front(), '{');
         ASSERT_TRUE(f.managed.keychain->store("wg_private_key", "AAAAAAAAAAAAAAAAAAAAAA=="));
       },
       "{}", "ERR:Stored WG key is not 32 bytes", {connecting, error("Stored WG key is not 32 bytes")}},
      {"refresh refused after a 401",
       [](auto& f) {
         ASSERT_EQ(f.text("login", kLogin).front(), '{');
         f.backend.expire_access_token(f.stored_tokens()->access_token);
         ASSERT_TRUE(f.managed.keychain->store("refresh_token", "spent"));
       },
       "{}", "ERR:Session expired", {connecting, "force-logout", error("Session expired")}},
      {"401 again after a good refresh",
       [](auto& f) {
         ASSERT_EQ(f.text("login", kLogin).front(), '{');
         f.backend.server().inject("POST", "/functions/v1/generate-client-config", Fault{Fault::Kind::Status, 401, "{}"});
       },
       "{}", "ERR:Session expired", {connecting, error("Session expired")}},
      {"server not found",
       [](auto& f) { ASSERT_EQ(f.text("login", kLogin).front(), '{'); }, R"({"entryServerId":"0b6d2f3e-5a41-4c1f-8e7d-3f2a1b0c9d99"})",
       "ERR:Network error: Failed to generate config (404 Not Found): ", {connecting, error("Network error: Failed to generate config (404 Not Found): {\\\"error\\\":\\\"Server not found\\\"}")}},
      {"endpoint names a host",
       [](auto& f) {
         ASSERT_EQ(f.text("login", kLogin).front(), '{');
         standin::TunnelSettings t;
         t.endpoint = "relay.example:51820";
         f.backend.set_tunnel(t);
       },
       "{}", "ERR:Network error: Invalid endpoint: ", {connecting, error("Network error: Invalid endpoint: invalid socket address syntax")}},
      {"server id not a UUID: refused before anything runs", [](auto&) {}, R"({"entryServerId":"abc"})", "ERR:invalid args `entryServerId`", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.server().clear_faults();
    store->clear_failures();
    c.arrange(*this);
    handle->clear();
    const std::string reply = text("connect", c.args);
    EXPECT_TRUE(reply.starts_with(c.reply)) << reply;
    EXPECT_EQ(flow(), c.events);
    // Never left "connecting" behind a failure.
    EXPECT_EQ(stored_state(), R"("disconnected")");
    EXPECT_EQ(text("get_connection_status"), R"({"state":"disconnected","info":null,"stats":null})");
    ASSERT_EQ(text("logout"), "null");
    ASSERT_TRUE(managed.keychain->remove("wg_private_key"));
  }
}

// Disconnect with no tunnel: rejected, and the page is told the state is still disconnected
// instead of being left on "disconnecting".
TEST_F(ConnectionCommands, DisconnectWithoutATunnelEndsOnTheTrueState) {
  EXPECT_EQ(text("disconnect"), "ERR:Not connected");
  EXPECT_EQ(flow(), (std::vector<std::string>{R"("disconnecting")", R"("disconnected")"}));
  EXPECT_TRUE(backend.server().requests_to("/rest/v1/user_sessions").empty());
}

TEST_F(ConnectionCommands, LogoutClearsTheAccountAndKeepsServersAndTheWireGuardKey) {
  EXPECT_EQ(text("logout"), "null");  // signed out already: deleting nothing is fine
  ASSERT_EQ(text("login", kLogin).front(), '{');
  ASSERT_EQ(text("fetch_servers").front(), '[');
  ASSERT_TRUE(managed.keychain->store("wg_private_key", "kept"));
  handle->clear();

  store->fail_remove("refresh_token");
  EXPECT_TRUE(text("logout").starts_with("ERR:Keychain error: Failed to delete 'refresh_token' from keychain"));
  {
    auto s = managed.app_state->try_read();
    EXPECT_TRUE((*s)->user);  // still signed in: the refresh token is still stored
  }
  store->clear_failures();
  EXPECT_EQ(text("logout"), "null");
  EXPECT_FALSE(stored_tokens());
  EXPECT_EQ(**managed.keychain->load("wg_private_key"), "kept");
  auto s = managed.app_state->try_read();
  EXPECT_FALSE((*s)->user || (*s)->subscription || (*s)->access_token || (*s)->refresh_token || (*s)->connection);
  EXPECT_FALSE((*s)->servers.empty());
  EXPECT_TRUE(handle->events().empty());
}

}  // namespace

namespace {

using namespace std::chrono_literals;

state::ConnectionInfo info_for(json::Uuid session) {
  state::ConnectionInfo i;
  i.session_id = session;
  return i;
}

// A reconnect within one heartbeat period: the old connection's heartbeat ends at its next
// check instead of beating its dead session forever beside the new one.
TEST_F(ConnectionCommands, HeartbeatEndsWhenItsSessionIsNoLongerTheConnection) {
  managed.coordination->heartbeat_interval = 50ms;
  const auto first = json::Uuid::new_v4(), second = json::Uuid::new_v4();
  managed.app_state->try_write().value()->record_connection(info_for(first));
  auto first_ended = asio::co_spawn(rt.executor(), commands::heartbeat_loop(managed, first), asio::use_future);
  managed.app_state->try_write().value()->record_connection(info_for(second));
  auto second_ended = asio::co_spawn(rt.executor(), commands::heartbeat_loop(managed, second), asio::use_future);
  ASSERT_EQ(first_ended.wait_for(5s), std::future_status::ready) << "the replaced session's heartbeat ends";
  // The current session's keeps beating, period after period.
  EXPECT_EQ(second_ended.wait_for(400ms), std::future_status::timeout);
  EXPECT_EQ(managed.coordination->heartbeats_running.load(), 1);
  managed.app_state->try_write().value()->record_disconnection();
  ASSERT_EQ(second_ended.wait_for(5s), std::future_status::ready) << "a disconnection ends the last heartbeat";
  EXPECT_EQ(managed.coordination->heartbeats_running.load(), 0);
}

// A backend that never answers the first beat must not hold AppState: behind the
// writer-preferring lock every command would stall with it.
TEST_F(ConnectionCommands, AHangingFirstBeatStallsNoCommand) {
  ASSERT_EQ(text("login", kLogin).front(), '{');
  backend.server().inject("PATCH", "/rest/v1/user_sessions", Fault{Fault::Kind::Hang, 0, {}, {}, /*count=*/1});
  const auto session = json::Uuid::new_v4();
  managed.app_state->try_write().value()->record_connection(info_for(session));
  runtime::spawn(rt.executor(), commands::heartbeat_loop(managed, session));
  ASSERT_TRUE(backend.server().wait_for_requests_to("/rest/v1/user_sessions", 1, 2s));

  const auto t0 = std::chrono::steady_clock::now();
  auto out = start("logout");  // ends with the AppState write lock
  auto status = start("get_connection_status");
  EXPECT_EQ(show(wait(out)), "null");
  EXPECT_TRUE(show(wait(status)).starts_with(R"({"state":)"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // the hung beat times out after 5 s
  EXPECT_EQ(text("get_connection_status"), R"({"state":"disconnected","info":null,"stats":null})");
}

// A refresh the backend answers only after the user signed out: the sign-out stays final, and
// when another account signed in meanwhile its pair stays in place. The stand-in holds the
// refresh answer until the test lets it go.
class SignOutDuringRefresh : public ConnectionCommands {
 public:
  SignOutDuringRefresh() : ConnectionCommands(config()) {}
  static standin::StandinConfig config() {
    standin::StandinConfig c;
    c.users.push_back({"other@corvane.test", "other-password", "0b8e7a52-9d3c-4f1e-8a6b-5c2d1e0f9a87"});
    return c;
  }
};

TEST_F(SignOutDuringRefresh, TheLateRefreshStoresNothing) {
  struct Case {
    const char* name;
    const char* sign_in_after;  // a login's arguments after the sign-out, or none
    std::string auth_state;     // get_auth_state's reply at the end
  };
  const Case cases[] = {
      {"signed out", nullptr, "null"},
      {"another account signed in", R"({"email":"other@corvane.test","password":"other-password"})",
       R"({"id":"0b8e7a52-9d3c-4f1e-8a6b-5c2d1e0f9a87","email":"other@corvane.test"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.server().clear_faults();
    ASSERT_EQ(text("login", kLogin).rfind("{", 0), 0u);
    backend.expire_access_token(stored_tokens()->access_token);
    backend.server().inject("POST", "/auth/v1/token", Fault{Fault::Kind::Held, 0, {}, {}, 1});
    backend.server().clear_requests();

    auto servers = start("fetch_servers");
    ASSERT_TRUE(backend.server().wait_for_requests_to("/auth/v1/token", 1, std::chrono::seconds(10)));
    ASSERT_EQ(text("logout"), "null");
    std::optional<keychain::AuthTokens> after_sign_in;
    if (c.sign_in_after) {
      ASSERT_EQ(text("login", c.sign_in_after).rfind("{", 0), 0u);
      after_sign_in = stored_tokens();
      ASSERT_TRUE(after_sign_in);
    }
    backend.server().release_held();

    const std::string reply = show(wait(servers));
    EXPECT_EQ(reply, "ERR:Authentication failed: Not logged in");
    EXPECT_EQ(requests_to("/rest/v1/relay_servers"), 1u);  // no retry with the late pair
    if (after_sign_in) {
      ASSERT_TRUE(stored_tokens());
      EXPECT_EQ(stored_tokens()->access_token, after_sign_in->access_token);
      EXPECT_EQ(stored_tokens()->refresh_token, after_sign_in->refresh_token);
    } else {
      EXPECT_FALSE(stored_tokens());
      EXPECT_FALSE(managed.keychain->load("refresh_token").value());
      auto state = managed.app_state->try_read();
      EXPECT_FALSE((*state)->access_token || (*state)->refresh_token || (*state)->user);
    }
    EXPECT_EQ(text("get_auth_state"), c.auth_state);
    if (!after_sign_in) {
      EXPECT_EQ(text("fetch_servers"), "ERR:Authentication failed: Not logged in");
    }
    ASSERT_EQ(text("logout"), "null");
  }
}

}  // namespace
