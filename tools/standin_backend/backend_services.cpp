// The update service and the two IP-geolocation services.
#include "standin_backend/backend.hpp"

#include <boost/json.hpp>

#include <algorithm>

#include "standin_backend/backend_internal.hpp"

namespace corvane::standin {

namespace json = boost::json;
using namespace detail;

namespace {

// Reads each dot-separated part up to its first non-digit, so "2.1-beta" gives {2, 1}. Stopping
// once past one million keeps n from overflowing.
std::vector<int> version_parts(std::string_view v) {
  std::vector<int> out;
  for (auto& p : split(v, '.')) {
    int n = 0;
    for (char c : p) {
      if (c < '0' || c > '9') break;
      n = n * 10 + (c - '0');
      if (n > 1000000) break;
    }
    out.push_back(n);
  }
  return out;
}

// Both lists are zero-padded to equal length before the lexicographic vector comparison. So "1.2"
// equals "1.2.0", and "1.10" is newer than "1.9".
bool newer(std::string_view latest, std::string_view current) {
  auto a = version_parts(latest), b = version_parts(current);
  std::size_t n = std::max(a.size(), b.size());
  a.resize(n);
  b.resize(n);
  return a > b;
}

}  // namespace

// Only update_available depends on the client's version. The other fields always describe the
// configured latest build, and download_url points at the prefix update_download strips.
Reply StandinBackend::update_check(const RecordedRequest& req) {
  auto platform = req.query_param("platform");
  auto current = req.query_param("current");
  if (!platform || !current) return Reply::json(400, R"({"error":"platform and current are required"})");
  std::lock_guard lock(m_);
  const auto& u = config_.update;
  bool available = newer(u.latest_version, *current);
  json::object reply{{"update_available", available},
                     {"latest_version", u.latest_version},
                     {"download_url", "/api/update/download/" + u.file_name},
                     {"release_notes", u.release_notes},
                     {"file_name", u.file_name},
                     {"file_size", u.payload_size}};
  return Reply::json(200, json::serialize(reply));
}

Reply StandinBackend::update_download(const RecordedRequest& req) {
  std::lock_guard lock(m_);
  const auto& u = config_.update;
  // The name is whatever follows the download prefix and must equal the configured file name
  // exactly.
  std::string name = req.path.substr(std::string_view("/api/update/download/").size());
  if (name != u.file_name) return Reply::json(404, R"({"error":"No such build"})");
  Reply r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.body.resize(u.payload_size);
  // The body is a deterministic byte pattern of the configured size, so clients can check length
  // and contents without a stored file.
  for (std::size_t i = 0; i < r.body.size(); ++i) r.body[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  r.chunked = u.chunked;
  // Builds ceil(payload/piece) equal piece sizes; the writer trims the last one. For example,
  // payload 10 with piece 4 gives {4,4,4}, written as 4, 4 and 2 bytes.
  if (u.piece_size > 0 && u.payload_size > u.piece_size) {
    for (std::size_t off = 0; off < u.payload_size; off += u.piece_size) r.pieces.push_back(u.piece_size);
  }
  r.piece_delay = u.piece_delay;
  return r;
}

Reply StandinBackend::geo_primary(const RecordedRequest& req) {
  std::lock_guard lock(m_);
  const auto& g = config_.geo;
  json::object all{{"status", "success"}, {"countryCode", g.country_code}, {"city", g.city},
                   {"lat", g.latitude},   {"lon", g.longitude},            {"query", "127.0.0.1"}};
  // Without a fields parameter the full record is returned.
  auto fields = req.query_param("fields");
  if (!fields) return Reply::json(200, json::serialize(all));
  json::object out;
  // Requested names are decoded and split on commas. Unknown names are skipped, and the output
  // keeps the caller's order.
  for (auto& f : split(percent_decode(*fields), ',')) {
    if (auto* v = all.if_contains(f)) out[f] = *v;
  }
  return Reply::json(200, json::serialize(out));
}

Reply StandinBackend::geo_fallback(const RecordedRequest&) {
  std::lock_guard lock(m_);
  const auto& g = config_.geo;
  return Reply::json(200, json::serialize(json::object{{"ip", "127.0.0.1"},
                                                       {"city", g.city},
                                                       {"country_code", g.country_code},
                                                       {"latitude", g.latitude},
                                                       {"longitude", g.longitude}}));
}

}  // namespace corvane::standin
