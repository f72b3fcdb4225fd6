/*
 * Recognises links of the corvane scheme and unpacks a delivery payload, a JSON array of link
 * strings. It yields a log line with secrets removed and the full text of any auth/callback links.
 */
#include "desktop/deep_link.hpp"

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace corvane::desktop {

namespace {

std::optional<boost::urls::url> parse_absolute(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) return std::nullopt;
  boost::urls::url u(*r);
  u.normalize_scheme();
  return u;
}

constexpr std::string_view kScheme = "corvane";

bool of_our_scheme(const boost::urls::url& u) { return u.scheme() == kScheme; }

std::string without_secrets(boost::urls::url u) {
  u.remove_userinfo();
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

}  // namespace

bool is_deep_link(std::string_view url) {
  auto u = parse_absolute(url);
  return u && of_our_scheme(*u);
}

// Any element that is not an absolute corvane link rejects the whole payload. An empty array gives
// "Deep link received: []" and no callbacks.
std::optional<DeepLinkDelivery> handle_deep_link(std::string_view payload) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(payload, ec);
  if (ec || !v.is_array()) return std::nullopt;

  std::vector<boost::urls::url> urls;
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return std::nullopt;
    auto u = parse_absolute(std::string_view(e.as_string()));
    if (!u || !of_our_scheme(*u)) return std::nullopt;
    urls.push_back(std::move(*u));
  }

  DeepLinkDelivery out;
  out.announcement = "Deep link received: [";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i) out.announcement += ", ";
    out.announcement += without_secrets(urls[i]);
  }
  out.announcement += "]";
  // Callbacks keep the full link, query included, unlike the announcement.
  for (const auto& u : urls) {
    std::string text(u.buffer());
    if (text.find("auth/callback") != std::string::npos) out.oauth_callbacks.push_back(std::move(text));
  }
  return out;
}

}  // namespace corvane::desktop
