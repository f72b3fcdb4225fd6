// The ad blocker's response hook on a 1 MiB HTML page with EasyList and EasyPrivacy loaded:
// decode, cosmetic filters for the page, injection, encode again; one benchmark per coding.
// Also the price of a leaf certificate for a host seen for the first time.
// Lists: $LISTS (default: the lists of Debian's webext-ublock-origin-chromium package).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "adblock/engine.hpp"
#include "adblock/handler.hpp"
#include "adblock/rewrite.hpp"
#include "adblock/stats.hpp"
#include "mitm/ca.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

constexpr std::string_view PAGE_URL = "https://news.example.com/article/2026/12/16/story.html";

std::shared_ptr<adblock::AdblockEngine> load_engine() {
  const char* env = std::getenv("LISTS");
  const fs::path lists = env ? env : "/usr/share/chromium/extensions/ublock-origin/assets/thirdparties/easylist";
  const fs::path dir = fs::temp_directory_path() / ("bench-rewrite-lists-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const char* name : {"easylist.txt", "easyprivacy.txt"}) {
    std::error_code ec;
    fs::copy_file(lists / name, dir / name, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::cerr << "cannot read " << (lists / name) << ": " << ec.message() << "\n";
      std::exit(1);
    }
  }
  auto engine = std::make_shared<adblock::AdblockEngine>(dir);
  const auto lines = engine->load_from_disk();
  fs::remove_all(dir);
  if (!lines || *lines == 0) {
    std::cerr << "lists did not load\n";
    std::exit(1);
  }
  return engine;
}

// A news page of about 1 MiB: a head with scripts and styles, then articles whose classes and
// ids include names generic cosmetic rules look for.
std::string page() {
  std::string html =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Story</title>"
      "<link rel=\"stylesheet\" href=\"/static/site.css\"><script src=\"/static/app.js\"></script></head><body>";
  const char* classes[] = {"article", "ad-banner", "sidebar", "sponsored", "content", "adsbygoogle", "nav", "promo"};
  for (int i = 0; html.size() < (1u << 20) - 600; ++i) {
    html += "<div class=\"" + std::string(classes[i % 8]) + " item-" + std::to_string(i) + "\" id=\"block-" +
            std::to_string(i) +
            "\"><h2>Heading number " + std::to_string(i) +
            "</h2><p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut "
            "labore et dolore magna aliqua. <a href=\"/read/" +
            std::to_string(i) + "\">more</a></p></div>\n";
  }
  html += "</body></html>";
  return html;
}

struct Fixture {
  boost::asio::io_context records;
  std::shared_ptr<adblock::AdblockEngine> engine = load_engine();
  std::shared_ptr<adblock::AdblockStats> stats = std::make_shared<adblock::AdblockStats>();
  std::string html = page();
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RewritePage(benchmark::State& state, std::string encoding) {
  auto& f = fixture();
  const std::string body = encoding.empty() ? f.html : adblock::recompress_body(f.html, encoding).value();
  adblock::AdblockHandler handler(f.engine, f.stats, f.records.get_executor());
  mitm::RequestHead request;
  request.method(boost::beast::http::verb::get);
  request.target(PAGE_URL);
  request.set(boost::beast::http::field::accept, "text/html");
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    handler.handle_request(request);
    mitm::ResponseHead head;
    head.result(boost::beast::http::status::ok);
    head.set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
    if (!encoding.empty()) head.set(boost::beast::http::field::content_encoding, encoding);
    auto reply = handler.handle_response(std::move(head), body);
    out_bytes = reply.body().size();
    benchmark::DoNotOptimize(reply);
    state.PauseTiming();
    f.records.poll();  // the statistics tasks the hook posted
    f.records.restart();
    state.ResumeTiming();
  }
  if (encoding.empty() && out_bytes <= body.size()) state.SkipWithError("the page was not rewritten");
  state.counters["page_bytes"] = static_cast<double>(f.html.size());
  state.counters["wire_bytes"] = static_cast<double>(body.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.html.size()));
}
BENCHMARK_CAPTURE(BM_RewritePage, identity, std::string())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RewritePage, gzip, std::string("gzip"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RewritePage, deflate, std::string("deflate"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RewritePage, br, std::string("br"))->Unit(benchmark::kMillisecond);

// The injection alone on the same page: finding where the elements go and writing them in. The
// page as it is (its head ends early); the page without head and body tags, so the whole page is
// read for them; and a head whose inline script (a state blob, as pages inline them) is most of
// the page.
std::string without_tags(std::string html) {
  for (const std::string_view tag : {"<head>", "</head>", "<body>"}) html.erase(html.find(tag), tag.size());
  return html;
}

std::string big_inline_script() {
  std::string html = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><script>window.__STATE__ = [";
  for (int i = 0; html.size() < (1u << 20) - 200; ++i)
    html += "{\"id\":" + std::to_string(i) + ",\"html\":\"<p class=\\\"item\\\">item &lt; " + std::to_string(i) +
            "<\\/p>\",\"cmp\":\"a<b\"},";
  html += "0];</script><title>t</title></head><body><p>x</p></body></html>";
  return html;
}

void BM_InjectCosmetic(benchmark::State& state, int kind) {
  static const std::string plain = page();
  static const std::string bare = without_tags(plain);
  static const std::string scripted = big_inline_script();
  const std::string& html = kind == 0 ? plain : kind == 1 ? bare : scripted;
  const adblock::CosmeticResult cosmetic{{".ad-banner", ".sponsored", "#promo"}, {}, "window.x = 1;"};
  for (auto _ : state) {
    auto out = adblock::inject_cosmetic_filters(html, cosmetic);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK_CAPTURE(BM_InjectCosmetic, page, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_InjectCosmetic, no_head_or_body_tags, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_InjectCosmetic, inline_script_head, 2)->Unit(benchmark::kMicrosecond);

// A leaf for a host not in the cache: what a first-seen host adds to its first tunnel.
void BM_MintLeaf(benchmark::State& state) {
  auto key = mitm::generate_p256_key();
  auto cert = mitm::self_sign_root({"Bench Root", "", std::time(nullptr) - 86400, std::time(nullptr) + 86400 * 365},
                                   key->get());
  auto ca = mitm::CertificateAuthority::create(std::move(*cert), std::move(*key)).value();
  std::size_t n = 0;
  for (auto _ : state) {
    auto leaf = ca->leaf_for("host" + std::to_string(n++) + ".bench.test");
    benchmark::DoNotOptimize(leaf);
  }
}
BENCHMARK(BM_MintLeaf)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
