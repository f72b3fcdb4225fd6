/*
 * Turns a RestorePlan into one line of key=value items joined by '&', and back. Every value is
 * percent-encoded, so '&', '=' and a line feed never appear inside one. decode_restore_plan splits
 * on those, refuses a repeated key other than env, and requires v=1, a host and a numeric port.
 */
#include "platform/restore_plan.hpp"

#include <charconv>
#include <map>

namespace corvane::platform {
namespace {

std::string pct(std::string_view v) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    // Letters, digits and - . _ / : stay as they are; every other byte becomes %XX in upper-case
    // hex, so a space becomes %20 and '&' becomes %26.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '/' || c == ':') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> unpct(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    // A '%' needs two characters after it: "%4" at the end of the text gives none.
    if (i + 2 >= v.size()) return std::nullopt;
    unsigned value = 0;
    auto [p, ec] = std::from_chars(v.data() + i + 1, v.data() + i + 3, value, 16);
    // Both characters must be hex digits, so "%G1" gives none.
    if (ec != std::errc{} || p != v.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

template <typename Int>
std::optional<Int> number(std::string_view v) {
  Int n{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be the number: "12x" and the empty text give none, and so does a value
  // outside the type's range.
  if (v.empty() || ec != std::errc{} || p != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string encode_restore_plan(const RestorePlan& plan) {
  std::string out = "v=1";
  auto add = [&](std::string_view key, std::string_view value) {
    out += '&';
    out += key;
    out += '=';
    out += pct(value);
  };
  add("host", plan.proxy_host);
  add("port", std::to_string(plan.proxy_port));
  // uid, gid and env are written only with a desktop user; decoding builds one only when uid is
  // present.
  if (plan.desktop_user) {
    add("uid", std::to_string(plan.desktop_user->uid));
    add("gid", std::to_string(plan.desktop_user->gid));
    for (const auto& e : plan.desktop_user->environment) add("env", e);
  }
  add("state_dir", plan.state_dir.string());
  add("mac_service", plan.mac_service);
  return out;
}

std::optional<RestorePlan> decode_restore_plan(std::string_view text) {
  std::multimap<std::string, std::string> fields;
  while (!text.empty()) {
    auto amp = text.find('&');
    auto item = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto value = unpct(item.substr(eq + 1));
    if (!value) return std::nullopt;
    std::string key(item.substr(0, eq));
    if (key != "env" && fields.count(key)) return std::nullopt;  // one value per key, but env
    fields.emplace(std::move(key), std::move(*value));
  }
  auto one = [&](const std::string& key) -> std::optional<std::string> {
    auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  };
  // one returns the first value stored for a key; v must be present and exactly "1".
  if (one("v") != "1") return std::nullopt;
  RestorePlan plan;
  auto host = one("host");
  auto port = one("port") ? number<int>(*one("port")) : std::nullopt;
  if (!host || !port) return std::nullopt;
  plan.proxy_host = *host;
  plan.proxy_port = *port;
  if (auto uid = one("uid")) {
    auto u = number<uid_t>(*uid);
    auto g = one("gid") ? number<gid_t>(*one("gid")) : std::nullopt;
    if (!u || !g) return std::nullopt;
    // Every env value is collected; a multimap keeps equal keys in insertion order, so the
    // environment comes back in the order it was written.
    runtime::RunAs as{*u, *g, {}};
    auto [b, e] = fields.equal_range("env");
    for (auto it = b; it != e; ++it) as.environment.push_back(it->second);
    plan.desktop_user = std::move(as);
  }
  // state_dir and mac_service may be absent from the text and then become empty.
  plan.state_dir = one("state_dir").value_or("");
  plan.mac_service = one("mac_service").value_or("");
  return plan;
}

}  // namespace corvane::platform
