#!/usr/bin/env bash
# The uninstall's removal of the ad blocker's root, for real, in a mount namespace of the test's
# own: tmpfs over the system store's folders (their content copied in), two throw-away accounts
# (root's data folder and uid 65534 with an NSS database holding two roots of ours and one
# other). After `scripts/uninstall` (a real, non-staged run) the root is in no store, its two
# files are gone, and everything else is where it was.
# Usage: remove_root_test.sh SOURCE_DIR
set -uo pipefail
SRC=$1
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root for a mount namespace"; exit 77; fi
for tool in unshare update-ca-certificates certutil openssl setpriv; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
if [ -z "${CORVANE_IN_NAMESPACE:-}" ]; then
  CORVANE_IN_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

T=$(mktemp -d /tmp/corvane-rmroot-XXXXXX)
chmod 755 "$T"
trap 'rm -rf "$T"' EXIT
FAILS=0
check() { local what=$1; shift; if "$@"; then echo "PASS: $what"; else echo "FAIL: $what"; FAILS=$((FAILS + 1)); fi; }

private_copy() {  # folder
  mkdir -p "$T/save$1" && cp -a "$1/." "$T/save$1/" && mount -t tmpfs -o mode=0755 tmpfs "$1" && cp -a "$T/save$1/." "$1/"
}
private_copy /etc/ssl/certs || exit 1
private_copy /usr/local/share/ca-certificates || exit 1
# Hooks of other packages (the Java keystore's runs dpkg) would reach outside the namespace.
[ -d /etc/ca-certificates/update.d ] && mount -t tmpfs -o mode=0755 tmpfs /etc/ca-certificates/update.d

NICK="Corvane Adblock Root CA"
root_pem() {  # file [common name]
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "/CN=${2:-$NICK}/O=Corvane" \
    -keyout /dev/null -out "$1" 2>/dev/null
}
root_pem "$T/ours.pem"
root_pem "$T/ours-older.pem"
root_pem "$T/theirs.pem" "Someone Else Root"

# The system store, as an install left it.
cp "$T/ours.pem" /usr/local/share/ca-certificates/corvane-adblock-root-ca.crt
update-ca-certificates >/dev/null
in_bundle() { grep -qF "$(sed -n 2p "$T/ours.pem")" /etc/ssl/certs/ca-certificates.crt; }
check "installed: the system bundle holds the root" in_bundle

# Root's data folder (the elevated application's) and a desktop user's.
ROOTHOME=$T/roothome UHOME=$T/home
mkdir -p "$ROOTHOME/.local/share/corvane/adblock/filter_lists" "$UHOME"
chown 65534:65534 "$UHOME"
for f in rootCA.pem rootCA-key.pem whitelist.json filter_lists/easylist.txt; do echo "$f" > "$ROOTHOME/.local/share/corvane/adblock/$f"; done
echo prefs > "$ROOTHOME/.local/share/corvane/preferences.json"
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin HOME="$UHOME" "$@"; }
as_user mkdir -p "$UHOME/.pki/nssdb" "$UHOME/.local/share/corvane/adblock"
as_user certutil -N -d "sql:$UHOME/.pki/nssdb" --empty-password
cp "$T"/*.pem "$UHOME/" && chown 65534:65534 "$UHOME"/*.pem
as_user certutil -A -d "sql:$UHOME/.pki/nssdb" -n "$NICK" -t C,, -i "$UHOME/ours-older.pem"
as_user certutil -A -d "sql:$UHOME/.pki/nssdb" -n "$NICK" -t C,, -i "$UHOME/ours.pem"
as_user certutil -A -d "sql:$UHOME/.pki/nssdb" -n "Someone Else Root" -t C,, -i "$UHOME/theirs.pem"
for f in rootCA.pem rootCA-key.pem settings.json; do as_user sh -c "echo $f > '$UHOME/.local/share/corvane/adblock/$f'"; done
# Another account's data folder is a link to a folder of root's: nothing there is removed.
MHOME=$T/mhome
mkdir -p "$MHOME/.local/share/corvane" "$T/roots-own"
echo "not yours" > "$T/roots-own/rootCA.pem"
ln -s "$T/roots-own" "$MHOME/.local/share/corvane/adblock"
chown -R 65533:65533 "$MHOME"
nss_names() {
  as_user certutil -L -d "sql:$UHOME/.pki/nssdb" | tail -n +5 | sed -E 's/[[:space:]]+[^[:space:]]+[[:space:]]*$//' |
    grep -v '^$' | sort | tr '\n' '|'
}
echo "before: NSS database: $(nss_names)"

printf 'root:x:0:0:root:%s:/bin/sh\nnobody:x:65534:65534:nobody:%s:/bin/sh\nm:x:65533:65533::%s:/bin/sh\nbroken:x:12a:1::/nowhere:/bin/sh\n' \
  "$ROOTHOME" "$UHOME" "$MHOME" > "$T/passwd"
: > "$T/manifest"
CORVANE_PASSWD=$T/passwd bash "$SRC/scripts/uninstall" "$T/manifest" | sed 's/^/  /'

echo "after:  NSS database: $(nss_names)"
check "the system store's copy is gone" test ! -e /usr/local/share/ca-certificates/corvane-adblock-root-ca.crt
check "the system bundle no longer holds the root" bash -c "! $(declare -f in_bundle); T=$T; ! in_bundle"
check "no link to it is left in /etc/ssl/certs" bash -c "! ls -l /etc/ssl/certs | grep -q corvane-adblock"
check "both of our roots left the user's NSS database, the other one stayed" \
  test "$(nss_names)" = "Someone Else Root|"
for home in "$ROOTHOME" "$UHOME"; do
  check "$home: certificate and key removed" \
    test ! -e "$home/.local/share/corvane/adblock/rootCA.pem" -a ! -e "$home/.local/share/corvane/adblock/rootCA-key.pem"
done
check "root's other data kept" test -f "$ROOTHOME/.local/share/corvane/adblock/whitelist.json" \
  -a -f "$ROOTHOME/.local/share/corvane/adblock/filter_lists/easylist.txt" -a -f "$ROOTHOME/.local/share/corvane/preferences.json"
check "the user's other data kept" test -f "$UHOME/.local/share/corvane/adblock/settings.json"
check "nothing removed through a linked data folder" test -f "$T/roots-own/rootCA.pem"

# A second run finds nothing and says nothing.
out=$(CORVANE_PASSWD=$T/passwd bash "$SRC/scripts/remove-adblock-root")
check "a second run has nothing to do" test -z "$out"
echo "failures: $FAILS"
[ "$FAILS" -eq 0 ]
