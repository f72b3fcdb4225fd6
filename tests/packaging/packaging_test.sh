#!/usr/bin/env bash
# Installs the built program into a staging folder and checks what an installed system needs:
# a valid desktop entry that handles corvane://, a well-formed polkit action naming the
# installed program, the four icon sizes as real PNG files; the uninstall removes all of it.
# As root it also installs for real, asks the desktop which program handles corvane://, and
# checks that the uninstall leaves the folders as they were.
set -euo pipefail
BUILD=$1
SRC=$2
T=$(mktemp -d /tmp/corvane-pkg-test-XXXXXX)
REAL_INSTALLED=0
# The real uninstall also takes the ad blocker's root out of the machine's trust stores and the
# accounts' folders (tested in a namespace of its own, tests/packaging/remove_root_test.sh); here
# it is pointed at empty ones, so the machine's own state is left alone.
: > "$T/no-accounts"
export CORVANE_CA_DIR=$T/no-ca-dir CORVANE_PASSWD=$T/no-accounts
cleanup() {
  if [ "$REAL_INSTALLED" = 1 ] && [ -f "$T/real-manifest" ]; then bash "$SRC/scripts/uninstall" "$T/real-manifest" >/dev/null || true; fi
  rm -rf "$T"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

PREFIX=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$BUILD/CMakeCache.txt")
[ -n "$PREFIX" ] || fail "no install prefix in the build's cache"

# Checks each PNG's signature, chunk checksums, IHDR (square, 8-bit RGBA), pixel data size and
# colour; prints the sides in order.
png_sides() {
  python3 - "$@" <<'PY'
import struct, sys, zlib
for path in sys.argv[1:]:
  data = open(path, 'rb').read()
  assert data[:8] == b'\x89PNG\r\n\x1a\n', 'signature'
  pos, chunks = 8, {}
  while pos < len(data):
      n, kind = struct.unpack('>I4s', data[pos:pos + 8])
      body = data[pos + 8:pos + 8 + n]
      crc, = struct.unpack('>I', data[pos + 8 + n:pos + 12 + n])
      assert zlib.crc32(kind + body) == crc, 'crc of ' + kind.decode()
      chunks.setdefault(kind, b'')
      chunks[kind] += body
      pos += 12 + n
  w, h, depth, colour = struct.unpack('>IIBB', chunks[b'IHDR'][:10])
  assert w == h and depth == 8 and colour == 6, 'header'
  raw = zlib.decompress(chunks[b'IDAT'])
  assert len(raw) == h * (w * 4 + 1), 'pixel data'
  # The pictures are the brand colour, fully opaque.
  assert raw[1:5] == bytes([0x4F, 0x8C, 0xFF, 0xFF]), 'first pixel'
  print(w)
PY
}

stage_install() {  # stage_install DESTDIR MANIFEST
  DESTDIR=$1 cmake --install "$BUILD" >/dev/null
  mv "$BUILD/install_manifest.txt" "$2"
}

# ---- staged -------------------------------------------------------------------------------
STAGE=$T/stage
stage_install "$STAGE" "$T/manifest"
[ -x "$STAGE$PREFIX/bin/corvane" ] || fail "program not installed at $PREFIX/bin/corvane"
# The application starts its guardian program from ../libexec/corvane beside its own folder.
GUARDIAN=$STAGE$PREFIX/bin/../libexec/corvane/corvane-guardian
[ -x "$GUARDIAN" ] || fail "guardian program not installed at $PREFIX/libexec/corvane/corvane-guardian"
status=0; "$GUARDIAN" 2>/dev/null || status=$?
[ "$status" = 2 ] || fail "the guardian program started by hand exited with $status, not 2"
# The guardian program restores by becoming the restore program beside it.
[ -x "$(dirname "$GUARDIAN")/corvane-restore" ] || fail "restore program not installed beside the guardian program"
DESKTOP=$STAGE$PREFIX/share/applications/corvane.desktop
desktop-file-validate "$DESKTOP" || fail "desktop entry does not validate"
grep -qx "Exec=$PREFIX/bin/corvane %u" "$DESKTOP" || fail "Exec line: $(grep ^Exec "$DESKTOP")"
# The entry carries the version the program was built with (the CMake project's).
VERSION=$(sed -n 's/^inline constexpr char CORVANE_VERSION\[\] = "\(.*\)";$/\1/p' "$BUILD/generated/corvane/version.hpp")
[ -n "$VERSION" ] || fail "no version in the build's generated header"
grep -qx "X-Corvane-Version=$VERSION" "$DESKTOP" || fail "version line: $(grep ^X-Corvane-Version "$DESKTOP")"
grep -q '^MimeType=.*x-scheme-handler/corvane;' "$DESKTOP" || fail "the entry does not handle corvane://"
POLICY=$STAGE/usr/share/polkit-1/actions/org.corvane.client.policy
python3 - "$POLICY" "$PREFIX/bin/corvane" <<'PY' || fail "polkit action"
import sys, xml.dom.minidom
doc = xml.dom.minidom.parse(sys.argv[1])
actions = {a.getAttribute('id'): a for a in doc.getElementsByTagName('action')}
action = actions['org.corvane.client.run']
notes = {n.getAttribute('key'): n.firstChild.data for n in action.getElementsByTagName('annotate')}
assert notes['org.freedesktop.policykit.exec.path'] == sys.argv[2], notes
assert notes['org.freedesktop.policykit.exec.allow_gui'] == 'true'
PY
ICONS=()
for side in 32 128 256 512; do
  ICONS+=("$STAGE$PREFIX/share/icons/hicolor/${side}x${side}/apps/corvane.png")
  [ -f "${ICONS[-1]}" ] || fail "icon ${side}x${side} missing"
done
[ "$(png_sides "${ICONS[@]}" | tr '\n' ' ')" = "32 128 256 512 " ] || fail "the icons are not PNGs of their sizes"
echo "ok: staged install: program, its guardian and restore programs, valid desktop entry for corvane://, polkit action for $PREFIX/bin/corvane, icons 32/128/256/512"

DESTDIR=$STAGE bash "$SRC/scripts/uninstall" "$T/manifest" >/dev/null
LEFT=$(find "$STAGE" -type f | head -5)
[ -z "$LEFT" ] || fail "uninstall left files: $LEFT"
[ ! -e "$T/manifest" ] || fail "the manifest was kept"
echo "ok: uninstall removed every staged file"

# ---- real ---------------------------------------------------------------------------------
if [ "$(id -u)" != 0 ]; then echo "SKIP: the real install needs root"; exit 77; fi
# One real install at a time on this machine: a run from another checkout installs the same
# paths, so its uninstall would take ours away and its files would show in our comparison.
# The lock is the prefix folder itself (no file of ours in a shared place).
exec 9<"$PREFIX" || fail "cannot open $PREFIX"
flock -w 60 9 || fail "another real install into $PREFIX held it for 60 s"
for d in "$PREFIX/bin/corvane" "$PREFIX/libexec/corvane/corvane-guardian" "$PREFIX/libexec/corvane/corvane-restore" "$PREFIX/share/applications/corvane.desktop" /usr/share/polkit-1/actions/org.corvane.client.policy; do
  [ ! -e "$d" ] || { echo "SKIP: $d exists already; not touching an installed copy"; exit 77; }
done
snapshot() { find "$PREFIX" /usr/share/polkit-1/actions -xdev 2>/dev/null | grep -v '/mimeinfo.cache$\|/icon-theme.cache$' | sort; }
snapshot > "$T/before"
REAL_INSTALLED=1
DESTDIR= cmake --install "$BUILD" >/dev/null
mv "$BUILD/install_manifest.txt" "$T/real-manifest"
HANDLER=$(XDG_DATA_DIRS="$PREFIX/share:/usr/share" XDG_DATA_HOME=$T/no-home XDG_CONFIG_HOME=$T/no-config \
  xdg-mime query default x-scheme-handler/corvane)
[ "$HANDLER" = corvane.desktop ] || fail "xdg-mime names '$HANDLER' for corvane://"
echo "ok: real install: xdg-mime gives corvane.desktop for x-scheme-handler/corvane"
if command -v pkaction >/dev/null && busctl --system status org.freedesktop.PolicyKit1 >/dev/null 2>&1; then
  pkaction --action-id org.corvane.client.run >/dev/null || fail "pkaction does not list the action"
  echo "ok: pkaction lists org.corvane.client.run"
else
  echo "SKIP: pkaction: no polkit daemon on a system bus here"
fi
bash "$SRC/scripts/uninstall" "$T/real-manifest" >/dev/null
REAL_INSTALLED=0
snapshot > "$T/after"
diff "$T/before" "$T/after" || fail "the uninstall left the folders changed (above)"
echo "ok: uninstall left $PREFIX and the polkit actions as they were"
