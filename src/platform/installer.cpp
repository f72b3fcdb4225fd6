/*
 * Chooses the installer at compile time: the macOS table on Apple builds, and the Linux table on
 * every other platform.
 */
#include "platform/installer.hpp"

#if defined(__APPLE__)
#include "platform/macos/installer_macos.hpp"
#else
#include "platform/linux/installer_linux.hpp"
#endif

namespace corvane::platform {

const Installer& native_installer() {
#if defined(__APPLE__)
  return macos::installer();
#else
  return linux_backend::installer();
#endif
}

}  // namespace corvane::platform
