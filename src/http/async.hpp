#pragma once
// Awaitable forms of the blocking transfers: the transfer runs on the runtime's blocking pool
// and the awaiting coroutine resumes on its own executor. Stream callbacks run on the blocking
// pool's thread.
#include <boost/asio/awaitable.hpp>

#include "http/http.hpp"
#include "runtime/runtime.hpp"

namespace corvane::http {

// The request and handler live in this coroutine's frame until the transfer is over, so the
// blocking lambda only borrows them (and stays trivially copyable).
inline boost::asio::awaitable<std::expected<Response, Error>> async_perform(const Client& client, Request request) {
  const Request* req = &request;
  auto result = co_await runtime::run_blocking([&client, req] { return client.perform(*req); });
  co_return result;
}

inline boost::asio::awaitable<std::expected<StreamResult, Error>> async_stream(const Client& client, Request request,
                                                                               StreamHandler handler) {
  const Request* req = &request;
  const StreamHandler* h = &handler;
  auto result = co_await runtime::run_blocking([&client, req, h] { return client.stream(*req, *h); });
  co_return result;
}

}  // namespace corvane::http
