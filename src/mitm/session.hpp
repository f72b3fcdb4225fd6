#pragma once
// A browser's connection served as HTTP, private to src/mitm: requests read one after another,
// each forwarded upstream (or answered by the request hook); a CONNECT on the listener opens a
// tunnel (intercept.cpp), inside which requests are served the same way.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <memory>
#include <optional>

#include "mitm/server.hpp"
#include "mitm/stream_io.hpp"

namespace corvane::mitm {

// Serves a new connection until it ends, then gives its kept upstream connection back.
asio::awaitable<void> run_session(std::shared_ptr<Session> s);

// Serves HTTP requests on `stream` until the connection ends. `tunnel`: the authority and
// scheme of the CONNECT tunnel the stream lives in (none on the listener itself).
asio::awaitable<void> serve_http(Session& s, AnyStream& stream, beast::flat_buffer& buf,
                                 const std::optional<Target>& tunnel);

// A CONNECT read on the listener (its head in `p`, what followed it in `buf`): the tunnel
// refused, relayed untouched, or served here.
asio::awaitable<void> handle_connect(Session& s, beast::flat_buffer& buf, http::request_parser<http::buffer_body>& p);

}  // namespace corvane::mitm
