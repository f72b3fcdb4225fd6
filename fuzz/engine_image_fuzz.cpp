// libFuzzer target: the filter engine's saved image. The program writes it itself, into a folder
// only it writes, but one a faulty build or a damaged disk left must be refused, or else answer
// every query safely. The trailer's length and checksum are made right for every input, so the
// fuzzer gets past the sum to the tables behind it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "filter/engine.hpp"
#include "filter/serial.hpp"

namespace filter = corvane::filter;

namespace {

constexpr std::size_t kHeaderBytes = 24, kTrailerBytes = 16;
constexpr std::string_view kKey = "fuzz";

void check_verdict(const std::optional<filter::NetworkVerdict>& v) {
  if (!v) return;
  if (v->matched && v->blocking_filter.empty()) std::abort();
  if ((v->matched || v->exception) && v->filter.empty()) std::abort();
}

void query(const filter::FilterEngine& engine) {
  static constexpr std::string_view urls[] = {
      "https://dns.google/dns-query?dns=AAAB",
      "https://ads.example.com/banner/ad.js?x=1",
      "https://cdn.example.net/npm/tracker-lib/index.js",
      "http://news.example/story",
      "https://sub.tracker.example.net:8443/pixel.gif#frag",
  };
  static constexpr std::string_view types[] = {"xmlhttprequest", "script", "image", "subdocument", "document"};
  for (const auto url : urls)
    for (const auto type : types) {
      check_verdict(engine.check(url, "https://news.example/story", type));
      check_verdict(engine.check(url, "", type));
    }
  const auto hints = filter::PageHints::from_html(R"(<div class="ad-banner" id="sponsor-box"></div>)");
  for (const auto page : urls)
    for (const filter::PageHints* h : {static_cast<const filter::PageHints*>(nullptr), &hints})
      for (const auto& selector : engine.cosmetic(page, h).hide_selectors)
        if (!filter::is_valid_css_selector(selector)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string image(reinterpret_cast<const char*>(data), size);
  if (image.size() >= kHeaderBytes + kTrailerBytes) {
    const std::uint64_t body = image.size() - kHeaderBytes - kTrailerBytes;
    const std::uint64_t sum = filter::detail::image_checksum(std::string_view(image).substr(kHeaderBytes, body));
    std::memcpy(image.data() + image.size() - kTrailerBytes, &body, 8);
    std::memcpy(image.data() + image.size() - 8, &sum, 8);
  }
  auto engine = filter::FilterEngine::load(image, kKey);
  if (!engine) return 0;
  query(*engine);
  // What was taken holds nothing a load refuses: saved again, it loads again.
  if (!filter::FilterEngine::load(engine->save(kKey), kKey)) std::abort();
  return 0;
}
