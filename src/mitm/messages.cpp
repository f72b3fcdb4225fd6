#include "mitm/messages.hpp"

#include <boost/beast/http/write.hpp>

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "mitm/stream_io.hpp"
#include "text/case.hpp"

namespace corvane::mitm {

using text::iequals;

void drop_hop_by_hop(http::fields& fields, bool keep_upgrade) {
  // Tokens listed in Connection name more hop-by-hop fields.
  std::vector<std::string> listed;
  for (const auto& f : fields) {
    if (f.name() != http::field::connection) continue;
    std::string_view v = f.value();
    while (!v.empty()) {
      const auto comma = v.find(',');
      std::string_view token = v.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (!token.empty()) listed.emplace_back(token);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  for (const auto& name : listed) {
    if (iequals(name, "upgrade") || iequals(name, "transfer-encoding") || iequals(name, "content-length")) continue;
    fields.erase(name);
  }
  fields.erase(http::field::connection);
  fields.erase(http::field::keep_alive);
  fields.erase("Proxy-Connection");
  fields.erase(http::field::proxy_authenticate);
  fields.erase(http::field::proxy_authorization);
  fields.erase(http::field::te);
  fields.erase(http::field::trailer);
  if (!keep_upgrade) fields.erase(http::field::upgrade);
}

bool is_websocket_upgrade(const RequestHead& req) {
  const auto up = req[http::field::upgrade];
  if (up.empty() || !iequals(up, "websocket")) return false;
  const std::string conn(req[http::field::connection]);
  std::string lower;
  for (char c : conn) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("upgrade") != std::string::npos;
}

void frame_reply(Reply& r, unsigned version, bool keep) {
  r.version(version);
  if (version < 11 && r.chunked()) r.chunked(false);
  const unsigned status = r.result_int();
  const bool bodiless = status < 200 || status == 204 || status == 304;
  if (!bodiless && !r.has_content_length() && !r.chunked()) r.prepare_payload();
  r.keep_alive(keep);
}

Reply simple_reply(http::status status, unsigned version) {
  Reply r(status, version);
  r.keep_alive(false);
  r.prepare_payload();
  return r;
}

template <class Stream, class Body>
asio::awaitable<bool> send(Session& s, Stream& stream, http::response<Body>& msg) {
  s.arm(s.server->options.keep_alive_timeout);
  if (!msg.chunked()) {
    // Head and body in one write.
    const std::string head = head_text(msg);
    std::array<asio::const_buffer, 2> both{asio::buffer(head), asio::const_buffer()};
    if constexpr (std::is_same_v<Body, http::string_body>) both[1] = asio::buffer(msg.body());
    co_return !co_await write_all(stream, both);
  }
  auto [ec, n] = co_await http::async_write(stream, msg, tuple_awaitable);
  co_return !ec;
}

template asio::awaitable<bool> send(Session&, tcp::socket&, http::response<http::string_body>&);
template asio::awaitable<bool> send(Session&, TlsStream&, http::response<http::string_body>&);
template asio::awaitable<bool> send(Session&, tcp::socket&, http::response<http::empty_body>&);
template asio::awaitable<bool> send(Session&, TlsStream&, http::response<http::empty_body>&);

}  // namespace corvane::mitm
