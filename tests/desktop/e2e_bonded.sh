# The bonded leg of the end-to-end run, sourced by system_e2e.sh (its set-up, helpers and the
# app signed in, disconnected, on the map): "Speed" chosen in the preferences through the window;
# a connect over eth0, wlan0 and wwan0 through the relay's aggregator; wlan0 switched off and on
# again from the home panel, with the aggregator's own per-channel counters as the witness; a
# disconnect that leaves routes and resolv.conf as before. The preference goes back to
# "Disabled" at the end, so the legs after this one connect directly as before.

# The aggregator's newest counters for the live channel of link $1: "rx_data rx_pings".
bonded_counters() {
  "$PY" - <(tail -n 200 "$DS_AGG_LOG") "$1" <<'PY'
import json, sys
last = None
for line in open(sys.argv[1], errors="replace"):
    try:
        o = json.loads(line)
    except ValueError:  # the first line, or one cut by tail
        continue
    if isinstance(o, dict) and o.get("type") == "channel" and o.get("name") == sys.argv[2] and o.get("live"):
        last = o
if last is None:
    sys.exit(1)
print(last["rx_data"], last["rx_pings"])
PY
}

# Whether the home panel lists a channel for each of the three links (each has its switch).
bonded_panel_lists() {
  local l
  for l in "${DS_LINKS[@]}"; do
    ds_target_xy "Disable $l interface" >/dev/null 2>&1 || ds_target_xy "Enable $l interface" >/dev/null 2>&1 || return 1
  done
}

# Waits up to $2 seconds for data counted on link $1 to grow.
bonded_data_grows() {
  local d0 p0 d p end=$((SECONDS + $2))
  read -r d0 p0 < <(bonded_counters "$1") || return 1
  while [ "$SECONDS" -lt "$end" ]; do
    read -r d p < <(bonded_counters "$1") && [ "$d" -gt "$d0" ] && return 0
    sleep 0.1
  done
  return 1
}

# Whether the home panel shows link $1's switch as $2 ("Enable": it is off).
bonded_switch_is() { ds_target_xy "$2 $1 interface" >/dev/null 2>&1; }

# Over $2 seconds of traffic, link $1 carries no data and is still pinged.
bonded_pings_only() {
  local d0 p0 d1 p1
  read -r d0 p0 < <(bonded_counters "$1") || return 1
  sleep "$2"
  read -r d1 p1 < <(bonded_counters "$1") || return 1
  echo "  $1: data $d0 -> $d1, pings $p0 -> $p1"
  [ "$d1" = "$d0" ] && [ "$p1" -gt "$p0" ]
}

# What the page and the app said, for a failed step.
bonded_diagnose() {
  "$PY" - "$REPORT" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
for t in r.get("targets", []):
    if "interface" in t["label"] or t["id"] == "bonding-panel":
        print("  page:", t["label"], t["x"], t["y"])
for c in r.get("clicks", [])[-4:]:
    print("  the page saw a click on:", c["label"] or c["id"], "at", c["at"])
PY
  grep -i "channel\|bonding" "$TN_DIR/app.out" | tail -5
}

bonded_leg() {
  echo "== bonded: Speed chosen in Preferences, connect over eth0, wlan0 and wwan0"
  local t0 l start=$SECONDS
  check "Preferences -> Connection -> Bonding Mode: Speed, back to the map" ds_bonding_mode "Speed" Speed
  ping_watch
  if ds_click_for "Connect to VPN" 5 status_left Disconnected && t0=$DS_CLICKED_AT && status_is Connected 20; then
    pass "Speed: connect click -> Connected"
    page_figure bonded_connect_click_to_connected_s Connected "$t0"
  else
    fail "Speed: connect click -> Connected"; app_log; return
  fi
  local p
  p=$(ping_done "$t0") && figure bonded_connect_click_to_first_ping_s "$p"
  local _
  for _ in $(seq 100); do bonded_panel_lists && break; sleep 0.1; done
  if bonded_panel_lists; then
    pass "the home panel lists eth0, wlan0 and wwan0"
    figure bonded_connect_click_to_three_channels_s "$(since "$t0")"
  else
    fail "the home panel lists eth0, wlan0 and wwan0"
  fi
  check "bonded routes into utun99" bash -c "ip -n $CNS route show | grep -q '^0.0.0.0/1 dev utun99'"
  check "curl reaches the tunnel side, bonded" \
    bash -c "[ \"\$(ip netns exec $CNS curl -s -m 5 http://$DS_NAME:$DS_WEB_PORT/)\" = \"served on the relay's tunnel side\" ]"

  # Twenty pings a second through the tunnel from here on: data for every link that takes it.
  # Not through in_ns: a function run in the background is a subshell, and killing it leaves ping.
  ip netns exec "$CNS" ping -q -i 0.05 -s 200 "$SERVER_TUN" > /dev/null 2>&1 &
  local traffic=$!
  for l in "${DS_LINKS[@]}"; do
    check "data through $l in the aggregator's counters" bonded_data_grows "$l" 5
  done
  # Each click on the switch counts once the page shows it turned; one the page never saw is
  # sent again (ds_click_for), one it took never is.
  if ds_click_for "Disable wlan0 interface" 5 bonded_switch_is wlan0 Enable; then
    pass "wlan0 switched off on the home panel"
    figure bonded_switch_click_to_shown_s "$(since "$DS_CLICKED_AT")"
  else
    fail "wlan0 switched off on the home panel"; bonded_diagnose
  fi
  sleep 0.6  # what was sent before the switch, and one counter round
  check "wlan0 off: pings only, no data" bonded_pings_only wlan0 2
  check "the other links carry the data meanwhile" bonded_data_grows eth0 3
  if ds_click_for "Enable wlan0 interface" 5 bonded_switch_is wlan0 Disable; then
    pass "the page shows wlan0 on"
    t0=$DS_CLICKED_AT
    if bonded_data_grows wlan0 10; then
      pass "wlan0 on again: data returns"
      figure bonded_channel_on_click_to_data_s "$(since "$t0")"
    else
      fail "wlan0 on again: data returns"; bonded_diagnose
    fi
  else
    fail "the page shows wlan0 on"; bonded_diagnose
  fi
  kill "$traffic" 2>/dev/null
  wait "$traffic" 2>/dev/null

  if ds_click_for "Disconnect from VPN" 5 status_left Connected && status_is Disconnected 10; then
    pass "bonded: disconnect click -> Disconnected"
    page_figure bonded_disconnect_click_to_disconnected_s Disconnected "$DS_CLICKED_AT"
  else
    fail "bonded: disconnect click -> Disconnected"
  fi
  check "routes as before after the bonded connect" test "$(routes)" = "$ORIG_ROUTES"
  check "resolv.conf as before after the bonded connect" test "$(resolv)" = "$ORIG_RESOLV"
  check "Bonding Mode back to Disabled" ds_bonding_mode "Disabled" None
  echo "bonded leg: $((SECONDS - start)) s"
}
