// Filter-list downloads against a small HTTP server on 127.0.0.1.
#include "adblock/lists.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "adblock/text.hpp"
#include "support/temp_dir.hpp"

namespace corvane::adblock {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// One answer the server gives for a path; unrouted paths get 404 "not found".
struct Route {
  int status = 200;
  std::string body;
  bool hang = false;  // never answer (the client's time-out must end the request)
};

class LoopbackServer {
 public:
  // The acceptor is bound in the initializer, so base_url() is valid as soon as the constructor
  // returns.
  LoopbackServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() abandons the accept loop and any connection still waiting on a hang, so join cannot
  // wait 30 s.
  ~LoopbackServer() {
    io_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // A later route for the same path replaces the earlier one.
  void route(const std::string& path, Route r) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(r);
  }
  // Returns a copy taken under the lock, since the server thread may still be appending.
  std::vector<std::string> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      // Each connection gets its own coroutine, so a hanging route does not hold up later
      // requests.
      tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket s) {
    std::string buf;
    try {
      // Reads only up to the end of the headers; a request body is never read. A read failure
      // drops the connection unanswered.
      co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
    } catch (...) {
      co_return;
    }
    // The path is the text between the first two spaces of the request line, e.g. "GET
    // /easylist.txt HTTP/1.1" gives "/easylist.txt".
    const auto sp1 = buf.find(' ');
    const auto sp2 = buf.find(' ', sp1 + 1);
    const std::string path = buf.substr(sp1 + 1, sp2 - sp1 - 1);
    Route r{404, "not found"};
    {
      std::lock_guard lock(mutex_);
      // Recorded before the route is looked up, so requested() lists unrouted and hanging paths
      // too.
      requested_.push_back(path);
      if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
    }
    if (r.hang) {
      // Keeps the socket open and silent for 30 s, far past any client time-out under test.
      // as_tuple keeps the cancellation at stop() from throwing.
      asio::steady_timer t(io_, std::chrono::seconds(30));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    // Explicit length and Connection: close, so the client reads exactly the body. The reason
    // phrase is ignored.
    std::string reply = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " +
                        std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
    // as_tuple discards a write error, such as a client that already gave up.
    co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requested_;
};

// Each rule is indented and ends in CRLF, and a header, a comment and a blank line come first, so
// only the rules count: list_of(n) has n rules.
std::string list_of(int rules) {
  std::string s = "[Adblock Plus 2.0]\n! Title: test\n\n";
  for (int i = 0; i < rules; ++i) s += "  ||host" + std::to_string(i) + ".example^\r\n";
  return s;
}

class Downloads : public ::testing::Test {
 protected:
  // The filter-list manager reads this variable for its base URL, sending every download to this
  // server for the length of the test.
  void SetUp() override { ::setenv("CORVANE_FILTER_LIST_BASE_URL", server.base_url().c_str(), 1); }
  void TearDown() override { ::unsetenv("CORVANE_FILTER_LIST_BASE_URL"); }
  LoopbackServer server;
  TempDir dir{"corvane-adblock"};
  std::filesystem::path lists() const { return dir.path() / "adblock" / "filter_lists"; }
};

TEST(SanitizeFilename, MatchesTheListFileNames) {
  EXPECT_EQ(sanitize_filename("Anti-Adblock Killer"), "anti-adblock_killer");
  EXPECT_EQ(sanitize_filename("AdGuard Base"), "adguard_base");
  EXPECT_EQ(sanitize_filename("uBlock Filters"), "ublock_filters");
  EXPECT_EQ(sanitize_filename("Über Liste/2"), "\xC3\xBC" "ber_liste_2");
  const auto sources = default_sources();
  ASSERT_EQ(sources.size(), 17u);
  EXPECT_EQ(sanitize_filename(sources[16].name), "ad_server_hosts");
}

TEST(CountRules, SkipsCommentsHeadersAndBlankLines) {
  // Counted are "  ||a^" and "##.x"; skipped are "! c", "[Adblock]", the blank line, the
  // spaces-only line, and "   ! not a rule", which is a comment after trimming.
  EXPECT_EQ(count_rules("! c\n[Adblock]\n\n   \n  ||a^\n   ! not a rule\n##.x\r\n"), 2u);
  EXPECT_EQ(count_rules(list_of(9)), 9u);
}

TEST(FilterLevel, ExactNames) {
  EXPECT_EQ(parse_filter_level("Strict"), FilterLevel::Strict);
  // Level names are matched exactly: other case or a leading space gives no level.
  EXPECT_FALSE(parse_filter_level("strict"));
  EXPECT_FALSE(parse_filter_level(" Basic"));
  EXPECT_EQ(filter_level_name(FilterLevel::Standard), "Standard");
}

TEST_F(Downloads, BasicFetchesTwoListsAndSkipsFailures) {
  server.route("/easylist.txt", {200, list_of(12)});
  server.route("/easyprivacy.txt", {404, "gone"});
  FilterListManager manager(dir.path());
  manager.set_level(FilterLevel::Basic);
  auto n = manager.download_all();
  ASSERT_TRUE(n) << n.error().describe();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(server.requested(), (std::vector<std::string>{"/easylist.txt", "/easyprivacy.txt"}));
  EXPECT_EQ(read_file(lists() / "easylist.txt"), list_of(12));
  EXPECT_FALSE(std::filesystem::exists(lists() / "easyprivacy.txt"));
  EXPECT_TRUE(manager.has_lists_on_disk());
}

TEST_F(Downloads, StandardSetAndBadListsKeepTheOldFile) {
  const auto sources = default_sources();
  for (std::size_t i = 0; i < 10; ++i)
    server.route("/" + sanitize_filename(sources[i].name) + ".txt", {200, list_of(10 + static_cast<int>(i))});
  // Replaces two of the routes just set. Nine rules is below the minimum, and the file already on
  // disk stays.
  server.route("/adguard_base.txt", {200, list_of(9)});  // too few rules
  server.route("/adguard_tracking.txt", {200, ""});      // empty
  write_file(lists() / "adguard_base.txt", "old copy");
  FilterListManager manager(dir.path());
  auto n = manager.download_all();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 8u);
  EXPECT_EQ(server.requested().size(), 10u);
  EXPECT_EQ(read_file(lists() / "adguard_base.txt"), "old copy");
  EXPECT_FALSE(std::filesystem::exists(lists() / "adguard_tracking.txt"));
  // The temporary file a download is written to does not remain after the run.
  EXPECT_FALSE(std::filesystem::exists(lists() / "ublock_filters.tmp"));
  EXPECT_EQ(count_rules(read_file(lists() / "ublock_badware.txt")), 19u);
}

TEST_F(Downloads, TimeOutSkipsOnlyThatList) {
  server.route("/easylist.txt", {200, "", true});
  server.route("/easyprivacy.txt", {200, list_of(10)});
  // 800 ms for each request, against a route that would hang for 30 s.
  auto fetcher = make_http_fetcher(std::chrono::milliseconds(800));
  ASSERT_TRUE(fetcher);
  FilterListManager manager(dir.path(), *fetcher);
  manager.set_level(FilterLevel::Basic);
  const auto start = std::chrono::steady_clock::now();
  auto n = manager.download_all();
  // Well under the server's 30 s hang: the time-out ended the request instead.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_TRUE(std::filesystem::exists(lists() / "easyprivacy.txt"));
}

TEST_F(Downloads, OversizedBodyIsRefused) {
  // One byte over the cap; the list is refused and no file is written.
  server.route("/easylist.txt", {200, std::string(MAX_FILTER_LIST_BYTES + 1, '#')});
  FilterListManager manager(dir.path());
  manager.set_level(FilterLevel::Basic);
  auto n = manager.download_all();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(std::filesystem::exists(lists() / "easylist.txt"));
}

TEST_F(Downloads, FolderThatCannotBeCreatedFailsTheWhole) {
  // A plain file stands where the folder must go, so the folder cannot be created and the call
  // fails with ENOTDIR.
  write_file(dir.path() / "adblock", "a file where the folder should be");
  FilterListManager manager(dir.path());
  auto n = manager.download_all();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "Failed to create filter lists directory");
  // The system's reason is the cause, and its number and kind stay readable on the outer step.
  EXPECT_EQ(n.error().describe(),
            "Failed to create filter lists directory: " + std::generic_category().message(ENOTDIR));
  EXPECT_EQ(n.error().os_errno(), ENOTDIR);
  EXPECT_EQ(n.error().code(), Error::Code::io);
  // The failure comes before any download is attempted.
  EXPECT_TRUE(server.requested().empty());
}

TEST_F(Downloads, EmbeddedListIsWrittenOnlyWhenMissing) {
  FilterListManager manager(dir.path());
  EXPECT_FALSE(manager.has_lists_on_disk());
  ASSERT_TRUE(manager.ensure_embedded_list());
  EXPECT_EQ(read_file(lists() / "_embedded_minimal.txt"), EMBEDDED_MINIMAL_LIST);
  // An existing embedded list is never overwritten, even one whose text was changed.
  write_file(lists() / "_embedded_minimal.txt", "edited");
  ASSERT_TRUE(manager.ensure_embedded_list());
  EXPECT_EQ(read_file(lists() / "_embedded_minimal.txt"), "edited");
  write_file(lists() / "_custom_whitelist.txt", "@@||a^");
  write_file(lists() / "easylist.tmp", "partial");
  // The embedded list, a file starting with '_', and a ".tmp" file do not count as lists on disk;
  // a downloaded ".txt" list does.
  EXPECT_FALSE(manager.has_lists_on_disk());
  write_file(lists() / "easylist.txt", "x");
  EXPECT_TRUE(manager.has_lists_on_disk());
}

TEST_F(Downloads, DailyRefreshDownloadsAndReloads) {
  server.route("/easylist.txt", {200, "||refreshed.example^\n" + list_of(10)});
  server.route("/easyprivacy.txt", {200, list_of(10)});
  auto engine = std::make_shared<AdblockEngine>(lists());
  auto manager = std::make_shared<FilterListManager>(dir.path());
  manager->set_level(FilterLevel::Basic);
  asio::io_context io;
  asio::cancellation_signal stop;
  bool ended = false;
  // Refreshes every 50 ms; the completion handler runs only once the refresh coroutine has ended.
  asio::co_spawn(io, run_filter_refresh(manager, engine, std::chrono::milliseconds(50)),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Runs the context in 50 ms slices until a refresh has downloaded and loaded the list holding
  // the new rule, giving up after 20 s.
  while (!engine->check_network_request("https://refreshed.example/", "", "image").matched &&
         std::chrono::steady_clock::now() < deadline)
    io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(engine->check_network_request("https://refreshed.example/", "", "image").matched);
  // The next download or load may already be under way on the blocking pool, and hands its
  // result to this context: the refresh must end before the context goes.
  stop.emit(asio::cancellation_type::terminal);
  // Returns only once nothing is left to run, that is, once the refresh has ended and handed back
  // every result.
  io.run();
  EXPECT_TRUE(ended);
  // The refresh fetches the lists of the level the service holds, and only those.
  const auto requested = server.requested();
  ASSERT_GE(requested.size(), 2u);
  for (const auto& path : requested) EXPECT_TRUE(path == "/easylist.txt" || path == "/easyprivacy.txt") << path;
}

}  // namespace
}  // namespace corvane::adblock
