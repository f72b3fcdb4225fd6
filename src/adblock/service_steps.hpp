// What the ad blocker's service files share (service.cpp: creation, stop and the engine's jobs;
// service_start.cpp: the start sequence, which alone needs the proxy's types).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "adblock/task_handle.hpp"

namespace corvane::adblock::detail {

inline constexpr const char* LOG = "adblock::service";

// Aborts the task and waits (bounded) for it to end, so its port is free again.
boost::asio::awaitable<void> abort_and_wait(std::shared_ptr<TaskHandle> handle);

}  // namespace corvane::adblock::detail
