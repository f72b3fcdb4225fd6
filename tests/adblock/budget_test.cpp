// The memory a page rewrite holds, through the real proxy and a local origin: what a reply
// holds stays counted in the budget of buffered bodies until the browser has it, and one
// site's heavy pages leave another site's page filtered and answered.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <random>
#include <thread>

#include "adblock/handler.hpp"
#include "adblock/rewrite.hpp"
#include "mitm/body_budget.hpp"
#include "mitm/hook_queue.hpp"
#include "mitm/served_proxy.hpp"
#include "mitm/test_codecs.hpp"
#include "mitm/test_origin.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace corvane::adblock {
namespace {

namespace asio = boost::asio;
using mitm::testing::OriginReply;
using mitm::testing::raw_response;
using corvane::testing::eventually;
using tcp = asio::ip::tcp;

// An HTML page of `n` bytes that compresses about as badly as a real page of its size
// (letters drawn at random), with an element the rules hide.
std::string heavy_page(std::size_t n) {
  std::string page = "<html><head><title>t</title></head><body><div class=\"ad\">x</div><p>";
  std::mt19937 random(7);
  while (page.size() < n) page += static_cast<char>('a' + random() % 16);
  return page + "</p></body></html>";
}

const std::string& heavy_gzip() {
  // 8 MiB decoded, about 4.9 MB as sent: within the size that is rewritten.
  static const std::string body = mitm::testing::gzip(heavy_page(8u << 20), 6);
  return body;
}

// 48 MiB decoded from 1.5 MB: a page heavy to decode and rewrite (a second and more of work
// for the hook threads among a dozen of them), yet not a bomb.
const std::string& dense_gzip() {
  static const std::string body = [] {
    std::string page = "<html><head><title>t</title></head><body><div class=\"ad\">x</div><p>";
    std::mt19937 random(7);
    const std::size_t start = page.size();
    page.resize(48u << 20, ' ');
    for (std::size_t i = start; i < page.size(); i += 40) page[i] = static_cast<char>('a' + random() % 16);
    return mitm::testing::gzip(page + "</p></body></html>", 6);
  }();
  return body;
}

const std::string small_page = "<html><head></head><body><div class=\"ad\">ad</div><p>text</p></body></html>";

OriginReply route(const mitm::testing::http::request<mitm::testing::http::string_body>& req) {
  const std::string target(req.target());
  if (target.starts_with("/heavy"))
    return {raw_response(200, {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}, heavy_gzip())};
  if (target.starts_with("/dense"))
    return {raw_response(200, {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}, dense_gzip())};
  return {raw_response(200, {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}},
                       mitm::testing::gzip(small_page))};
}

// A browser that asks for a page and then reads nothing past the head: its receive window
// stays a few kilobytes wide, so the proxy cannot finish writing the reply.
struct StalledReader {
  StalledReader(std::uint16_t port, const std::string& url) : socket(io) {
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::string request = "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(socket, asio::buffer(request));
  }
  // The reply's head, once it comes; its Content-Length.
  std::size_t head() {
    const std::size_t n = asio::read_until(socket, in, "\r\n\r\n");
    const std::string text(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
    const auto at = text.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::stoul(text.substr(at + 16));
  }
  // The rest of the body, after the head.
  std::string body(std::size_t length) {
    const std::size_t n = asio::read_until(socket, in, "\r\n\r\n");
    in.consume(n);
    if (in.size() < length) asio::read(socket, in, asio::transfer_exactly(length - in.size()));
    return std::string(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + length);
  }
  asio::io_context io;
  tcp::socket socket;
  asio::streambuf in;
};

class RewriteBudgetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    heavy_gzip();
    dense_gzip();
  }

  void SetUp() override {
    testing::write_file(dir.path() / "lists" / "rules.txt", "heavy.test##.ad\nvictim.test##.ad\nsite.test##.ad\n");
    engine = std::make_shared<AdblockEngine>(dir.path() / "lists");
    ASSERT_TRUE(engine->load_from_disk());
    mitm::ProxyOptions o;
    o.listen = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    o.ca = pki.ca;
    o.handler = std::make_shared<AdblockHandler>(engine, std::make_shared<AdblockStats>(), records.get_executor());
    o.allow_loopback_upstream = true;
    const std::uint16_t origin_port = origin.port();
    o.resolve = [origin_port](std::string, std::uint16_t)
        -> asio::awaitable<corvane::Result<std::vector<tcp::endpoint>>> {
      co_return std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), origin_port}};
    };
    proxy = std::make_unique<mitm::testing::ServedProxy>(std::move(o));
    port = proxy->server->local_endpoint().port();
    base = mitm::body_budget().used();
  }

  // A small page fetched whole, decoded.
  std::string fetch_small(const std::string& url) {
    StalledReader reader(port, url);
    const std::size_t length = reader.head();
    auto html = decompress_body(reader.body(length), "gzip");
    return html ? *html : "(not gzip)";
  }

  testing::TempDir dir{"corvane-budget"};
  std::shared_ptr<AdblockEngine> engine;
  asio::io_context records;
  mitm::testing::TestPki pki{"Budget Test Root"};
  mitm::testing::Origin origin{route};
  std::unique_ptr<mitm::testing::ServedProxy> proxy;
  std::uint16_t port = 0;
  std::size_t base = 0;
};

// A rewritten page whose browser does not read it: its reply is held by the proxy until
// written, and counted meanwhile at the size it holds, not a codec's worst case.
TEST_F(RewriteBudgetTest, AStalledReadersReplyStaysCountedUntilWritten) {
  StalledReader reader(port, "http://site.test/heavy");
  const std::size_t length = reader.head();
  ASSERT_GT(length, 1u << 20);
  const std::size_t held = mitm::body_budget().used() - base;
  EXPECT_GE(held, length) << "the reply is not counted while the browser has not read it";
  EXPECT_LE(held, length + (64u << 10)) << "the reply holds far more memory than its bytes";

  const auto html = decompress_body(reader.body(length), "gzip", 16u << 20);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("corvane-cosmetic"), std::string::npos) << "the page was not filtered";
  EXPECT_TRUE(eventually([&] { return mitm::body_budget().used() == base; }))
      << "still held once written: " << mitm::body_budget().used() - base;
}

// Heavy compressed pages of one site, many at once and none read past its head by its browser,
// and then small compressed pages of another site: they are filtered, and the first is answered
// before the heavy ones are all done.
TEST_F(RewriteBudgetTest, AVictimsPageIsFilteredWhileAHeavyOneLoads) {
  constexpr int HEAVY = 12;
  std::vector<std::unique_ptr<StalledReader>> heavy;
  for (int i = 0; i < HEAVY; ++i)
    heavy.push_back(std::make_unique<StalledReader>(port, "http://heavy.test/dense/" + std::to_string(i)));
  // Each heavy reply's head tells that its hook has run.
  std::atomic<int> answered{0};
  std::vector<std::thread> waiting;
  // However the test ends, the readers are woken (a shutdown ends a blocked read) and joined.
  struct Joined {
    std::vector<std::unique_ptr<StalledReader>>& heavy;
    std::vector<std::thread>& waiting;
    ~Joined() {
      boost::system::error_code ignored;
      for (auto& h : heavy) h->socket.shutdown(tcp::socket::shutdown_both, ignored);
      for (auto& t : waiting) t.join();
    }
  } joined{heavy, waiting};
  for (auto& h : heavy)
    waiting.emplace_back([&answered, r = h.get()] {
      try {
        r->head();
        ++answered;
      } catch (const boost::system::system_error&) {
        // Shut down at the end of the test before its answer came.
      }
    });
  // In flight: every heavy page was asked of its origin, and the proxy holds as much as all of
  // them buffered (they are, or rewrites have begun).
  ASSERT_TRUE(eventually([&] { return origin.requests() >= HEAVY; }, std::chrono::seconds(30)));
  ASSERT_TRUE(eventually([&] { return mitm::body_budget().used() - base >= HEAVY * dense_gzip().size(); },
                         std::chrono::seconds(30)));
  ASSERT_LT(answered.load(), HEAVY) << "the heavy pages were done before the victim asked";

  // Checked a few times over, as the heavy pages come and go: each time filtered, and answered
  // while no more heavy pages were done than there are threads to run them (those begun
  // before it, and one to spare): it waits its turn, not the heavy site's whole queue.
  std::vector<std::string> victims;
  int most_done_meanwhile = 0;
  for (int i = 0; i < 4; ++i) {
    const int before = answered.load();
    victims.push_back(fetch_small("http://victim.test/page/" + std::to_string(i)));
    most_done_meanwhile = std::max(most_done_meanwhile, answered.load() - before);
  }
  EXPECT_LE(most_done_meanwhile, static_cast<int>(mitm::HookQueue::THREADS) + 1)
      << "the victim waited for the heavy site's pages";
  for (const auto& victim : victims) {
    EXPECT_NE(victim.find("corvane-cosmetic"), std::string::npos) << "the victim's page went out unfiltered";
    EXPECT_NE(victim.find("<p>text</p>"), std::string::npos) << victim;
  }
}

}  // namespace
}  // namespace corvane::adblock
