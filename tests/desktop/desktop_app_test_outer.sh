#!/usr/bin/env bash
# Runs desktop_app_test.sh inside a fresh X server and a private session bus.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" != 0 ]; then echo "SKIP: the app runs as root (it elevates itself otherwise)"; exit 77; fi
for tool in xvfb-run dbus-run-session gdbus import convert xdotool; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool missing (scripts/setup installs it)"; exit 1; }
done
exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" dbus-run-session -- bash "$HERE/desktop_app_test.sh" "$@"
