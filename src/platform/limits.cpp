/*
 * Raises the open-descriptor soft limit to the hard limit with getrlimit and setrlimit.
 */
#include "platform/limits.hpp"

#include <cerrno>

#include "errors/os_error.hpp"

namespace corvane::platform {
namespace {

Error limit_error(int err) { return Error(Error::Code::io, errors::os_error_description(err)).with_errno(err); }

}  // namespace

Result<rlim_t> raise_descriptor_limit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return std::unexpected(limit_error(errno));
  // When the soft limit already equals the hard limit, including both unlimited, setrlimit is
  // never called.
  if (l.rlim_cur == l.rlim_max) return l.rlim_cur;
  l.rlim_cur = l.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &l) != 0) return std::unexpected(limit_error(errno));
  return l.rlim_cur;
}

}  // namespace corvane::platform
