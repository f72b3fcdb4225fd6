/*
 * Picks this platform's AdblockSystem backend at compile time: macOS builds forward to the macOS
 * factory, all others to the Linux one, with the runner and options passed on unchanged.
 */
#include "platform/adblock_system.hpp"

#if defined(__APPLE__)
#include "platform/macos/adblock_macos.hpp"
#else
#include "platform/linux/adblock_system_linux.hpp"
#endif

namespace corvane::platform {

std::shared_ptr<AdblockSystem> make_adblock_system(std::shared_ptr<runtime::ProcessRunner> runner,
                                                   AdblockSystemOptions options) {
#if defined(__APPLE__)
  return macos::make_adblock_system(std::move(runner), std::move(options));
#else
  return linux_adblock::make_adblock_system(std::move(runner), std::move(options));
#endif
}

}  // namespace corvane::platform
