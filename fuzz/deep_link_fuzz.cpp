// libFuzzer target: deep-link deliveries arrive from other local processes over the URL socket.
// Whatever is accepted, the line that announces it must never carry a query or a fragment (they
// hold the one-time authorization code).
#include "desktop/deep_link.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace desktop = corvane::desktop;

namespace {

void check_delivery(const desktop::DeepLinkDelivery& d) {
  if (d.announcement.find_first_of("?#") != std::string::npos) std::abort();
  for (const auto& url : d.oauth_callbacks)
    if (url.find("auth/callback") == std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // As the payload itself, and as the one URL of a well-formed payload.
  if (const auto d = desktop::handle_deep_link(text)) check_delivery(*d);
  boost::json::array one;
  one.emplace_back(boost::json::string_view(text.data(), text.size()));
  if (const auto d = desktop::handle_deep_link(boost::json::serialize(one))) check_delivery(*d);
  return 0;
}
