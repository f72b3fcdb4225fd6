// libFuzzer target: filter lists are downloaded from public servers, so every line of the rule
// syntax is outside input. The engine built from any text must answer network and cosmetic
// queries; the first line doubles as a request URL.
#include "filter/engine.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace filter = corvane::filter;

namespace {

void check_verdict(const std::optional<filter::NetworkVerdict>& v) {
  if (!v) return;
  if (v->matched && v->blocking_filter.empty()) std::abort();
  if ((v->matched || v->exception) && v->filter.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  filter::FilterSet set;
  set.add_list(text);
  const filter::FilterEngine engine(set);

  static constexpr std::string_view urls[] = {
      "https://ads.example.com/banner/ad.js?x=1",
      "http://example.org/",
      "https://sub.tracker.example.net:8443/pixel.gif#frag",
      "https://[2001:db8::1]/a/b",
      "https://xn--bcher-kva.example/path",
  };
  for (const auto url : urls) {
    check_verdict(engine.check(url, "https://www.example.com/page", "script"));
    check_verdict(engine.check(url, "", "image"));
  }
  const auto first_line = text.substr(0, text.find('\n'));
  check_verdict(engine.check(first_line, "https://example.com/", "xmlhttprequest"));

  const auto cosmetic = engine.cosmetic("https://www.example.com/page");
  for (const auto& selector : cosmetic.hide_selectors)
    if (!filter::is_valid_css_selector(selector)) std::abort();
  const auto hints = filter::PageHints::from_html(text);
  (void)engine.cosmetic("https://ads.example.com/", &hints);
  (void)engine.stats();
  return 0;
}
