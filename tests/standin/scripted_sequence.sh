#!/usr/bin/env bash
# Starts the stand-in backend on a free loopback port with one command and drives it the way
# the app does: sign in, servers, tunnel configuration, heartbeat, termination, token refresh.
# Usage: scripted_sequence.sh path/to/standin_backend [config.json]
set -euo pipefail

BIN=${1:?standin_backend binary}
CONFIG=${2:-}
WORK=$(mktemp -d)
PID=""
cleanup() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

args=(--port 0 --port-file "$WORK/port" --anon-key script-key --endpoint 127.0.0.1:51999 --assigned-ip 10.9.0.7)
[ -n "$CONFIG" ] && args+=(--config "$CONFIG")
"$BIN" "${args[@]}" >"$WORK/log" 2>&1 &
PID=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
[ -s "$WORK/port" ] || { echo "stand-in did not start"; cat "$WORK/log"; exit 1; }
BASE="http://127.0.0.1:$(cat "$WORK/port")"
KEY=script-key

fail() { echo "FAIL: $*"; exit 1; }
field() { python3 -c 'import json,sys; v=json.load(sys.stdin)
for k in sys.argv[1].split("."): v=v[int(k)] if isinstance(v,list) else v[k]
print(v)' "$1"; }

# 1. Sign in with e-mail and password.
login=$(curl -sf -X POST "$BASE/auth/v1/token?grant_type=password" -H "apikey: $KEY" \
  -H 'Content-Type: application/json' -d '{"email":"demo@corvane.test","password":"demo-password"}') \
  || fail "sign-in"
ACCESS=$(echo "$login" | field access_token)
REFRESH=$(echo "$login" | field refresh_token)
[ "$(echo "$login" | field user.email)" = demo@corvane.test ] || fail "sign-in user"
echo "signed in"

# A wrong password and a missing API key are refused.
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST "$BASE/auth/v1/token?grant_type=password" -H "apikey: $KEY" \
  -H 'Content-Type: application/json' -d '{"email":"demo@corvane.test","password":"nope"}')
[ "$code" = 400 ] || fail "wrong password gave $code"
code=$(curl -s -o /dev/null -w '%{http_code}' "$BASE/auth/v1/user" -H "Authorization: Bearer $ACCESS")
[ "$code" = 401 ] || fail "missing apikey gave $code"

# 2. Servers: online and degraded only, by region then city.
servers=$(curl -sf "$BASE/rest/v1/relay_servers?select=id,hostname,region,city,country_code,public_ip,wireguard_port,quic_port,current_clients,max_clients,status,latitude,longitude&status=in.(online,degraded)&order=region,city" \
  -H "apikey: $KEY" -H "Authorization: Bearer $ACCESS") || fail "servers"
count=$(echo "$servers" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
[ "$count" -ge 1 ] || fail "no servers"
ENTRY=$(echo "$servers" | field 0.id)
echo "servers: $count"

# 3. Tunnel configuration.
config=$(curl -sf -X POST "$BASE/functions/v1/generate-client-config" -H "apikey: $KEY" \
  -H "Authorization: Bearer $ACCESS" -H 'Content-Type: application/json' \
  -d "{\"client_public_key\":\"hEgXOdCzk7BDeOYBPbxeWBZRUTI06nXOXBSkGahiqV0=\",\"entry_server_id\":\"$ENTRY\"}") \
  || fail "config"
SESSION=$(echo "$config" | field session_id)
[ "$(echo "$config" | field assigned_ip)" = 10.9.0.7 ] || fail "assigned ip"
[ "$(echo "$config" | field wireguard_config.peer.endpoint)" = 127.0.0.1:51999 ] || fail "endpoint"
echo "session $SESSION"

# 4. Heartbeat, then termination.
code=$(curl -s -o /dev/null -w '%{http_code}' -X PATCH "$BASE/rest/v1/user_sessions?id=eq.$SESSION&status=eq.active" \
  -H "apikey: $KEY" -H "Authorization: Bearer $ACCESS" -H 'Content-Type: application/json' \
  -H 'Prefer: return=minimal' -d '{"last_handshake":"2025-03-07T09:05:02+00:00"}')
[ "$code" = 204 ] || fail "heartbeat gave $code"
code=$(curl -s -o /dev/null -w '%{http_code}' -X PATCH "$BASE/rest/v1/user_sessions?id=eq.$SESSION" \
  -H "apikey: $KEY" -H "Authorization: Bearer $ACCESS" -H 'Content-Type: application/json' \
  -H 'Prefer: return=minimal' -d '{"disconnected_at":"2025-03-07T09:06:00+00:00","status":"terminated"}')
[ "$code" = 204 ] || fail "terminate gave $code"
echo "heartbeat and termination accepted"

# 5. The refresh token works once.
fresh=$(curl -sf -X POST "$BASE/auth/v1/token?grant_type=refresh_token" -H "apikey: $KEY" \
  -H 'Content-Type: application/json' -d "{\"refresh_token\":\"$REFRESH\"}") || fail "refresh"
[ -n "$(echo "$fresh" | field access_token)" ] || fail "refresh token"
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST "$BASE/auth/v1/token?grant_type=refresh_token" -H "apikey: $KEY" \
  -H 'Content-Type: application/json' -d "{\"refresh_token\":\"$REFRESH\"}")
[ "$code" = 400 ] || fail "reused refresh token gave $code"

# The record of requests holds the whole sequence, in order.
paths=$(curl -sf "$BASE/__control/requests" | python3 -c 'import json,sys; print(" ".join(r["method"]+":"+r["path"] for r in json.load(sys.stdin)))')
expected="POST:/auth/v1/token POST:/auth/v1/token GET:/auth/v1/user GET:/rest/v1/relay_servers POST:/functions/v1/generate-client-config PATCH:/rest/v1/user_sessions PATCH:/rest/v1/user_sessions POST:/auth/v1/token POST:/auth/v1/token"
[ "$paths" = "$expected" ] || fail "request record: $paths"

# 6. The network monitor's probes, open to any origin.
hdr=$(curl -s -D - -o /dev/null -w 'status=%{http_code}' "$BASE/generate_204")
grep -q 'status=204' <<<"$hdr" || fail "generate_204: $hdr"
grep -qi '^access-control-allow-origin: \*' <<<"$hdr" || fail "generate_204 without CORS: $hdr"
[ "$(curl -sf "$BASE/bytes/102400" | wc -c)" = 102400 ] || fail "bytes/102400 size"
for bad in abc 1048577 -1 ''; do
  code=$(curl -s -o /dev/null -w '%{http_code}' "$BASE/bytes/$bad")
  [ "$code" = 400 ] || fail "bytes/$bad gave $code"
done
posted=$(head -c 32768 /dev/zero | curl -sf -X POST --data-binary @- -H 'Origin: https://page.test' -D "$WORK/post.h" "$BASE/post")
[ "$posted" = '{"received":32768}' ] || fail "post: $posted"
grep -qi '^access-control-allow-origin: \*' "$WORK/post.h" || fail "post without CORS"
echo "monitor probes answered"

# 7. A held answer waits for the release, then comes as it would have.
count_204() { curl -sf "$BASE/__control/requests" | python3 -c 'import json,sys; print(sum(r["path"]=="/generate_204" for r in json.load(sys.stdin)))'; }
before=$(count_204)
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST "$BASE/__control/fault" -H 'Content-Type: application/json' \
  -d '{"method":"GET","path":"/generate_204","kind":"held","times":1}')
[ "$code" = 204 ] || fail "held fault gave $code"
curl -s -o /dev/null -w '%{http_code}' "$BASE/generate_204" >"$WORK/held" &
HELD=$!
for _ in $(seq 200); do [ "$(count_204)" -gt "$before" ] && break; sleep 0.05; done
[ "$(count_204)" -gt "$before" ] || fail "held request never arrived"
kill -0 "$HELD" 2>/dev/null || fail "held request answered before its release"
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST "$BASE/__control/release")
[ "$code" = 204 ] || fail "release gave $code"
wait "$HELD" || fail "held request failed"
[ "$(cat "$WORK/held")" = 204 ] || fail "held request answered $(cat "$WORK/held")"
echo "held answer released"

echo "scripted sequence passed"
