/*
 * Linux answers about this process: its program path, thread count and name, and anonymous memory
 * files.
 */
#include "platform/this_process.hpp"

#include <sys/mman.h>
#include <sys/prctl.h>

#include <system_error>

namespace corvane::platform {

std::filesystem::path running_program() { return "/proc/self/exe"; }

int thread_count() {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  // There is one entry in /proc/self/task per thread; an error while listing gives 0, not a
  // partial count.
  return ec ? 0 : n;
}

void set_process_name(const char* name) { ::prctl(PR_SET_NAME, name, 0, 0, 0); }

int open_memory_file(const char* name) { return ::memfd_create(name, 0); }

}  // namespace corvane::platform
