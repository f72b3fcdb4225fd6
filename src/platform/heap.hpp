// The C library's heap, where the process's footprint depends on it. Without glibc both calls
// do nothing.
#pragma once

namespace corvane::platform {

// Hands the pages of freed blocks back to the system. glibc keeps freed space in its arenas
// (one per thread that allocated) until it is trimmed, counted in the resident set.
void release_free_heap_pages();

// Fixes the allocator's mmap and trim thresholds at glibc's starting values, once per process.
// glibc raises both on its own each time a large block is freed (up to 32 and 64 MiB): after
// the first large table is freed, the next ones come from the arenas instead of mappings of
// their own, and up to 64 MiB of free space at the top of each arena stays resident. Fixed
// thresholds keep large tables in mappings that go back when freed, and let freed tops be
// trimmed.
void hold_heap_thresholds();

}  // namespace corvane::platform
