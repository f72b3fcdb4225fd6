#!/usr/bin/env bash
# The ad blocker's intercepting proxy next to Debian's mitmdump, squid (ssl-bump) and privoxy,
# in one run, inside a network namespace of its own (loopback only), against one nginx origin,
# with the same clients on the same cores:
#   - added latency per request (one keep-alive connection, 1 KiB), plain and HTTPS;
#   - requests/s at 64 keep-alive connections (wrk, absolute-form target set in Lua);
#   - blocked vs forwarded requests/s (our proxy);
#   - new tunnels to 1,000 names: first seen (a leaf minted) vs cached;
#   - streaming throughput and peak RSS growth (1 GiB plain and intercepted, 32 x 64 MiB, a
#     64 MiB HTML page);
#   - the response hook on a 1 MiB page (bench_rewrite, Google Benchmark);
#   - warm page loads in Debian's chromium (a page of 100 scripts, styles and images from four
#     hosts, HTTPS) through our proxy against the same page straight from the origin
#     (bench/proxy_pageload.mjs, the page from bench/proxy_page.py).
# Our proxy runs with EasyList and EasyPrivacy from Debian's webext-ublock-origin-chromium.
#
# Usage: bench/proxy_compare.sh [BUILD_DIR] (as root; `scripts/setup bench` installs the peers)
# Environment: SECS (wrk seconds, 10), REQUESTS (latency samples, 3000), PROXY_CORES (2,3),
#              CLIENT_CORES (4,5), ORIGIN_CORES (6,7), LISTS (the lists' folder), PAGE_LOADS (warm
#              page loads per way, 21), PAGE_WARMUP (loads before those, 3), PARTS (what to run:
#              latency,rate,tunnels,stream,page,rewrite; all by default), PROXY_THREADS (our
#              proxy's event loops, 2), PERF (a file: `perf record` of our proxy, with call
#              graphs, while the 1 GiB intercepted stream runs, whose CPU figure then includes
#              the sampling; read it with `perf report -i FILE --children --sort symbol`).
set -uo pipefail
BUILD=${1:-build}
HERE=$(cd "$(dirname "$0")" && pwd)
SECS=${SECS:-10}
REQUESTS=${REQUESTS:-3000}
PROXY_CORES=${PROXY_CORES:-2,3}
CLIENT_CORES=${CLIENT_CORES:-4,5}
ORIGIN_CORES=${ORIGIN_CORES:-6,7}
LISTS=${LISTS:-/usr/share/chromium/extensions/ublock-origin/assets/thirdparties/easylist}
SERVER=$BUILD/bench/bench_proxy_server
CLIENT=$BUILD/bench/bench_proxy_client
REWRITE=$BUILD/bench/bench_rewrite
PAGE_LOADS=${PAGE_LOADS:-21}
PAGE_WARMUP=${PAGE_WARMUP:-3}
PARTS=${PARTS:-latency,rate,tunnels,stream,page,rewrite}
part() { [[ ",$PARTS," == *",$1,"* ]]; }

[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespace)"; exit 1; }
for b in "$SERVER" "$CLIENT" "$REWRITE"; do
  [ -x "$b" ] || { echo "$b missing: ninja -C $BUILD bench_proxy_server bench_proxy_client bench_rewrite"; exit 1; }
done
for t in nginx squid mitmdump privoxy wrk openssl taskset node chromium certutil; do
  command -v $t >/dev/null || { echo "$t missing (scripts/setup bench)"; exit 1; }
done
[ -d "$HERE/../web/node_modules/playwright-core" ] || { echo "playwright-core missing (npm ci in web/)"; exit 1; }
[ -f "$LISTS/easylist.txt" ] && [ -f "$LISTS/easyprivacy.txt" ] || { echo "no lists in $LISTS"; exit 1; }

NS=pxb-$$
DIR=$(mktemp -d /tmp/proxy-bench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  sleep 1.5
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  ip netns del "$NS" 2>/dev/null
  rm -rf "/etc/netns/$NS" "$DIR"
}
trap cleanup EXIT
trap "exit 130" INT TERM
chmod 755 "$DIR"

ip netns add "$NS"
ip -n "$NS" link set lo up
in_ns() { ip netns exec "$NS" "$@"; }
on() { local cores=$1; shift; in_ns taskset -c "$cores" "$@"; }

# Names: every one is 127.0.0.1 inside the namespace (ip netns exec mounts these over /etc).
mkdir -p "/etc/netns/$NS"
{
  echo "127.0.0.1 localhost origin.bench.test 0019x.com"
  echo "127.0.0.1 www.bench.test static.bench.test css.bench.test img.bench.test img2.bench.test"
  for i in $(seq -w 1 1000); do echo "127.0.0.1 h$i.bench.test"; done
} > "/etc/netns/$NS/hosts"
echo "nameserver 127.0.0.1" > "/etc/netns/$NS/resolv.conf"
# First pass: 500 names seen for the first time. Second pass: the other 500, each followed by
# one of the first 500 again ("=": timed apart), so both kinds meet the same load.
seq -f 'h%04g.bench.test' 1 500 > "$DIR/names_a.txt"
paste -d'\n' <(seq -f 'h%04g.bench.test' 501 1000) <(seq -f '=h%04g.bench.test' 1 500) > "$DIR/names_b.txt"

# The origin's CA and certificate (the proxies trust this CA upstream).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "/CN=Bench Origin CA" \
  -keyout "$DIR/ca.key" -out "$DIR/ca.pem" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=origin.bench.test" \
  -keyout "$DIR/origin.key" -out "$DIR/origin.csr" 2>/dev/null
printf 'subjectAltName=DNS:origin.bench.test,DNS:*.bench.test\nextendedKeyUsage=serverAuth\n' > "$DIR/origin.ext"
openssl x509 -req -in "$DIR/origin.csr" -CA "$DIR/ca.pem" -CAkey "$DIR/ca.key" -CAcreateserial -days 30 \
  -extfile "$DIR/origin.ext" -out "$DIR/origin.pem" 2>/dev/null

# What the origin serves.
mkdir -p "$DIR/www"
head -c 1024 /dev/zero | tr '\0' 'a' > "$DIR/www/1k.bin"
truncate -s 1G "$DIR/www/1g.bin"
truncate -s 64M "$DIR/www/64m.bin"
python3 "$HERE/proxy_page.py" "$DIR/www/pl" 8443 8444
python3 - "$DIR/www/64m.html" <<'EOF'
import sys
block = '<div class="article"><p>' + 'lorem ipsum dolor sit amet ' * 36 + '</p></div>\n'
with open(sys.argv[1], 'w') as f:
    f.write('<!doctype html><html><head><title>big</title></head><body>\n')
    f.write(block * ((64 << 20) // len(block)))
    f.write('</body></html>\n')
EOF

cat > "$DIR/nginx.conf" <<EOF
user root;
worker_processes 2;
pid $DIR/nginx.pid;
error_log $DIR/nginx.err;
daemon off;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  keepalive_timeout 300;
  types { text/html html; application/octet-stream bin; application/javascript js; text/css css; image/png png; }
  server {
    listen 127.0.0.1:8080;
    listen 127.0.0.1:8443 ssl;
    ssl_certificate $DIR/origin.pem;
    ssl_certificate_key $DIR/origin.key;
    root $DIR/www;
    location /pl/ { add_header Cache-Control no-store; add_header Timing-Allow-Origin "*"; etag off; if_modified_since off; }
  }
  # What a browser gets from a current origin: HTTP/2 (a client offering only http/1.1, as
  # the proxies do upstream, gets HTTP/1.1 here too).
  server {
    listen 127.0.0.1:8444 ssl http2;
    ssl_certificate $DIR/origin.pem;
    ssl_certificate_key $DIR/origin.key;
    root $DIR/www;
    location /pl/ { add_header Cache-Control no-store; add_header Timing-Allow-Origin "*"; etag off; if_modified_since off; }
  }
}
EOF
# In the background: started straight from here (not from a shell function) so that $! is the
# server itself, which `ip netns exec` and `taskset` become.
ip netns exec "$NS" taskset -c "$ORIGIN_CORES" nginx -p "$DIR" -c "$DIR/nginx.conf" > "$DIR/nginx.out" 2>&1 &
PIDS+=($!)

# Our proxy: two event loops by default.
mkdir -p "$DIR/lists" "$DIR/data"
cp "$LISTS/easylist.txt" "$LISTS/easyprivacy.txt" "$DIR/lists/"
ip netns exec "$NS" taskset -c "$PROXY_CORES" "$SERVER" "$DIR/lists" "$DIR/data" "$DIR/ca.pem" 127.0.0.1 9898 ${PROXY_THREADS:-2} > "$DIR/ours.log" 2>&1 &
PIDS+=($!)

# squid 5 with ssl-bump: one worker (its default), leaves minted by its helper.
cat "$DIR/ca.pem" > /dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "/CN=Bench Squid CA" \
  -keyout "$DIR/squid-ca.key" -out "$DIR/squid-ca.crt" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
cat "$DIR/squid-ca.crt" "$DIR/squid-ca.key" > "$DIR/squid-ca.pem"
/usr/lib/squid/security_file_certgen -c -s "$DIR/ssl_db" -M 64MB >/dev/null
chown -R proxy:proxy "$DIR/ssl_db"
chmod 644 "$DIR/squid-ca.pem" "$DIR/ca.pem"
cat > "$DIR/squid.conf" <<EOF
http_port 127.0.0.1:3128 ssl-bump generate-host-certificates=on dynamic_cert_mem_cache_size=64MB tls-cert=$DIR/squid-ca.pem
sslcrtd_program /usr/lib/squid/security_file_certgen -s $DIR/ssl_db -M 64MB
sslcrtd_children 8 startup=2 idle=1
acl step1 at_step SslBump1
ssl_bump peek step1
ssl_bump bump all
tls_outgoing_options cafile=$DIR/ca.pem
http_access allow all
cache deny all
access_log none
cache_store_log none
cache_log $DIR/squid-cache.log
pid_filename $DIR/squid.pid
coredump_dir $DIR
cache_effective_user proxy
dns_nameservers 127.0.0.1
hosts_file /etc/hosts
shutdown_lifetime 1 seconds
EOF
touch "$DIR/squid-cache.log" && chown proxy "$DIR/squid-cache.log"
ip netns exec "$NS" taskset -c "$PROXY_CORES" squid -N -f "$DIR/squid.conf" > "$DIR/squid.out" 2>&1 &
PIDS+=($!)

# mitmdump (one process), bodies over 1 MiB streamed rather than held.
mkdir -p "$DIR/mitm"
ip netns exec "$NS" taskset -c "$PROXY_CORES" mitmdump -q --listen-host 127.0.0.1 --listen-port 8081 --set confdir="$DIR/mitm" \
  --set ssl_verify_upstream_trusted_ca="$DIR/ca.pem" --set stream_large_bodies=1m > "$DIR/mitm.log" 2>&1 &
PIDS+=($!)

# privoxy with its packaged action files (plain HTTP only here).
cat > "$DIR/privoxy.conf" <<EOF
confdir /etc/privoxy
logdir $DIR
actionsfile match-all.action
actionsfile default.action
filterfile default.filter
listen-address 127.0.0.1:8118
toggle 1
enable-remote-toggle 0
enable-edit-actions 0
accept-intercepted-requests 0
keep-alive-timeout 300
socket-timeout 300
connection-sharing 1
max-client-connections 1024
EOF
ip netns exec "$NS" taskset -c "$PROXY_CORES" privoxy --no-daemon "$DIR/privoxy.conf" > "$DIR/privoxy.log" 2>&1 &
PIDS+=($!)

wait_port() {  # port name
  for _ in $(seq 300); do
    in_ns bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$2 did not listen on $1"; for f in "$DIR"/*.log "$DIR"/*.out "$DIR"/nginx.err; do echo "== $f"; tail -5 "$f"; done
  exit 1
}
wait_port 8080 nginx; wait_port 8443 nginx; wait_port 8444 nginx; wait_port 9898 ours; wait_port 3128 squid; wait_port 8081 mitmdump
wait_port 8118 privoxy
# Nothing of the peers listens outside the namespace.
if ss -ltnH | grep -E ':(3128|8081|8118|9898) ' >/dev/null; then echo "a peer listens outside the namespace"; exit 1; fi

ORIGIN=origin.bench.test
declare -A PORT=([direct]=- [ours]=127.0.0.1:9898 [squid]=127.0.0.1:3128 [mitmdump]=127.0.0.1:8081
                 [privoxy]=127.0.0.1:8118)
client() { on "$CLIENT_CORES" "$CLIENT" "$@"; }

# Every proxy answers before anything is timed.
for p in ours squid mitmdump privoxy; do
  client latency "${PORT[$p]}" $ORIGIN:8080 /1k.bin 10 >/dev/null || { echo "$p: plain request failed"; exit 1; }
done
for p in ours squid mitmdump; do
  client latency "${PORT[$p]}" $ORIGIN:8443 /1k.bin 10 tls >/dev/null || { echo "$p: HTTPS request failed"; exit 1; }
done

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
echo "load average before: $LOAD_BEFORE; cores: proxies $PROXY_CORES, clients $CLIENT_CORES, origin $ORIGIN_CORES"
declare -A R

# 1. Latency: p50 of one keep-alive connection, 1 KiB bodies.
if part latency; then
for p in direct ours squid mitmdump privoxy; do
  R[lat_plain_$p]=$(client latency "${PORT[$p]}" $ORIGIN:8080 /1k.bin "$REQUESTS" | cut -d' ' -f1)
done
for p in direct ours squid mitmdump; do
  R[lat_tls_$p]=$(client latency "${PORT[$p]}" $ORIGIN:8443 /1k.bin "$REQUESTS" tls | cut -d' ' -f1)
done
fi

# 2. Requests/s at 64 keep-alive connections (wrk, 2 threads).
wrk_rate() {  # proxy-port url
  local script="$DIR/wrk-$RANDOM.lua" url=$2 out
  if [ "$1" = - ]; then
    out=$(on "$CLIENT_CORES" wrk -t2 -c64 -d"${SECS}s" "$url")
  else
    printf 'wrk.path = "%s"\nwrk.headers["Host"] = "%s"\n' "$url" "$(echo "$url" | sed -E 's|^http://([^/]*).*|\1|')" > "$script"
    out=$(on "$CLIENT_CORES" wrk -t2 -c64 -d"${SECS}s" -s "$script" "http://$1")
  fi
  local bad
  bad=$(echo "$out" | sed -n 's/.*Non-2xx or 3xx responses: *//p')
  [ -n "$bad" ] && echo "warning: $bad non-2xx answers ($1 $url)" >&2
  echo "$out" | sed -n 's/^Requests\/sec: *//p'
}
if part rate; then
for p in direct ours squid privoxy mitmdump; do
  R[rps_$p]=$(wrk_rate "${PORT[$p]}" "http://$ORIGIN:8080/1k.bin")
done
R[rps_blocked]=$(wrk_rate "${PORT[ours]}" "http://0019x.com/ad.js" 2>/dev/null)
fi

# 3. New tunnels (ours and squid both mint): 500 names seen for the first time (the rate), then
# after 31 s, when our pooled upstream connections of the first pass have expired, 500 more new
# names in turn with the first 500 again, so that a first-seen tunnel and a cached one open a
# new upstream connection each, differ by the leaf alone, and meet the same minutes.
if part tunnels; then
for p in ours squid; do
  read -r _ R[mint_first_rate_$p] < <(client connections "${PORT[$p]}" "$DIR/names_a.txt" 8443 /1k.bin tls)
  sleep 31
  read -r R[mint_first_p50_$p] _ R[mint_cached_p50_$p] < <(client connections "${PORT[$p]}" "$DIR/names_b.txt" 8443 /1k.bin tls)
done
fi

# 4. Streaming: throughput and the growth of our proxy's peak RSS (VmHWM, reset before each).
rss_kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$OURS_PID/status"; }
# CPU time of all our proxy's threads so far, in ns: the cost of a byte relayed moves less with
# the machine's load than the MB/s, which a shared core cuts as soon as the proxy waits for it.
cpu_ns() { cat /proc/"$OURS_PID"/task/*/schedstat | awk '{ s += $1 } END { print s }'; }
OURS_PID=${PIDS[1]}
stream() {  # name proxy-port url-authority path conns [tls]
  local name=$1; shift
  echo 5 > "/proc/$OURS_PID/clear_refs"
  local base; base=$(rss_kb VmRSS)
  local cpu0; cpu0=$(cpu_ns)
  local perf_pid=
  if [ -n "${PERF:-}" ] && [ "$name" = tls ]; then
    perf record -q -F 1000 --call-graph dwarf,16384 -o "$PERF" -p "$OURS_PID" 2>/dev/null &
    perf_pid=$!
    sleep 0.5
  fi
  read -r R[bytes_$name] R[secs_$name] R[mbps_$name] < <(client stream "$@")
  [ -n "$perf_pid" ] && kill -INT "$perf_pid" && wait "$perf_pid"
  R[cpu_$name]=$(awk -v a="$cpu0" -v b="$(cpu_ns)" -v n="${R[bytes_$name]}" 'BEGIN { if (n > 0) printf "%.2f", (b - a) / n }')
  local peak; peak=$(rss_kb VmHWM)
  R[rss_$name]=$(awk -v p="$peak" -v b="$base" 'BEGIN { printf "%.1f", (p - b) / 1024 }')
  R[rssabs_$name]="$(( base / 1024 ))→$(( peak / 1024 ))"
}
if part stream; then
read -r _ _ R[mbps_direct_plain] < <(client stream - $ORIGIN:8080 /1g.bin 1)
read -r _ _ R[mbps_direct_tls] < <(client stream - $ORIGIN:8443 /1g.bin 1 tls)
stream plain "${PORT[ours]}" $ORIGIN:8080 /1g.bin 1
stream tls "${PORT[ours]}" $ORIGIN:8443 /1g.bin 1 tls
stream parallel "${PORT[ours]}" $ORIGIN:8443 /64m.bin 32 tls
stream html "${PORT[ours]}" $ORIGIN:8443 /64m.html 1 tls
fi

# 5. Chromium, warm loads of the 100-resource page, taken in turn: through our proxy (HTTP/1.1
# in up to six tunnels per host), straight from the origin over HTTP/2 and over HTTP/1.1.
declare -A PL
pl() { echo "${PL[$1]:-}" | cut -d' ' -f"$2"; }
if part page; then
OUR_ROOT=$(sed -n 's/^listening \([^ ]*\) .*/\1/p' "$DIR/ours.log")
while read -r name med p25 p75 n proto; do
  PL[$name]="$med $p25 $p75 $n $proto"
done < <(in_ns taskset -c "$CLIENT_CORES" node "$HERE/proxy_pageload.mjs" "$HERE/../web" "$PAGE_LOADS" "$PAGE_WARMUP" \
           "proxy=https://www.bench.test:8444/pl/page-8444.html,$OUR_ROOT,${PORT[ours]}" \
           "direct_h2=https://www.bench.test:8444/pl/page-8444.html,$DIR/ca.pem" \
           "direct_h1=https://www.bench.test:8443/pl/page-8443.html,$DIR/ca.pem" 2> "$DIR/pageload.err")
[ -n "${PL[proxy]:-}" ] || { echo "chromium page loads failed:"; tail -20 "$DIR/pageload.err"; }
fi

LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

# 6. The response hook on a 1 MiB page.
REWRITE_OUT=
if part rewrite; then
REWRITE_OUT=$(LISTS="$LISTS" taskset -c "${PROXY_CORES%%,*}" "$REWRITE" --benchmark_min_time=1 2>/dev/null)
fi

# The table (parts not run leave their cells empty).
set +u
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%.2f", a / b }'; }
minus() { [ -z "$1" ] || [ -z "$2" ] && return; awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a - b }'; }
check() { [ -z "$1" ] || [ "$1" = - ] && { echo -; return; }; awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN { ok = (op == "<=") ? (v <= t) : (v >= t); print ok ? "met" : "NOT met" }'; }
ms_of() { echo "$REWRITE_OUT" | awk -v n="BM_RewritePage/$1" '$1 == n { print $2 }'; }

A_PLAIN=$(minus "${R[lat_plain_ours]}" "${R[lat_plain_direct]}")
A_TLS=$(minus "${R[lat_tls_ours]}" "${R[lat_tls_direct]}")
A_PLAIN_SQUID=$(minus "${R[lat_plain_squid]}" "${R[lat_plain_direct]}")
A_PLAIN_MITM=$(minus "${R[lat_plain_mitmdump]}" "${R[lat_plain_direct]}")
A_PLAIN_PRIVOXY=$(minus "${R[lat_plain_privoxy]}" "${R[lat_plain_direct]}")
A_TLS_SQUID=$(minus "${R[lat_tls_squid]}" "${R[lat_tls_direct]}")
A_TLS_MITM=$(minus "${R[lat_tls_mitmdump]}" "${R[lat_tls_direct]}")
MINT_ADDS=$([ -n "${R[mint_first_p50_ours]}" ] && awk -v a="${R[mint_first_p50_ours]}" -v b="${R[mint_cached_p50_ours]}" 'BEGIN { printf "%.3f", (a - b) / 1000 }')

cat <<EOF

## Proxy comparison ($(date -u +%Y-%m-%dT%H:%MZ)); load average $LOAD_BEFORE before, $LOAD_AFTER after

| Measure | direct | ours | squid | mitmdump | privoxy | Target | Verdict |
|---|---|---|---|---|---|---|---|
| p50 per request, plain, keep-alive 1 KiB (µs) | ${R[lat_plain_direct]} | ${R[lat_plain_ours]} | ${R[lat_plain_squid]} | ${R[lat_plain_mitmdump]} | ${R[lat_plain_privoxy]} | | |
| added p50, plain (µs) | | $A_PLAIN | $A_PLAIN_SQUID | $A_PLAIN_MITM | $A_PLAIN_PRIVOXY | ≤ 100 | $(check "$A_PLAIN" "<=" 100) |
| p50 per request, HTTPS intercepted (µs) | ${R[lat_tls_direct]} | ${R[lat_tls_ours]} | ${R[lat_tls_squid]} | ${R[lat_tls_mitmdump]} | | | |
| added p50, HTTPS (µs) | | $A_TLS | $A_TLS_SQUID | $A_TLS_MITM | | ≤ 150 | $(check "$A_TLS" "<=" 150) |
| added p50 plain: ours / squid, ours / mitmdump | | | $(ratio "$A_PLAIN" "$A_PLAIN_SQUID") | $(ratio "$A_PLAIN" "$A_PLAIN_MITM") | | ≤ 1, ≤ 0.1 | $(check "$(ratio "$A_PLAIN" "$A_PLAIN_SQUID")" "<=" 1), $(check "$(ratio "$A_PLAIN" "$A_PLAIN_MITM")" "<=" 0.1) |
| added p50 HTTPS: ours / squid, ours / mitmdump | | | $(ratio "$A_TLS" "$A_TLS_SQUID") | $(ratio "$A_TLS" "$A_TLS_MITM") | | ≤ 1, ≤ 0.1 | $(check "$(ratio "$A_TLS" "$A_TLS_SQUID")" "<=" 1), $(check "$(ratio "$A_TLS" "$A_TLS_MITM")" "<=" 0.1) |
| requests/s, 64 keep-alive connections, plain | ${R[rps_direct]} | ${R[rps_ours]} | ${R[rps_squid]} | ${R[rps_mitmdump]} | ${R[rps_privoxy]} | | |
| ours / peer (requests/s) | $(ratio "${R[rps_ours]}" "${R[rps_direct]}") | | $(ratio "${R[rps_ours]}" "${R[rps_squid]}") | $(ratio "${R[rps_ours]}" "${R[rps_mitmdump]}") | $(ratio "${R[rps_ours]}" "${R[rps_privoxy]}") | ≥ 0.4 direct, ≥ 2 squid/privoxy, ≥ 10 mitmdump | $(check "$(ratio "${R[rps_ours]}" "${R[rps_direct]}")" ">=" 0.4), $(check "$(ratio "${R[rps_ours]}" "${R[rps_squid]}")" ">=" 2), $(check "$(ratio "${R[rps_ours]}" "${R[rps_privoxy]}")" ">=" 2), $(check "$(ratio "${R[rps_ours]}" "${R[rps_mitmdump]}")" ">=" 10) |
| blocked requests/s (ours) and blocked / forwarded | | ${R[rps_blocked]} ($(ratio "${R[rps_blocked]}" "${R[rps_ours]}")×) | | | | ≥ 3× | $(check "$(ratio "${R[rps_blocked]}" "${R[rps_ours]}")" ">=" 3) |
| new tunnel p50, first-seen host (µs) | | ${R[mint_first_p50_ours]} | ${R[mint_first_p50_squid]} | | | | |
| new tunnel p50, cached host (µs) | | ${R[mint_cached_p50_ours]} | ${R[mint_cached_p50_squid]} | | | | |
| minting adds (p50 first − cached, ms) | | $MINT_ADDS | | | | ≤ 0.5 | $(check "$MINT_ADDS" "<=" 0.5) |
| first-seen tunnels/s (one client), ours / squid | | ${R[mint_first_rate_ours]} | ${R[mint_first_rate_squid]} | | | ≥ 2× | $(check "$(ratio "${R[mint_first_rate_ours]}" "${R[mint_first_rate_squid]}")" ">=" 2) ($(ratio "${R[mint_first_rate_ours]}" "${R[mint_first_rate_squid]}")×) |
| 1 GiB plain: MB/s, peak RSS growth (MiB) | ${R[mbps_direct_plain]} | ${R[mbps_plain]}, ${R[rss_plain]} (RSS ${R[rssabs_plain]} MiB; CPU ${R[cpu_plain]} ns/byte) | | | | ≥ 1000, ≤ 32 | $(check "${R[mbps_plain]}" ">=" 1000), $(check "${R[rss_plain]}" "<=" 32) |
| 1 GiB intercepted: MB/s, peak RSS growth (MiB) | ${R[mbps_direct_tls]} | ${R[mbps_tls]}, ${R[rss_tls]} (RSS ${R[rssabs_tls]} MiB; CPU ${R[cpu_tls]} ns/byte) | | | | ≥ 300, ≤ 32 | $(check "${R[mbps_tls]}" ">=" 300), $(check "${R[rss_tls]}" "<=" 32) |
| 32 × 64 MiB intercepted at once: MB/s, peak RSS growth (MiB) | | ${R[mbps_parallel]}, ${R[rss_parallel]} (RSS ${R[rssabs_parallel]} MiB) | | | | ≤ 32 | $(check "${R[rss_parallel]}" "<=" 32) |
| 64 MiB HTML page intercepted: MB/s, peak RSS growth (MiB) | | ${R[mbps_html]}, ${R[rss_html]} (RSS ${R[rssabs_html]} MiB) | | | | ≤ 16 | $(check "${R[rss_html]}" "<=" 16) |
| chromium, 100 resources, warm load p50 (ms; p25-p75; resources; protocol) | $(pl direct_h2 1) ($(pl direct_h2 2)-$(pl direct_h2 3); $(pl direct_h2 4); $(pl direct_h2 5)), HTTP/1.1: $(pl direct_h1 1) ($(pl direct_h1 2)-$(pl direct_h1 3); $(pl direct_h1 4); $(pl direct_h1 5)) | $(pl proxy 1) ($(pl proxy 2)-$(pl proxy 3); $(pl proxy 4); $(pl proxy 5)) | | | | | |
| chromium load: ours / direct HTTP/2, ours / direct HTTP/1.1 | $(ratio "$(pl proxy 1)" "$(pl direct_h2 1)"), $(ratio "$(pl proxy 1)" "$(pl direct_h1 1)") | | | | | ≤ 1.5 | $(check "$(ratio "$(pl proxy 1)" "$(pl direct_h2 1)")" "<=" 1.5), $(check "$(ratio "$(pl proxy 1)" "$(pl direct_h1 1)")" "<=" 1.5) |
| rewrite 1 MiB page (ms): identity, gzip, deflate, br | | $(ms_of identity), $(ms_of gzip), $(ms_of deflate), $(ms_of br) | | | | ≤ 5, 15, 15, 25 | $(check "$(ms_of identity)" "<=" 5), $(check "$(ms_of gzip)" "<=" 15), $(check "$(ms_of deflate)" "<=" 15), $(check "$(ms_of br)" "<=" 25) |

Leaf minting alone (bench_rewrite BM_MintLeaf): $(echo "$REWRITE_OUT" | awk '$1 == "BM_MintLeaf" { print $2, $3 }')
EOF
