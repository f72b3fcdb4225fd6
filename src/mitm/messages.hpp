#pragma once
// What the proxy does to the messages it passes on and the replies it makes, private to
// src/mitm: hop-by-hop fields, the framing of a whole reply, and sending one.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/string_body.hpp>

#include "mitm/server.hpp"
#include "mitm/stream_io.hpp"

namespace corvane::mitm {

// Drops the fields that belong to one connection only (and those its Connection field names).
void drop_hop_by_hop(http::fields& fields, bool keep_upgrade);

bool is_websocket_upgrade(const RequestHead& req);

// Fits a whole reply to the browser's connection. An HTTP/1.0 browser cannot read chunks; the
// body is all here, so its length says where it ends. A 1xx, 204 or 304 is bodiless by its
// status and gets no length of ours (a 204 must carry none, a 304's would describe the page).
void frame_reply(Reply& r, unsigned version, bool keep);

Reply simple_reply(http::status status, unsigned version);

// Sends `msg` to the browser under the keep-alive time-out; false when the write failed.
asio::awaitable<bool> send(Session& s, AnyStream& stream, Reply& msg);
asio::awaitable<bool> send(Session& s, AnyStream& stream, http::response<http::empty_body>& msg);

}  // namespace corvane::mitm
