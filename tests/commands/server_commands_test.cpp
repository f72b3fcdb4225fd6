// The server, subscription, latency, location and update commands over the stand-in.
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include <fstream>

#include "commands/command_fixture.hpp"
#include "commands/servers.hpp"

using namespace corvane;
using corvane::testing::CommandFixture;
using standin::Fault;

namespace {

// Builds a server with a fresh random id so that cases can be told apart by id. Only the status
// and the client counts are set.
state::RelayServer server(const char* status, std::int32_t current, std::int32_t max) {
  state::RelayServer s;
  s.id = json::Uuid::new_v4();
  s.status = status;
  s.current_clients = current;
  s.max_clients = max;
  return s;
}

TEST(RecommendedServer, LowestLoadAmongOnlineServersFirstWins) {
  struct Case {
    const char* name;
    std::vector<state::RelayServer> servers;
    std::optional<std::size_t> expected;
  };
  // Each case names the index of the expected server, or nullopt when none qualifies. In the first
  // case the loads are 5/10=50, 2/10=20 and 4/20=20, so the tie at 20 goes to the earlier one,
  // index 1. A max of 0 counts as load 100 and loses to 99. Status must be exactly "online". In
  // the large case the loads are 10 and 75, so index 0 wins.
  const Case cases[] = {
      {"50, 20, 20 picks the first 20", {server("online", 5, 10), server("online", 2, 10), server("online", 4, 20)}, 1},
      {"degraded at 0 is never chosen", {server("degraded", 0, 10), server("online", 9, 10)}, 1},
      {"no capacity counts as 100", {server("online", 0, 0), server("online", 99, 100)}, 1},
      {"status compared exactly", {server("Online", 0, 10)}, std::nullopt},
      {"empty list", {}, std::nullopt},
      // 30,000,000 x 100 does not fit 32 bits: a 32-bit product would wrap to a negative load.
      {"large counts do not overflow", {server("online", 10, 100), server("online", 30'000'000, 40'000'000)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = commands::recommended_server(c.servers);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->id, c.servers[*c.expected].id);
    }
  }
  // One of three clients is 33.3 percent, reported as the whole number 33.
  EXPECT_EQ(commands::server_load(server("online", 1, 3)), 33);
}

using ServerCommands = CommandFixture;

TEST_F(ServerCommands, FetchedListFeedsTheRecommendationAndSurvivesAFailure) {
  // Nothing has been fetched before login, so there is nothing to recommend.
  EXPECT_EQ(text("get_recommended_server"), "null");
  ASSERT_TRUE(text("login", R"({"email":"demo@corvane.test","password":"demo-password"})").starts_with("{"));
  const std::string list = text("fetch_servers");
  ASSERT_TRUE(list.starts_with("[{\"id\":")) << list;
  const std::string best = text("get_recommended_server");
  EXPECT_NE(list.find(best), std::string::npos);  // a copy of one listed server, keys in order

  // From here on the listing endpoint answers 500 with a body, and the error text quotes both the
  // status and the body.
  backend.server().inject("GET", "/rest/v1/relay_servers", Fault{Fault::Kind::Status, 500, R"({"message":"down"})"});
  EXPECT_EQ(text("fetch_servers"), R"(ERR:Network error: Failed to fetch servers (500 Internal Server Error): {"message":"down"})");
  // The failed fetch keeps the last good list, so the recommendation is unchanged.
  EXPECT_EQ(text("get_recommended_server"), best);
}

TEST_F(ServerCommands, SubscriptionIsFetchedOnceAndNeedsAUser) {
  // A session is stored but nobody has logged in, so the command refuses without sending any
  // request.
  store_session();
  backend.server().clear_requests();
  EXPECT_EQ(text("get_subscription"), "ERR:Authentication failed: Not logged in");
  EXPECT_TRUE(backend.server().requests().empty());

  ASSERT_TRUE(text("login", R"({"email":"demo@corvane.test","password":"demo-password"})").starts_with("{"));
  {
    // Dropping the stored subscription forces the next call to fetch it.
    auto w = managed.app_state->try_write();
    (*w)->subscription.reset();
  }
  const std::string sub = text("get_subscription");
  ASSERT_TRUE(sub.starts_with(R"({"id":)")) << sub;
  // Stored now: answered without a token and without a request.
  ASSERT_TRUE(managed.keychain->remove("access_token"));
  {
    auto w = managed.app_state->try_write();
    (*w)->access_token.reset();
  }
  backend.server().clear_requests();
  EXPECT_EQ(text("get_subscription"), sub);
  EXPECT_TRUE(backend.server().requests().empty());
}

TEST_F(ServerCommands, PingListsOnlyServersThatAnswer) {
  EXPECT_EQ(text("ping_servers"), "[]");
  boost::asio::io_context io;
  // This acceptor stays listening, so a connect to its port completes even though nothing accepts.
  boost::asio::ip::tcp::acceptor open(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // This one is bound only to obtain a port number and is then closed, so connects to that port
  // are refused.
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto closed_port = closed.local_endpoint().port();
  closed.close();
  auto answering = server("online", 0, 1);
  answering.public_ip = "127.0.0.1";
  answering.wireguard_port = open.local_endpoint().port();
  auto refusing = answering;
  refusing.id = json::Uuid::new_v4();
  refusing.wireguard_port = closed_port;
  auto out_of_range = answering;
  out_of_range.id = json::Uuid::new_v4();
  // 70000 does not fit a 16-bit TCP port, so this server cannot be probed at all.
  out_of_range.wireguard_port = 70000;
  {
    auto w = managed.app_state->try_write();
    (*w)->servers = {refusing, answering, out_of_range};
  }
  const std::string reply = text("ping_servers");
  EXPECT_TRUE(reply.starts_with(R"([{"server_id":")" + answering.id.to_string() + R"(","latency_ms":)")) << reply;
  // The reply holds only one object. The refusing and out-of-range servers are left out rather
  // than listed without a latency.
  EXPECT_EQ(std::count(reply.begin(), reply.end(), '{'), 1);
}

TEST_F(ServerCommands, LocationFallsBackOnlyWhenThePrimaryFails) {
  // The primary provider's answer, with the coordinates serialized in exponent form.
  EXPECT_EQ(text("get_user_location"), R"({"latitude":5.252E1,"longitude":1.3405E1,"city":"Berlin","country_code":"DE"})");
  backend.server().inject("GET", "/json/", Fault{Fault::Kind::Status, 503});
  // The primary now fails with 503, and the fallback supplies the same place.
  EXPECT_TRUE(text("get_user_location").find("Berlin") != std::string::npos);
  backend.server().inject("GET", "/fallback/json/", Fault{Fault::Kind::Refuse});
  // Once the fallback also refuses connections, the command gives up with a single error.
  EXPECT_EQ(text("get_user_location"), "ERR:Network error: Failed to get user location from all providers");
}

TEST_F(ServerCommands, UpdateDownloadReportsProgressAndSavesUnderTheBareName) {
  const std::string info = text("check_for_updates");
  ASSERT_TRUE(info.starts_with(R"({"update_available":true,)")) << info;
  auto parsed = boost::json::parse(info).as_object();
  const std::string url(parsed["download_url"].as_string());

  // The file name carries directory parts. Only the bare name is used, so the file lands under
  // updates in the data directory.
  auto saved = call("download_update", R"({"downloadUrl":")" + url + R"(","fileName":"../../etc/x.deb"})");
  ASSERT_TRUE(saved) << show(saved);
  const std::string path(saved->as_string());
  EXPECT_TRUE(path.starts_with((dir / "data").string()) && path.ends_with("/updates/x.deb")) << path;
  EXPECT_EQ(std::filesystem::file_size(path), backend.config().update.payload_size);
  // Progress events are emitted during the download, and the last one reports every byte and 100
  // percent.
  auto progress = handle->payloads("update-download-progress");
  ASSERT_FALSE(progress.empty());
  auto last = boost::json::parse(progress.back()).as_object();
  EXPECT_EQ(last["downloaded_bytes"].to_number<std::uint64_t>(), backend.config().update.payload_size);
  EXPECT_EQ(last["percent"].as_double(), 100.0);

  // A name of ".." leaves no bare name, so the download is refused.
  EXPECT_EQ(text("download_update", R"({"downloadUrl":")" + url + R"(","fileName":".."})").rfind("ERR:", 0), 0u);
  EXPECT_EQ(text("install_update", R"({"filePath":"/nonexistent/u.dmg"})"), "ERR:Update file not found: /nonexistent/u.dmg");
  // The missing argument is reported with both the key and the command named.
  EXPECT_EQ(text("download_update", R"({"downloadUrl":"x"})"),
            "ERR:invalid args `fileName` for command `download_update`: command download_update missing required key fileName");
}

}  // namespace
