#!/usr/bin/env bash
# Installs the program, its polkit action and its desktop entry (which registers the
# corvane:// URL scheme). Usage: packaging/install.sh <path-to-built-corvane> [prefix-root]
set -euo pipefail
BIN=$1
ROOT=${2:-}
HERE=$(cd "$(dirname "$0")" && pwd)
install -D -m 0755 "$BIN" "$ROOT/usr/bin/corvane"
install -D -m 0644 "$HERE/org.corvane.client.policy" "$ROOT/usr/share/polkit-1/actions/org.corvane.client.policy"
install -D -m 0644 "$HERE/corvane.desktop" "$ROOT/usr/share/applications/corvane.desktop"
if [ -z "$ROOT" ] && command -v update-desktop-database >/dev/null; then
  update-desktop-database -q /usr/share/applications || true
fi
