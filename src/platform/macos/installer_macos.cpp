#include "platform/macos/installer_macos.hpp"

#include "platform/macos/open_macos.hpp"

namespace corvane::platform::macos {

namespace {

runtime::ProcessRequest open_disk_image(const std::string& path, const DesktopSession*) {
  return open_file_command(path);
}

// `open` is given the downloaded image where it lies.
Result<std::string> in_place(const std::string& path, const DesktopSession*) { return path; }

}  // namespace

const Installer& installer() {
  static const Installer form{"mac", "dmg", "Failed to open DMG: ", &open_disk_image, &in_place};
  return form;
}

}  // namespace corvane::platform::macos
