// The restore program: what the guardian program becomes (exec) once the application has ended
// while the ad blocker was on. Started as a guardian whose descriptor Guardian::kGuardianFd holds
// the last "on <plan>" line and then ends, it restores the settings in this process and exits.
#include <cstdio>

#include "platform/guardian.hpp"

int main(int argc, char** argv) {
  corvane::platform::Guardian::run_if_requested(argc, argv);
  std::fprintf(stderr, "%s is started by the guardian, not by hand\n", corvane::platform::Guardian::kRestoreProgramName);
  return 2;
}
