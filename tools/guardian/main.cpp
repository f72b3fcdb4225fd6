// The guardian program: started by the application with the read end of its pipe on descriptor
// Guardian::kGuardianFd, it waits for the application to end and puts the system's settings
// back if the ad blocker was on (see platform/guardian.hpp). Kept apart from the application so
// that it loads a handful of libraries instead of the window's two hundred.
#include <cstdio>

#include "platform/guardian.hpp"

int main(int argc, char** argv) {
  corvane::platform::Guardian::run_if_requested(argc, argv);
  std::fprintf(stderr, "%s is started by the application, not by hand\n", corvane::platform::Guardian::kProgramName);
  return 2;
}
