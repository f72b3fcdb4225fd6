/*
 * Turns the backend's configuration reply into the records connect uses, and keeps the client's
 * WireGuard key in the keychain. at_path and text_at walk nested JSON objects and yield nothing on
 * any missing member or wrong type. That lets read_client_config fail on the first required member
 * that is absent, while optional members fall back to defaults. connection_info then rereads the
 * same reply for the server summaries and relay path, and copies the rest from the already checked
 * ClientConfig. parse_socket_address checks the peer endpoint.
 */
#include "commands/connection.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <openssl/rand.h>

#include <charconv>
#include <span>

#include "text/trim.hpp"

namespace corvane::commands {

namespace {

using errors::AppError;
namespace ip = boost::asio::ip;

// The member at the end of `path`, when every level before it is an object.
const boost::json::value* at_path(const boost::json::value& v, std::initializer_list<std::string_view> path) {
  // An empty path yields `v` itself; a string or number met before the last key ends the walk with
  // null.
  const boost::json::value* cur = &v;
  for (auto key : path) {
    const auto* obj = cur->if_object();
    if (!obj) return nullptr;
    cur = obj->if_contains(key);
    if (!cur) return nullptr;
  }
  return cur;
}

std::optional<std::string> text_at(const boost::json::value& v, std::initializer_list<std::string_view> path) {
  const auto* m = at_path(v, path);
  // A number or other non-string member reads as absent, the same as a missing one.
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

// Integers keep their low 16 bits, so 70000 becomes 4464. Negatives, fractions such as 443.5,
// doubles at or past 2^64 and non-numbers give nothing.
std::optional<std::uint16_t> port_bits(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64() < 0 ? std::nullopt : std::optional<std::uint16_t>(v.get_int64() & 0xFFFF);
  if (v.is_uint64()) return static_cast<std::uint16_t>(v.get_uint64() & 0xFFFF);
  if (v.is_double()) {
    const double d = v.get_double();
    if (d < 0 || d != static_cast<double>(static_cast<std::uint64_t>(d)) || d >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(d) & 0xFFFF);
  }
  return std::nullopt;
}

}  // namespace

Result<ip::udp::endpoint> parse_socket_address(std::string_view text) {
  const auto invalid = [] {
    return std::unexpected(Error(Error::Code::invalid_input, "invalid socket address syntax"));
  };
  std::string_view host, port;
  // Bracketed text splits at "]:", so "[::1]:51820" gives host "::1" and port "51820"; an IPv4
  // address in brackets is refused below.
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return invalid();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Unbracketed text splits at its last colon and refuses any other colon, so a bare IPv6
    // literal such as "::1:80" is invalid.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return invalid();
  }
  std::uint16_t p = 0;
  // The port must be all digits and fit in 16 bits: both "" and "70000" are refused before the
  // host is parsed.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || port.front() == '+')
    return invalid();
  boost::system::error_code aec;
  auto addr = ip::make_address(std::string(host), aec);
  if (aec || (text.starts_with('[') && !addr.is_v6())) return invalid();
  return ip::udp::endpoint(addr, p);
}

state::ServerSummary parse_server_summary(const boost::json::value& value) {
  state::ServerSummary s;
  if (auto id = text_at(value, {"id"})) {
    if (auto u = json::Uuid::parse(*id)) s.id = *u;
  }
  s.hostname = text_at(value, {"hostname"}).value_or("unknown");
  s.city = text_at(value, {"city"}).value_or("unknown");
  s.region = text_at(value, {"region"}).value_or("unknown");
  s.country_code = text_at(value, {"country_code"}).value_or("??");
  return s;
}

std::expected<ClientConfig, AppError> read_client_config(const boost::json::value& reply) {
  ClientConfig c;
  auto ip_text = text_at(reply, {"assigned_ip"});
  if (!ip_text) return std::unexpected(AppError::network("Missing assigned_ip in response"));
  boost::system::error_code ec;
  c.assigned_ip = ip::make_address_v4(*ip_text, ec);
  if (ec) return std::unexpected(AppError::network("Invalid assigned_ip: " + ec.message()));

  auto key = text_at(reply, {"wireguard_config", "peer", "public_key"});
  if (!key) return std::unexpected(AppError::network("Missing server public_key in response"));
  c.public_key_text = *key;

  auto endpoint = text_at(reply, {"wireguard_config", "peer", "endpoint"});
  if (!endpoint) return std::unexpected(AppError::network("Missing endpoint in response"));
  auto ep = parse_socket_address(*endpoint);
  if (!ep) return std::unexpected(AppError::from(std::move(ep.error()).wrap("Invalid endpoint", Error::Code::network)));
  c.endpoint_text = *endpoint;
  c.endpoint = *ep;

  // A missing DNS member uses the two defaults. Pieces are split on commas and trimmed, and empty
  // ones are kept, so "a,,b" yields three entries.
  const std::string dns = text_at(reply, {"wireguard_config", "interface", "dns"}).value_or("1.1.1.1, 8.8.8.8");
  std::size_t from = 0;
  while (true) {
    auto comma = dns.find(',', from);
    c.dns.emplace_back(text::trim(std::string_view(dns).substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }

  auto server_key = wireguard::public_key_from_base64(*key);
  if (!server_key) {
    // A cause is the Base64 fault; without one the text decoded to another length.
    if (const Error* fault = server_key.error().cause())
      return std::unexpected(AppError::network("Invalid server public key: " + fault->message()));
    return std::unexpected(AppError::network("Server public key must be 32 bytes"));
  }
  c.server_public_key = *server_key;

  c.session_id = json::Uuid::new_v4();
  if (auto id = text_at(reply, {"session_id"})) {
    if (auto u = json::Uuid::parse(*id)) c.session_id = *u;
  }
  c.bonding_session_token = text_at(reply, {"bonding_session_token"});
  // A bonding_port that is present but unreadable leaves the port empty, the same as an absent
  // one.
  if (const auto* p = at_path(reply, {"bonding_port"})) c.bonding_port = port_bits(*p);
  return c;
}

state::ConnectionInfo connection_info(const ClientConfig& c, const boost::json::value& reply, bool bonding_requested) {
  // A missing entry or exit server is read from JSON null, which parse_server_summary turns into
  // its defaults.
  static const boost::json::value null_value;
  state::ConnectionInfo info;
  info.session_id = c.session_id;
  info.assigned_ip = c.assigned_ip.to_string();
  info.server_public_key = c.public_key_text;
  info.endpoint = c.endpoint_text;
  const auto* entry = at_path(reply, {"entry_server"});
  const auto* exit = at_path(reply, {"exit_server"});
  info.entry_server = parse_server_summary(entry ? *entry : null_value);
  info.exit_server = parse_server_summary(exit ? *exit : null_value);
  // Relay entries that are not strings or not UUIDs are dropped; the rest keep their order.
  if (const auto* path = at_path(reply, {"relay_path"}); path && path->is_array()) {
    for (const auto& e : path->get_array()) {
      if (!e.is_string()) continue;
      if (auto u = json::Uuid::parse(std::string_view(e.get_string()))) info.relay_path.push_back(*u);
    }
  }
  info.dns = c.dns;
  // Bonding counts as on only when it was asked for and the reply granted a token.
  info.bonding_enabled = bonding_requested && c.bonding_session_token.has_value();
  info.bonding_session_token = c.bonding_session_token;
  return info;
}

std::expected<WgKeyPair, AppError> get_or_create_wg_keypair(const keychain::Keychain& kc) {
  auto stored = kc.load(keychain::WG_PRIVATE_KEY);
  if (!stored) return std::unexpected(AppError::from(stored.error()));
  if (!*stored) {
    std::array<std::uint8_t, wireguard::KEY_LEN> raw{};
    // Without random bytes no key is made, and the call fails.
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
      return std::unexpected(AppError::other("No secure random source for the WireGuard key"));
    wireguard::SecretKey key{std::span<const std::uint8_t, wireguard::KEY_LEN>(raw)};
    // The raw bytes are wiped once the key has been built from them.
    OPENSSL_cleanse(raw.data(), raw.size());
    const std::string text = wireguard::key_to_base64(key.bytes());
    // The key is returned only after the keychain holds it; if storing fails, the new key is
    // dropped and the next call makes another.
    if (auto r = kc.store(keychain::WG_PRIVATE_KEY, text); !r) return std::unexpected(AppError::from(r.error()));
    return WgKeyPair{key, wireguard::key_to_base64(wireguard::public_key_of(key))};
  }
  // A cause means the Base64 itself is bad; no cause means it decoded to the wrong length.
  auto key = wireguard::secret_key_from_base64(**stored);
  if (!key) {
    if (const Error* fault = key.error().cause())
      return std::unexpected(AppError::other("Invalid stored WG key: " + fault->message()));
    return std::unexpected(AppError::other("Stored WG key is not 32 bytes"));
  }
  // The public key is recomputed from the secret on every call; only the secret is stored.
  return WgKeyPair{*key, wireguard::key_to_base64(wireguard::public_key_of(*key))};
}

}  // namespace corvane::commands
