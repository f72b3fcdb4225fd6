#pragma once
// One request and its response on an upstream connection, private to src/mitm.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "mitm/server.hpp"
#include "mitm/stream_io.hpp"

namespace corvane::mitm {

// The request being forwarded, as forward() hands it to each exchange it tries.
struct BrowserRequest {
  Session& s;
  AnyStream& client;  // the browser's stream (its socket, or TLS over it)
  beast::flat_buffer& client_buf;
  http::request_parser<http::buffer_body>& req_parser;  // the request, its head read
  Handler& handler;                                     // this request's copy
  const RequestHead& hook_head;                         // the request as the hooks saw it
  bool client_keep_alive;
};

// One try of the request on one upstream connection.
struct Exchange : BrowserRequest {
  Upstream& up;
  AnyStream& up_stream;  // up's socket, or its TLS stream
  bool reused;           // taken from the pool or kept: it may turn out dead
  // Set when a reused connection turned out dead before any response byte: the caller then
  // takes a fresh one and tries again.
  bool retry;
};

// Sends the request, relays the response (or the hook's answer in its place) and returns
// whether the browser's connection may serve another request. Marks `up` reusable by setting
// its idle_since to max.
asio::awaitable<bool> exchange_on(Exchange& x);

}  // namespace corvane::mitm
