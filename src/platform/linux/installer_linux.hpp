#pragma once
// The Linux installer: a .deb opened with `xdg-open` as the desktop user, in that user's
// session, so the desktop's software installer shows it and asks for authorisation itself.
#include "platform/installer.hpp"

namespace corvane::platform::linux_backend {

const Installer& installer();

}  // namespace corvane::platform::linux_backend
