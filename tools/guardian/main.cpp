// The guardian program: started by the application with the read end of its pipe on descriptor
// Guardian::kGuardianFd, it waits for the application to end and, if the ad blocker was on,
// becomes corvane-restore to put the system's settings back (see platform/guardian.hpp). Kept
// apart from the application so that it loads a handful of libraries instead of the window's two
// hundred, and apart from the restore so that it does not hold GIO's while it waits.
#include <cstdio>

#include "platform/guardian.hpp"

int main(int argc, char** argv) {
  corvane::platform::Guardian::run_if_requested(argc, argv, corvane::platform::Guardian::restore_in_program);
  std::fprintf(stderr, "%s is started by the application, not by hand\n", corvane::platform::Guardian::kProgramName);
  return 2;
}
