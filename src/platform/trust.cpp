#include "platform/trust.hpp"

#if defined(__APPLE__)
#include "platform/macos/trust_macos.hpp"
#else
#include "platform/linux/trust_linux.hpp"
#endif

namespace corvane::platform {

std::unique_ptr<TrustStore> make_trust_store(std::shared_ptr<runtime::ProcessRunner> runner, TrustOptions options) {
#if defined(__APPLE__)
  return macos::make_trust_store(std::move(runner), std::move(options));
#else
  return linux_trust::make_trust_store(std::move(runner), std::move(options));
#endif
}

}  // namespace corvane::platform
