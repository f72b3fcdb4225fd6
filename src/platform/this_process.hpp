#pragma once
// Facts about this process and small things done to it, where each system has its own call:
// for the guardian, which is forked or started from this program and outlives it.
#include <filesystem>

namespace corvane::platform {

// A path that starts this process's own program, even when its file was replaced since it
// started (an update): /proc/self/exe on Linux; empty where there is none.
std::filesystem::path running_program();

// The number of threads of this process; 0 when unknown.
int thread_count();

// The name the process list shows for this process (at most 15 characters are kept).
void set_process_name(const char* name);

// A file in memory alone, with no name in any folder, for the caller to close: its descriptor,
// or -1 with errno set.
int open_memory_file(const char* name);

}  // namespace corvane::platform
