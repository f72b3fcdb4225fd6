#include "platform/linux/installer_linux.hpp"

#include <chrono>

#include "platform/open.hpp"

namespace corvane::platform::linux_backend {

namespace {

runtime::ProcessRequest open_package(const std::string& path, const DesktopSession* session) {
  runtime::ProcessRequest r = open_command(path);
  r.timeout = std::chrono::hours(1);
  if (session && session->uid != 0) r.run_as = runtime::RunAs{session->uid, session->gid, session->environment()};
  return r;
}

}  // namespace

const Installer& installer() {
  static const Installer form{"linux", "deb", "Failed to open installer: ", &open_package};
  return form;
}

}  // namespace corvane::platform::linux_backend

namespace corvane::platform {

const Installer& native_installer() { return linux_backend::installer(); }

}  // namespace corvane::platform
