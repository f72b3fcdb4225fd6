// The restore run in this process: the platform's reset with the real process runner, and the
// guardian entry point that uses it. They live apart from guardian.cpp and restore_plan.cpp
// because the Linux reset reaches dconf over the session bus with GIO: the guardian program
// (tools/guardian), which waits without doing any of this, links those two files and none of
// this one, and so loads none of GIO's libraries while it waits.
#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/guardian.hpp"
#include "platform/restore_plan.hpp"

namespace corvane::platform {

AdblockReset restore_system_settings(std::shared_ptr<runtime::ProcessRunner> runner, const RestorePlan& plan) {
  try {
    return detail::restore_natively(std::move(runner), plan);
  } catch (const std::exception& e) {
    AdblockReset outcome;
    outcome.errors.push_back(Error(Error::Code::other, e.what()));
    return outcome;
  }
}

void Guardian::restore_here(const RestorePlan& plan) {
  const auto started = std::chrono::steady_clock::now();
  auto outcome = restore_system_settings(std::make_shared<runtime::SystemProcessRunner>(), plan);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  for (const auto& e : outcome.errors) std::fprintf(stderr, "corvane guardian: %s\n", e.describe().c_str());
  std::fprintf(stderr,
               "corvane guardian: settings restored after the application ended (proxy %s, QUIC block %s) in %lld ms\n",
               outcome.proxy_restored ? "put back" : "not ours or none", outcome.quic_removed ? "removed" : "none",
               static_cast<long long>(ms.count()));
}

void Guardian::run_if_requested(int argc, char** argv) { run_if_requested(argc, argv, restore_here); }

}  // namespace corvane::platform
