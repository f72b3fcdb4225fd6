#!/usr/bin/env bash
# The removal of the root's two files from an account's data folder, raced: a name on the way to
# the folder is swapped for a link to another folder that holds a root-owned rootCA.pem. Stand-ins
# for `realpath` and `stat` make the swap at the moment the case names (right after the tool did
# its own work), so the window between a look at the path and the removal is hit every time.
# Nothing outside the account's data folder may go; without a swap the two files do go.
# Usage: remove_root_links_test.sh SOURCE_DIR
set -uo pipefail
SRC=$1
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root to own the files a swap points at"; exit 77; fi

T=$(mktemp -d /tmp/corvane-rmroot-links-XXXXXX)
chmod 755 "$T"
trap 'rm -rf "$T"' EXIT
FAILS=0
check() { local what=$1; shift; if "$@"; then echo "PASS: $what"; else echo "FAIL: $what"; FAILS=$((FAILS + 1)); fi; }

# The stand-ins: the real tool first, then the swap once, when SWAP_ON ("tool", or "tool:name"
# for a call with an argument whose last name is that) matches this call.
mkdir -p "$T/wrap"
for tool in realpath stat; do
  real=$(command -v "$tool")
  cat > "$T/wrap/$tool" <<WRAP
#!/usr/bin/env bash
"$real" "\$@"; rc=\$?
want=\${SWAP_ON:-}
if [ -n "\$want" ] && [ "\${want%%:*}" = $tool ] && [ ! -e "\$SWAP_DONE" ]; then
  hit=0
  [ "\$want" = $tool ] && hit=1
  for arg in "\$@"; do [ "\${arg##*/}" = "\${want#*:}" ] && hit=1; done
  if [ \$hit = 1 ]; then
    : > "\$SWAP_DONE"
    mv -- "\$SWAP_NAME" "\$SWAP_NAME.moved" && ln -s -- "\$SWAP_TO" "\$SWAP_NAME"
  fi
fi
exit \$rc
WRAP
  chmod 755 "$T/wrap/$tool"
done

# One case: an account (uid) whose home holds the data folder with our two files; the folder
# `writable_by` owns (u: the desktop user 65534, all of it; r: root, but .local/share the user's);
# the name swapped (a path under the home), when; and the folder the link points at, which holds
# a root-owned rootCA.pem (at adblock/ below it when the swapped name is a folder above adblock).
run_case() {  # name uid writable_by swap_on swapped_name
  local name=$1 uid=$2 writable=$3 swap_on=$4 swapped=$5
  local c=$T/case-$RANDOM$RANDOM home victim
  home=$c/home
  mkdir -p "$home/.local/share/corvane/adblock" "$c/victim/adblock"
  for f in rootCA.pem rootCA-key.pem settings.json; do echo "$f" > "$home/.local/share/corvane/adblock/$f"; done
  echo "root's own" > "$c/victim/rootCA.pem"
  echo "root's own" > "$c/victim/adblock/rootCA.pem"
  if [ "$writable" = u ]; then chown -R 65534:65534 "$home"; else chown 65534:65534 "$home/.local/share"; fi
  victim=$c/victim
  printf 'acct:x:%s:%s::%s:/bin/sh\n' "$uid" "$uid" "$home" > "$c/passwd"
  mkdir -p "$c/ca"
  SWAP_ON=$swap_on SWAP_DONE=$c/swapped SWAP_NAME=$home/$swapped SWAP_TO=$victim \
    CORVANE_PASSWD=$c/passwd CORVANE_CA_DIR=$c/ca PATH="$T/wrap:$PATH" \
    bash "$SRC/scripts/remove-adblock-root" | sed 's/^/  /'
  check "$name: the root-owned files the link points at are kept" \
    test -f "$c/victim/rootCA.pem" -a -f "$c/victim/adblock/rootCA.pem"
  if [ -z "$swap_on" ]; then
    check "$name: the account's two files are removed, its other data kept" \
      test ! -e "$home/.local/share/corvane/adblock/rootCA.pem" -a ! -e "$home/.local/share/corvane/adblock/rootCA-key.pem" \
      -a -f "$home/.local/share/corvane/adblock/settings.json"
  else
    check "$name: the swap was made" test -e "$c/swapped"
  fi
}

run_case "desktop user, no swap" 65534 u "" .local/share/corvane/adblock
run_case "root, no swap" 0 r "" .local/share/corvane/adblock
run_case "desktop user: data folder swapped after the path was resolved" 65534 u realpath .local/share/corvane/adblock
run_case "desktop user: data folder swapped between the look and the step in" 65534 u stat:adblock \
  .local/share/corvane/adblock
run_case "root, .local/share writable by the user: corvane swapped" 0 r realpath .local/share/corvane
run_case "root, .local/share writable by the user: corvane swapped between look and step" 0 r stat:corvane \
  .local/share/corvane
echo "failures: $FAILS"
[ "$FAILS" -eq 0 ]
