#include "platform/limits.hpp"

#include <cerrno>

namespace corvane::platform {

std::expected<rlim_t, std::error_code> raise_descriptor_limit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (l.rlim_cur == l.rlim_max) return l.rlim_cur;
  l.rlim_cur = l.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &l) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return l.rlim_cur;
}

}  // namespace corvane::platform
