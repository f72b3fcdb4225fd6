# The ad blocker through the real window, sourced by system_e2e.sh (its helpers, the demo's
# set-up and its folders): switched on from the Ad Blocker tab, the desktop user's proxy settings
# (the keyfile backend in the run's throw-away config folder) point at the proxy and the
# packet-filter table exists; Debian chromium with a throw-away home that trusts the app's root
# loads an HTTPS page on the relay's tunnel side through the proxy named by those settings: the
# ad script is blocked, a cosmetic rule hides the ad, the page's "Live Traffic" lists the block;
# off puts both back; on and kill -9: the guardian puts them back; on and Quit: put back.
# The filter list comes from a server on the client namespace's loopback, never the internet.
# The real user's settings (root's, and $SUDO_USER's) are never touched.
#
# The origin's certificate comes from a root of the run's own. The proxy trusts the public roots
# of /usr/share/ca-certificates/mozilla: the app is started through a wrapper that puts a copy of
# them plus the run's root over that folder, in the app's own mount namespace only.

AB_HOST=shop.$DS_NAME            # resolved by the relay's DNS, served only on the tunnel side
AB_AD_HOST=ads.$DS_NAME
AB_PORT=8443
AB_PAC="'http://wpad.corvane.test/proxy.pac'"  # the user's own settings before the ad blocker

# gsettings as the desktop user: the app's user (root) in the run's home and settings folder.
ab_gs() { env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$TN_DIR/home" XDG_CONFIG_HOME="$TN_DIR/config" \
            GSETTINGS_BACKEND=keyfile gsettings "$@"; }
ab_settings() {
  echo "mode=$(ab_gs get org.gnome.system.proxy mode) url=$(ab_gs get org.gnome.system.proxy autoconfig-url)" \
    "http=$(ab_gs get org.gnome.system.proxy.http host):$(ab_gs get org.gnome.system.proxy.http port)" \
    "https=$(ab_gs get org.gnome.system.proxy.https host):$(ab_gs get org.gnome.system.proxy.https port)"
}
ab_ours() { [ "$(ab_gs get org.gnome.system.proxy mode)" = "'manual'" ] &&
  [ "$(ab_gs get org.gnome.system.proxy.http host)" = "'127.0.0.1'" ] &&
  [ "$(ab_gs get org.gnome.system.proxy.http port)" = 9898 ] &&
  [ "$(ab_gs get org.gnome.system.proxy.https host)" = "'127.0.0.1'" ] &&
  [ "$(ab_gs get org.gnome.system.proxy.https port)" = 9898 ]; }
ab_users_back() { [ "$(ab_gs get org.gnome.system.proxy mode)" = "'auto'" ] &&
  [ "$(ab_gs get org.gnome.system.proxy autoconfig-url)" = "$AB_PAC" ]; }
ab_table() { ip netns exec "$CNS" nft list table inet corvane_quic >/dev/null 2>&1; }
ab_on() { ab_ours && ab_table; }
ab_restored() { ab_users_back && ! ab_table; }
# Waits up to $1 seconds for $2...; prints the milliseconds it took.
ab_wait() {
  local limit=$1 t0
  shift
  t0=$(date +%s%N)
  while [ $(( ($(date +%s%N) - t0) / 1000000 )) -lt $((limit * 1000)) ]; do
    if "$@"; then echo $(( ($(date +%s%N) - t0) / 1000000 )); return 0; fi
    sleep 0.05
  done
  return 1
}

# The settings files of the machine's real users: root, and whoever ran sudo.
ab_real_settings() {
  local h f
  for h in "$(getent passwd 0 | cut -d: -f6)" ${SUDO_USER:+"$(getent passwd "$SUDO_USER" | cut -d: -f6)"}; do
    for f in "$h/.config/dconf/user" "$h/.config/glib-2.0/settings/keyfile"; do
      if [ -e "$f" ]; then echo "$f $(md5sum < "$f" | cut -c1-32) $(stat -c %Y "$f")"; else echo "$f absent"; fi
    done
  done
}

# The run's root, the origin's certificate for both names, the page and the ad.
ab_fixtures() {
  local d=$TN_DIR/ab
  mkdir -p "$d/site" "$d/lists" "$d/roots" "$d/browser/.pki/nssdb"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Corvane e2e origin root" \
    -keyout "$d/origin-root.key" -out "$d/origin-root.crt" 2>/dev/null || return 1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$AB_HOST" \
    -keyout "$d/origin.key" -out "$d/origin.csr" 2>/dev/null || return 1
  printf 'subjectAltName=DNS:%s,DNS:%s\n' "$AB_HOST" "$AB_AD_HOST" > "$d/origin.ext"
  openssl x509 -req -in "$d/origin.csr" -CA "$d/origin-root.crt" -CAkey "$d/origin-root.key" -CAcreateserial \
    -days 2 -extfile "$d/origin.ext" -out "$d/origin.crt" 2>/dev/null || return 1
  cp /usr/share/ca-certificates/mozilla/*.crt "$d/roots/" && cp "$d/origin-root.crt" "$d/roots/corvane-e2e-origin.crt"
  cat > "$d/site/index.html" <<EOF
<!doctype html>
<html><head><title>e2e shop</title></head>
<body>
<div id="banner" class="corvane-e2e-ad">Buy now</div>
<div id="article">The article</div>
<script>window.appLoaded = false; window.adLoaded = false;</script>
<script src="https://$AB_HOST:$AB_PORT/app.js"></script>
<script src="https://$AB_AD_HOST:$AB_PORT/ad.js"></script>
<script>
  document.getElementById('article').setAttribute('data-seen', JSON.stringify({
    app: window.appLoaded, ad: window.adLoaded,
    banner: getComputedStyle(document.getElementById('banner')).display,
    article: getComputedStyle(document.getElementById('article')).display}));
</script>
</body></html>
EOF
  echo 'window.appLoaded = true;' > "$d/site/app.js"
  echo 'window.adLoaded = true;' > "$d/site/ad.js"
  # The first list the service fetches, under the name it asks for (at least ten rules, or it
  # is refused as broken); the others are not there (404).
  {
    echo "! Title: Corvane end-to-end list"
    echo "||$AB_AD_HOST^"
    echo "##.corvane-e2e-ad"
    for i in $(seq 12); do echo "||tracker$i.corvane.test^"; done
  } > "$d/lists/easylist.txt"
  # The app, with the run's root among the public ones the proxy checks origins against.
  cat > "$d/app" <<EOF
#!/bin/sh
mount --bind "$d/roots" /usr/share/ca-certificates/mozilla || exit 1
exec "$APP" "\$@"
EOF
  chmod 755 "$d/app"
}

# The HTTPS origin on the relay's tunnel side and the list server on the client's loopback.
ab_servers() {
  local d=$TN_DIR/ab _
  ip netns exec "$SNS" "$PY" - "$d/site" "$SERVER_TUN" "$AB_PORT" "$d/origin.crt" "$d/origin.key" \
    > /dev/null 2> "$d/origin.log" <<'PY' &
import functools, http.server, ssl, sys
site, host, port, cert, key = sys.argv[1:]
server = http.server.ThreadingHTTPServer((host, int(port)),
                                         functools.partial(http.server.SimpleHTTPRequestHandler, directory=site))
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
  TN_PIDS+=($!)
  ip netns exec "$CNS" "$PY" - "$d/lists" "$d/lists.port" > /dev/null 2> "$d/lists.log" <<'PY' &
import functools, http.server, os, sys
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                         functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1]))
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(server.server_port))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
server.serve_forever()
PY
  TN_PIDS+=($!)
  for _ in $(seq 100); do [ -s "$d/lists.port" ] && break; sleep 0.05; done
  [ -s "$d/lists.port" ]
}

# The app started through the wrapper, signed in (from the keychain, or with the password).
ab_start_app() {
  local _
  APP=$TN_DIR/ab/app ds_start_app CORVANE_FILTER_LIST_BASE_URL="http://127.0.0.1:$(cat "$TN_DIR/ab/lists.port")"
  for _ in $(seq 400); do
    ds_text_has "Welcome back" && break
    ds_target_xy nav-settings >/dev/null 2>&1 && break
    kill -0 "$APP_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  ds_fit_window || return 1
  if ds_text_has "Welcome back"; then ds_sign_in; fi
  ds_wait_text "Auto (Best Server)" 30
}

ab_open_tab() {
  ds_wait_for 10 ds_target_xy nav-settings > /dev/null && ds_click_for nav-settings 5 ds_target_xy "Ad Blocker" > /dev/null &&
    ds_click_for "Ad Blocker" 10 ds_text_has "Enable Ad Blocker"
}

# Clicks the tab's switch; waits for the machine to follow ($1: ab_on or ab_restored). A click
# the page never saw is sent once more (ds_click_for).
ab_switch() {
  ds_click_for "Enable Ad Blocker" 30 "$1" || {
    echo "after the switch: $(ab_settings); tables: $(ip netns exec "$CNS" nft list tables | tr '\n' ' ')"
    ab_page_state
    return 1
  }
  AB_SWITCH_MS=$("$PY" -c 'import sys, time; print(int((time.time() - float(sys.argv[1])) * 1000))' "$DS_CLICKED_AT")
}

# Headless chromium as a desktop browser: a throw-away home whose NSS database trusts the app's
# root, the proxy from the desktop settings (GNOME, keyfile backend), never a flag.
ab_browse() {
  local d=$TN_DIR/ab db
  db=sql:$d/browser/.pki/nssdb
  certutil -N --empty-password -d "$db" 2>/dev/null || return 1
  certutil -A -t "C,," -n "corvane adblock root" -i "$TN_DIR/data/corvane/adblock/rootCA.pem" -d "$db" || return 1
  ip netns exec "$CNS" timeout 60 env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$d/browser" \
    XDG_CONFIG_HOME="$TN_DIR/config" GSETTINGS_BACKEND=keyfile XDG_CURRENT_DESKTOP=GNOME \
    chromium --headless=new --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
      --user-data-dir="$d/browser/profile" --dump-dom "https://$AB_HOST:$AB_PORT/" \
      > "$d/page.html" 2> "$d/chromium.err"
  AB_SEEN=$(grep -o "data-seen=\"[^\"]*\"" "$d/page.html" | sed 's/^data-seen="//; s/"$//; s/&quot;/"/g')
  echo "chromium saw: ${AB_SEEN:-nothing (see $d/chromium.err)}"
}
ab_seen() {  # key expected
  "$PY" -c 'import json,sys; v=json.loads(sys.argv[1]).get(sys.argv[2]); sys.exit(0 if json.dumps(v) == sys.argv[3] else 1)' \
    "${AB_SEEN:-{\}}" "$1" "$2"
}
ab_origin_served() { grep -q "\"GET $1 " "$TN_DIR/ab/origin.log"; }

ab_ms_as_s() { printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }
# The "Live Traffic" card's lines; true when one is the block of the ad request.
ab_live_traffic() {
  "$PY" - "$REPORT" "https://$AB_AD_HOST:$AB_PORT/ad.js" <<'PY'
import json, sys
text = json.load(open(sys.argv[1]))["text"]
at = text.lower().find("live traffic")
lines = [l.strip() for l in text[at:].splitlines()[1:] if l.strip()] if at >= 0 else []
# An entry is its time, BLOCK or ALLOW, the address and, for a block, the rule.
blocks = [i for i, l in enumerate(lines) if l == "BLOCK" and i + 1 < len(lines) and lines[i + 1] == sys.argv[2]]
print("\n".join(" ".join(lines[i - 1:i + 3]) for i in blocks) or "\n".join(lines[:8]))
sys.exit(0 if blocks else 1)
PY
}
ab_live_lists_block() {
  local _
  for _ in $(seq 20); do
    ds_click Refresh >/dev/null 2>&1
    sleep 0.5
    ab_live_traffic > "$TN_DIR/ab/live.txt" && return 0
  done
  return 1
}
ab_page_state() {
  "$PY" -c 'import json,sys; print("  the page:", json.load(open(sys.argv[1]))["text"].replace("\n", " | ")[:600])' "$REPORT"
  app_log
}
ab_home_disconnected() {
  ds_click_for nav-home 10 ds_target_xy "Disconnect from VPN" > /dev/null &&
    ds_click_for "Disconnect from VPN" 5 status_left Connected && status_is Disconnected 10
}

adblock_leg() {
  echo "== ad blocker: on from the Ad Blocker tab, chromium through the proxy, off, kill -9, Quit"
  local real_before t
  for t in chromium certutil openssl gsettings; do
    command -v "$t" >/dev/null || { echo "SKIP (ad blocker leg): $t is not installed"; return; }
  done
  ab_fixtures || { fail "ad blocker: fixtures"; return; }
  ab_servers || { fail "ad blocker: the list server did not start"; return; }
  ab_gs set org.gnome.system.proxy autoconfig-url "$AB_PAC"
  ab_gs set org.gnome.system.proxy mode "'auto'"
  real_before=$(ab_real_settings)
  echo "the desktop user's settings before: $(ab_settings)"
  ab_steps
  echo "the desktop user's settings at the end: $(ab_settings)"
  check "the real users' settings files were never touched" test "$(ab_real_settings)" = "$real_before"
}

# The leg's steps; a step that leaves nothing to go on with returns, the app stopped.
ab_steps() {
  local t0 ms
  ab_start_app || { fail "ad blocker: the app did not come up signed in"; app_log; ds_stop_app; return; }
  check "ad blocker: connected (the tunnel's DNS names the shop)" connect_by_click
  check "ad blocker: the Ad Blocker tab" ab_open_tab
  if ab_switch ab_on; then
    pass "on from the tab: the desktop user's proxy settings and the nft table ($AB_SWITCH_MS ms after the click)"
    figure adblock_on_click_to_system_set_s "$(ab_ms_as_s "$AB_SWITCH_MS")"
  else
    fail "on from the tab: proxy settings and nft table"
  fi
  echo "the desktop user's settings while on: $(ab_settings)"
  check "the filter list came from the local server" grep -q '"GET /easylist.txt HTTP/1.1" 200' "$TN_DIR/ab/lists.log"
  check "the live log switched on" eval 'ds_click_for "Debug Live Log" 10 ds_target_xy live-traffic >/dev/null'
  check "\"Live Traffic\" shows" eval 'ab_wait 10 ds_target_xy live-traffic >/dev/null'

  ab_browse
  check "chromium: the page's own script ran" ab_seen app true
  check "chromium: the ad script was blocked" ab_seen ad false
  check "chromium: the cosmetic rule hides the ad (display none)" ab_seen banner '"none"'
  check "chromium: the article is shown (display block)" ab_seen article '"block"'
  check "the origin served the page and its script" eval 'ab_origin_served / && ab_origin_served /app.js'
  check "the origin never saw the ad request" eval '! ab_origin_served /ad.js'
  check "\"Live Traffic\" lists the blocked ad request" ab_live_lists_block
  echo "  the page's Live Traffic:"; sed 's/^/    /' "$TN_DIR/ab/live.txt"

  if ab_switch ab_restored; then
    pass "off from the tab: settings as before, nft table gone ($AB_SWITCH_MS ms after the click)"
  else
    fail "off from the tab: settings as before, nft table gone"
  fi
  echo "the desktop user's settings after off: $(ab_settings)"
  check "back home and disconnected" ab_home_disconnected

  if ab_open_tab && ab_switch ab_on; then
    pass "on again"
  else
    fail "on again (nothing to kill -9 for)"; ab_page_state; ds_stop_app; return
  fi
  t0=$(date +%s%N)
  disown "$APP_PID" 2>/dev/null  # no "Killed" line from the shell for it
  kill -9 "$APP_PID"
  if ms=$(ab_wait 10 ab_restored); then
    pass "kill -9 while on: the guardian put the settings back and removed the table ($ms ms)"
    figure adblock_kill9_to_restored_s "$(ab_ms_as_s "$ms")"
  else
    fail "kill -9 while on: not restored: $(ab_settings)"
  fi
  APP_PID=

  ab_start_app || { fail "ad blocker: the app did not come up again"; app_log; ds_stop_app; return; }
  if ab_open_tab && ab_switch ab_on; then
    pass "on once more"
  else
    fail "on once more (nothing to Quit for)"; ab_page_state; ds_stop_app; return
  fi
  TRAY_AS=(env)
  t0=$(date +%s%N)
  tray_choose Quit
  EXIT_STATUS=
  check "Quit while on ends the app" app_ended 10
  if ab_wait 10 ab_restored >/dev/null; then
    pass "Quit while on: settings as before, table gone ($(( ($(date +%s%N) - t0) / 1000000 )) ms after Quit)"
  else
    fail "Quit while on: not restored: $(ab_settings)"
  fi
}
