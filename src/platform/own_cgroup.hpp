#pragma once
// A child process put beyond the reach of what stops this process's control group (cgroup) as
// a whole: stopping the unit it runs in, `cgroup.kill`, an out-of-memory kill of the group. A
// session of its own (setsid) escapes signals to the process group and the terminal, not those;
// only another cgroup does. Used for the guardian, which must outlive us to restore.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "errors/error.hpp"

namespace corvane::platform {

// Moves `pid` (a child of ours, not yet doing anything that matters) into a cgroup of its own
// beside this process's, created for it and named "<prefix><pid>"; such cgroups that are empty
// again (their process ended) are removed first. Returns the new cgroup's folder, or an empty
// path when this process sits in the hierarchy's root, which cannot be stopped as a group. An
// error where there is no writable cgroup v2 hierarchy (or on a system without cgroups): `pid`
// then stays where it is.
Result<std::filesystem::path> move_to_own_cgroup(pid_t pid, const std::string& prefix);

// The folder of this process's cgroup in the mounted cgroup v2 hierarchy; none without one.
std::optional<std::filesystem::path> own_cgroup_folder();

}  // namespace corvane::platform
