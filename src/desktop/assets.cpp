/*
 * Turns the embedded, brotli-compressed page into what the web view serves. A request path maps to
 * an asset, with the page as fallback, and the asset's bytes are inflated on demand. The
 * content-security policy is built from the page's script hash and the network monitor's origins,
 * which monitor_origins obtains by filtering each configured address through web_origin.
 */
#include "desktop/assets.hpp"

#include <boost/url/parse.hpp>
#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>

#include "settings/settings.hpp"

namespace corvane::desktop {

const assets::EmbeddedAsset* resolve_asset(const assets::EmbeddedAssets& assets,
                                            std::string_view path) {
  // Query and fragment never name a file.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  // An empty path or the root serves the page; "/servers?tab=2" becomes "/servers", matches no
  // file and falls back to "/index.html".
  if (path.empty() || path == "/") path = "/index.html";
  if (const auto* a = assets.find(path)) return a;
  return assets.find("/index.html");
}

Result<std::string> decompress_brotli(std::span<const std::uint8_t> packed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::unexpected(Error(Error::Code::other, "cannot create brotli decoder"));
  std::string out;
  size_t avail_in = packed.size();
  const uint8_t* next_in = packed.data();
  BrotliDecoderResult r;
  // Decodes in 64 KiB chunks, looping while the decoder reports its output buffer full.
  do {
    uint8_t buf[64 * 1024];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Success needs a complete stream with every input byte used: truncated input stops short of
  // success, and trailing bytes leave avail_in above zero.
  const bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  BrotliDecoderDestroyInstance(st);
  if (!ok) return std::unexpected(Error(Error::Code::invalid_input, "corrupt brotli stream"));
  return out;
}

std::string web_origin(std::string_view url) {
  auto r = boost::urls::parse_uri(url);
  if (!r || (r->scheme() != "http" && r->scheme() != "https") || r->has_userinfo()) return {};
  const std::string_view host = r->encoded_host_and_port().substr(0, r->encoded_host().size());
  if (host.empty()) return {};
  const bool ipv6 = host.front() == '[' && host.back() == ']';
  const auto plain = [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           (ipv6 && (c == ':' || c == '[' || c == ']'));
  };
  if (!std::ranges::all_of(host, plain)) return {};
  std::string origin = std::string(r->scheme()) + "://" + std::string(host);
  if (r->has_port()) {
    const std::string_view port = r->port();
    if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
      return {};
    origin += ":" + std::string(port);
  }
  return origin;
}

// The web view checks only top-level navigations with us, and the command handler is reachable
// from every frame: the policy keeps frames, fetches and forms from reaching any other origin,
// and lets only the app's own script run.
std::string page_policy(std::string_view script_hash, std::span<const std::string> connect_origins) {
  std::string connect = "'self'";
  for (const auto& o : connect_origins) connect += " " + o;
  return fmt::format(
      "default-src 'self'; script-src 'self' {}; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; font-src 'self' data:; connect-src {}; frame-src 'none'; "
      "child-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'",
      script_hash, connect);
}

std::vector<std::string> monitor_origins() {
  std::vector<std::string> out;
  for (const auto& url : {settings::connectivity_check_url(), settings::speed_test_url()}) {
    std::string o = web_origin(url);
    if (!o.empty() && std::ranges::find(out, o) == out.end()) out.push_back(std::move(o));
  }
  return out;
}

}  // namespace corvane::desktop
