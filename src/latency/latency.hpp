#pragma once
// TCP-connect latency to the relay servers, and where this computer is (IP geolocation).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "http/http.hpp"
#include "json/codec.hpp"
#include "state/records.hpp"

namespace corvane::latency {

inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{3000};

// The port as a TCP port: 0 to 65535, anything else none.
std::optional<std::uint16_t> tcp_port(std::int32_t port);

// The addresses of a host name, looked up by a blocking call (none when it has none). The probe
// runs it on the blocking pool and stops waiting at its time-out: a look-up that never answers
// cannot hold a probe, or the whole ping, past it.
using Resolve = std::function<std::vector<boost::asio::ip::address>(const std::string& host)>;

// The system's resolver (getaddrinfo).
std::vector<boost::asio::ip::address> system_resolve(const std::string& host);

// Whole milliseconds until a TCP handshake with address:port completes (the connection is
// closed at once, nothing is sent), or none on refusal, failure, a bad address or port, or the
// time-out. A name that is not an IP literal is resolved within the same time-out.
boost::asio::awaitable<std::optional<std::uint64_t>> measure_latency(std::string address, std::int32_t port,
                                                                     std::chrono::milliseconds timeout = PROBE_TIMEOUT,
                                                                     Resolve resolve = system_resolve);

// One probe per server, all at once on the calling coroutine's executor; the servers that
// answered, fastest first (equal times keep the list's order).
boost::asio::awaitable<std::vector<state::ServerLatency>> ping_all_servers(
    std::vector<state::RelayServer> servers, std::chrono::milliseconds timeout = PROBE_TIMEOUT,
    Resolve resolve = system_resolve);

struct UserLocation {
  double latitude = 0;
  double longitude = 0;
  std::string city;
  std::string country_code;
  bool operator==(const UserLocation&) const = default;
};
CORVANE_JSON_RECORD(UserLocation, (latitude, longitude, city, country_code))

// UserLocation from a geolocation reply body, with the given member names; none when the body
// is not JSON. Members of the wrong type count as missing.
std::optional<UserLocation> parse_location(std::string_view body, std::string_view lat_key,
                                           std::string_view lon_key, std::string_view city_key,
                                           std::string_view country_key);

// Asks the primary service ("{primary}/json/?fields=lat,lon,city,countryCode"), then the
// fallback ("{fallback}/json/"), through `client` (the backend client's, for its time-outs) and
// without any of the backend's headers. Both failing: an Error with code network, "Failed to get
// user location from all providers".
boost::asio::awaitable<Result<UserLocation>> get_user_location(
    const http::Client& client, std::string primary_url, std::string fallback_url);

}  // namespace corvane::latency
