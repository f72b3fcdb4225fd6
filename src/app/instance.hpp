#pragma once
// One instance at a time, and the ways a second start reaches the first: the instance lock, the
// hand-over of a start or a corvane:// link over the URL socket.
#include "platform/session.hpp"

namespace corvane::app {

// Takes the instance lock in the root-only data folder. False when another instance holds it;
// true also when no lock can be had (the URL socket is then the only guard left).
bool first_instance();

// A second start as root asks the running instance to show its window, for a while (it may
// still be starting). Returns the process's exit status: 0 answered, 1 not.
int hand_over_to_running_instance(const platform::DesktopSession& session);

// A start by the desktop user while an instance runs: asks it to show its window. True when it
// did (the process then ends with status 0); false when none answered.
bool show_running_instance();

// The unprivileged side of the URL scheme: hands `url` to the running instance and returns
// the process's exit status (0 delivered, 1 not).
int forward_deep_link(const char* url);

}  // namespace corvane::app
