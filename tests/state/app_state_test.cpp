// AppState's operations and PkceState, including the state kept after a failed connect.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "state/shared.hpp"

using namespace corvane::state;

namespace {

// Fixture that leaves an AppState signed in, holding one stored server and connected. It calls the
// operations in the order a real session uses them: store_servers, record_sign_in,
// mark_connecting, record_connection. The tests built on it then check what each clearing
// operation keeps and what it drops.
struct SignedInConnected : ::testing::Test {
  AppState s;
  void SetUp() override {
    Subscription sub;
    sub.status = "active";
    RelayServer server;
    server.hostname = "fra-1";
    s.store_servers({server});
    s.record_sign_in(UserProfile{Uuid::new_v4(), "a@example.org"}, sub, "at", "rt");
    s.mark_connecting();
    ConnectionInfo info;
    info.assigned_ip = "10.8.0.2";
    s.record_connection(info);
  }
};

}  // namespace

TEST(AppStateOps, FreshStateIsEmptyAndDisconnected) {
  // A fresh shared state has no writer yet, so try_read must succeed at once. The guard is
  // dereferenced twice to reach the AppState itself.
  auto shared = new_shared_state();
  auto guard = shared->try_read();
  ASSERT_TRUE(guard);
  const AppState& s = **guard;
  EXPECT_EQ(s.connection_state, ConnectionState::disconnected());
  EXPECT_FALSE(s.connection || s.user || s.subscription || s.access_token || s.refresh_token);
  EXPECT_TRUE(s.servers.empty());
}

TEST_F(SignedInConnected, ClearForSignOutKeepsOnlyTheServerList) {
  EXPECT_EQ(s.connection_state, ConnectionState::connected());
  s.clear_for_sign_out();
  EXPECT_EQ(s.connection_state, ConnectionState::disconnected());
  EXPECT_FALSE(s.connection || s.user || s.subscription || s.access_token || s.refresh_token);
  ASSERT_EQ(s.servers.size(), 1u);
  EXPECT_EQ(s.servers[0].hostname, "fra-1");
}

TEST_F(SignedInConnected, RecordDisconnectionKeepsTheAccount) {
  s.record_disconnection();
  EXPECT_EQ(s.connection_state, ConnectionState::disconnected());
  EXPECT_FALSE(s.connection);
  EXPECT_TRUE(s.user && s.subscription);
  EXPECT_EQ(s.access_token, "at");
  EXPECT_EQ(s.refresh_token, "rt");
  EXPECT_EQ(s.servers.size(), 1u);
}

TEST_F(SignedInConnected, SignInWithFailedSubscriptionLoadClearsTheOldOne) {
  // A nullopt subscription models a sign-in whose subscription load failed. The previous account's
  // subscription must not carry over to the new user.
  s.record_sign_in(UserProfile{Uuid::new_v4(), "b@example.org"}, std::nullopt, "at2", "rt2");
  EXPECT_FALSE(s.subscription);
  EXPECT_EQ(s.user->email, "b@example.org");
  // Sign-up leaves the subscription as it is.
  Subscription sub;
  s.store_subscription(sub);
  // record_sign_up takes no subscription argument, so the subscription stored just before it stays
  // in place.
  s.record_sign_up(UserProfile{Uuid::new_v4(), "c@example.org"}, "at3", "rt3");
  EXPECT_TRUE(s.subscription);
  EXPECT_EQ(s.access_token, "at3");
  s.store_tokens("at4", "rt4");
  EXPECT_EQ(s.refresh_token, "rt4");
}

TEST(AppStateOps, FailedConnectDoesNotLeaveConnectingBehind) {
  AppState s;
  s.mark_connecting();
  // With tunnel_up false, a failed attempt drops the state back to disconnected instead of leaving
  // it in connecting.
  s.restore_after_failed_connect(/*tunnel_up=*/false);
  EXPECT_EQ(s.connection_state, ConnectionState::disconnected());

  // Refused with "Already connected": the earlier tunnel is still up.
  ConnectionInfo info;
  info.assigned_ip = "10.8.0.9";
  s.mark_connecting();
  s.record_connection(info);
  // A second mark_connecting over a live connection models a refused connect. With tunnel_up true,
  // the earlier ConnectionInfo is kept and the state returns to connected.
  s.mark_connecting();
  s.restore_after_failed_connect(/*tunnel_up=*/true);
  EXPECT_EQ(s.connection_state, ConnectionState::connected());
  EXPECT_EQ(s.connection->assigned_ip, "10.8.0.9");
}

TEST(PkceStateOps, AddReplaceTake) {
  PkceState p;
  p.add_pending("challenge", "v1");
  // Adding the same challenge twice replaces its verifier instead of adding a second entry.
  p.add_pending("challenge", "v2");
  EXPECT_EQ(p.pending.size(), 1u);
  EXPECT_EQ(p.take_pending(), "v2");
  EXPECT_TRUE(p.pending.empty());
  EXPECT_EQ(p.take_pending(), std::nullopt);

  // The newest sign-in is taken first; re-adding a challenge makes it the newest again.
  p.add_pending("a", "va");
  p.add_pending("b", "vb");
  p.add_pending("c", "vc");
  // Re-adding challenge a moves it from oldest to newest, so the take order is va2, vc, vb.
  p.add_pending("a", "va2");
  EXPECT_EQ(p.take_pending(), "va2");
  EXPECT_EQ(p.take_pending(), "vc");
  EXPECT_EQ(p.take_pending(), "vb");
  EXPECT_FALSE(p.take_pending());
}

TEST(SharedState, WritesUnderTheLockAreSeenWhole) {
  auto shared = new_shared_state();
  auto pkce = new_shared_pkce_state();
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        {
          auto w = co_await shared->write();
          w->record_sign_in(UserProfile{Uuid::new_v4(), "x@example.org"}, std::nullopt, "a", "r");
        }
        {
          auto m = co_await pkce->lock();
          m->add_pending("c", "v");
        }
        // The write and lock guards above are released at their closing braces, so this read does
        // not wait on them.
        auto r = co_await shared->read();
        EXPECT_EQ(r->access_token, "a");
        // While the read guard r is alive, try_write fails, which shows that readers exclude
        // writers.
        EXPECT_FALSE(shared->try_write()) << "a reader holds the lock";
        done = true;
      },
      boost::asio::detached);
  // io.run drives the coroutine on this thread until it finishes. done confirms it reached its end
  // rather than stopping on a lock that never came free.
  io.run();
  EXPECT_TRUE(done);
  // The coroutine's pkce guard is gone by now, so try_lock succeeds, and the verifier added inside
  // the coroutine is visible here.
  EXPECT_EQ((*pkce->try_lock())->take_pending(), "v");
}
