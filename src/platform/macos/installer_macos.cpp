#include "platform/macos/installer_macos.hpp"

#include "platform/macos/open_macos.hpp"

namespace corvane::platform::macos {

namespace {

runtime::ProcessRequest open_disk_image(const std::string& path, const DesktopSession*) {
  return open_file_command(path);
}

}  // namespace

const Installer& installer() {
  static const Installer form{"mac", "dmg", "Failed to open DMG: ", &open_disk_image};
  return form;
}

}  // namespace corvane::platform::macos
