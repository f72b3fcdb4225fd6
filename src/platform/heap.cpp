/*
 * Thin controls over glibc's heap; on other C libraries both functions have empty bodies.
 */
#include "platform/heap.hpp"

#include <mutex>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace corvane::platform {

void release_free_heap_pages() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

void hold_heap_thresholds() {
#ifdef __GLIBC__
  static std::once_flag once;
  // call_once sets the thresholds a single time, even when several threads make the first call
  // together.
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  });
#endif
}

}  // namespace corvane::platform
