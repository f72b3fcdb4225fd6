#pragma once
// Awaitable forms of the blocking transfers: the transfer runs on the runtime's blocking pool
// and the awaiting coroutine resumes on its own executor. Stream callbacks run on the blocking
// pool's thread.
#include <boost/asio/awaitable.hpp>

#include "http/http.hpp"
#include "runtime/runtime.hpp"

namespace corvane::http {

// The request and handler live in this coroutine's frame until the transfer is over, so the
// blocking job only borrows them (and stays trivially copyable). Each job is a named local
// before the co_await: g++ 12 destroys closure temporaries inside a co_await expression twice.
// `detail`, when given, must outlive the await.
inline boost::asio::awaitable<Result<Response>> async_perform(const Client& client, Request request,
                                                             FailureDetail* detail = nullptr) {
  const Request* req = &request;
  auto job = [&client, req, detail] { return client.perform(*req, detail); };
  auto result = co_await runtime::run_blocking(std::move(job));
  co_return result;
}

inline boost::asio::awaitable<Result<StreamResult>> async_stream(const Client& client, Request request,
                                                                 StreamHandler handler,
                                                                 FailureDetail* detail = nullptr) {
  const Request* req = &request;
  const StreamHandler* h = &handler;
  auto job = [&client, req, h, detail] { return client.stream(*req, *h, detail); };
  auto result = co_await runtime::run_blocking(std::move(job));
  co_return result;
}

}  // namespace corvane::http
