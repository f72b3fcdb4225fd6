#pragma once
// Awaitable forms of the blocking transfers: the transfer runs on the runtime's blocking pool
// and the awaiting coroutine resumes on its own executor. Stream callbacks run on the blocking
// pool's thread.
#include <boost/asio/awaitable.hpp>

#include "http/http.hpp"
#include "runtime/runtime.hpp"

namespace corvane::http {

inline boost::asio::awaitable<std::expected<Response, Error>> async_perform(const Client& client, Request request) {
  co_return co_await runtime::run_blocking(
      [&client, request = std::move(request)] { return client.perform(request); });
}

inline boost::asio::awaitable<std::expected<StreamResult, Error>> async_stream(const Client& client, Request request,
                                                                               StreamHandler handler) {
  co_return co_await runtime::run_blocking([&client, request = std::move(request), handler = std::move(handler)] {
    return client.stream(request, handler);
  });
}

}  // namespace corvane::http
