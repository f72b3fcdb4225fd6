/*
 * Strips connection-only fields from messages, recognises WebSocket upgrades, and frames and sends
 * the whole replies the proxy passes to the browser. A reply is first fitted by drop_hop_by_hop
 * and frame_reply; each send overload then renders its head as text and hands it with the body to
 * send_whole, which gathers everything into one write under the keep-alive deadline.
 */
#include "mitm/messages.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <string>
#include <vector>

#include "text/case.hpp"

namespace corvane::mitm {

using text::iequals;

void drop_hop_by_hop(http::fields& fields, bool keep_upgrade) {
  // Tokens listed in Connection name more hop-by-hop fields.
  std::vector<std::string> listed;
  // A message may carry several Connection fields, so every one is scanned; each comma-separated
  // token is trimmed of spaces and tabs, and empty tokens (",," or a trailing comma) are skipped.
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
    // These three survive even when listed: Upgrade is left to keep_upgrade below, and the other
    // two frame the body.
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
  // Upgrade must equal "websocket" ignoring case, while Connection only has to contain "upgrade"
  // after lowercasing, so "keep-alive, Upgrade" passes.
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
  // Only a reply with no framing yet gets prepare_payload, so a length or chunking the hook set is
  // kept.
  if (!bodiless && !r.has_content_length() && !r.chunked()) r.prepare_payload();
  r.keep_alive(keep);
}

Reply simple_reply(http::status status, unsigned version) {
  Reply r(status, version);
  r.keep_alive(false);
  r.prepare_payload();
  return r;
}

namespace {

// Head and body in one write; a chunked one goes as a single chunk and the last one.
asio::awaitable<bool> send_whole(Session& s, AnyStream& stream, const std::string& head, std::string_view body,
                                 bool chunked) {
  s.arm(s.server->options.keep_alive_timeout);
  // to_chars is bounded at 16 hex digits, leaving room for the CRLF: a 300-byte body gives
  // "12c\r\n".
  std::array<char, 24> size_line;
  std::array<asio::const_buffer, 5> pieces{asio::buffer(head), asio::buffer(body)};
  std::size_t count = 2;
  if (chunked) {
    static constexpr std::string_view crlf = "\r\n";
    static constexpr std::string_view last = "0\r\n\r\n";
    // Chunked pieces are head, size line, body, CRLF and the last chunk, five at most; an empty
    // body sends only head and last chunk.
    count = 1;
    if (!body.empty()) {
      char* end = std::to_chars(size_line.data(), size_line.data() + 16, body.size(), 16).ptr;
      *end++ = '\r';
      *end++ = '\n';
      pieces[count++] = asio::buffer(size_line.data(), static_cast<std::size_t>(end - size_line.data()));
      pieces[count++] = asio::buffer(body);
      pieces[count++] = asio::buffer(crlf);
    }
    pieces[count++] = asio::buffer(last);
  }
  const error_code ec = co_await write_all(stream, pieces.data(), count);
  // write_all yields an error code, so true means the whole write succeeded.
  co_return !ec;
}

}  // namespace

asio::awaitable<bool> send(Session& s, AnyStream& stream, Reply& msg) {
  const std::string head = head_text(msg);
  co_return co_await send_whole(s, stream, head, msg.body(), msg.chunked());
}

asio::awaitable<bool> send(Session& s, AnyStream& stream, http::response<http::empty_body>& msg) {
  const std::string head = head_text(msg);
  // An empty body still gets its terminating chunk when the head says chunked.
  co_return co_await send_whole(s, stream, head, std::string_view(), msg.chunked());
}

}  // namespace corvane::mitm
