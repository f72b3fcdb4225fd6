#pragma once
// Delivery of URLs opened with the application's scheme ("corvane://…").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::desktop {

struct DeepLinkDelivery {
  // The line announcing the delivery, with every URL shown without user info, query and
  // fragment (the query carries the one-time authorization code).
  std::string announcement;
  // Each URL (normalised text, query included) that contains "auth/callback", in order: one
  // "oauth-callback" event each.
  std::vector<std::string> oauth_callbacks;
};

// Whether `url` is a deep link: an absolute URL of the application's scheme ("corvane:", in
// any case). Only such URLs can come through the URL scheme; anything else is refused.
bool is_deep_link(std::string_view url);

// Handles one delivery whose payload is the JSON text of an array of deep links. A payload that
// is not such an array, or holds one invalid URL or a URL of another scheme, is dropped whole:
// no line, no event.
std::optional<DeepLinkDelivery> handle_deep_link(std::string_view payload);

}  // namespace corvane::desktop
