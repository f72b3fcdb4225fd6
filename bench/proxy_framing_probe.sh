#!/usr/bin/env bash
# Bytes that reach curl directly and through the ad blocker's proxy, on loopback:
#   - a chunked JavaScript response in two chunks of 1,100 bytes, written in pieces (a lone
#     chunk header, a lone CRLF) by a raw origin;
#   - nginx with gzip on (chunked responses) serving a 600 KB script;
# each over plain HTTP and inside an intercepted HTTPS tunnel.
#
# Usage: bench/proxy_framing_probe.sh [BUILD_DIR]
# Needs nginx (nginx-light), curl, openssl, python3 and EasyList (LISTS, as bench/proxy_compare.sh).
set -euo pipefail
BUILD=${1:-build}
HERE=$(cd "$(dirname "$0")" && pwd)
LISTS=${LISTS:-/usr/share/chromium/extensions/ublock-origin/assets/thirdparties/easylist}
SERVER=$BUILD/bench/bench_proxy_server
[ -x "$SERVER" ] || { echo "$SERVER missing: ninja -C $BUILD bench_proxy_server"; exit 1; }
for t in nginx curl openssl python3; do command -v $t >/dev/null || { echo "$t missing"; exit 1; }; done

DIR=$(mktemp -d /tmp/proxy-probe.XXXXXX)
chmod 755 "$DIR"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
RAW=$(free_port); RAW_TLS=$(free_port); NGINX=$(free_port); NGINX_TLS=$(free_port); PROXY=$(free_port)

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Probe Origin CA" \
  -keyout "$DIR/ca.key" -out "$DIR/ca.pem" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
  -keyout "$DIR/origin.key" -out "$DIR/origin.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' > "$DIR/origin.ext"
openssl x509 -req -in "$DIR/origin.csr" -CA "$DIR/ca.pem" -CAkey "$DIR/ca.key" -CAcreateserial -days 2 \
  -extfile "$DIR/origin.ext" -out "$DIR/origin.pem" 2>/dev/null

# The raw origin: every answer is the two-chunk script, each piece a write of its own.
cat > "$DIR/raw_origin.py" <<'EOF'
import socket, ssl, sys, threading, time
body = bytes((i * 7) % 26 + 97 for i in range(2200))
pieces = [b"HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\nTransfer-Encoding: chunked\r\n\r\n",
          b"44c\r\n", body[:1100], b"\r\n", b"44c\r\n", body[1100:], b"\r\n", b"0\r\n\r\n"]
def serve(conn):
    buf = b""
    try:
        while True:
            while b"\r\n\r\n" not in buf:
                data = conn.recv(65536)
                if not data: return
                buf += data
            buf = buf.split(b"\r\n\r\n", 1)[1]
            for p in pieces:
                conn.sendall(p)
                time.sleep(0.02)
    except OSError:
        pass
    finally:
        conn.close()
def listen(port, ctx):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port)); s.listen(64)
    while True:
        c, _ = s.accept()
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if ctx:
            try: c = ctx.wrap_socket(c, server_side=True)
            except OSError: c.close(); continue
        threading.Thread(target=serve, args=(c,), daemon=True).start()
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(sys.argv[3], sys.argv[4])
threading.Thread(target=listen, args=(int(sys.argv[1]), None), daemon=True).start()
listen(int(sys.argv[2]), ctx)
EOF
python3 "$DIR/raw_origin.py" "$RAW" "$RAW_TLS" "$DIR/origin.pem" "$DIR/origin.key" & PIDS+=($!)

mkdir -p "$DIR/www"
python3 - "$DIR/www/app.js" <<'EOF'
import random, sys
random.seed(7)
words = ["function", "return", "var", "document", "window", "length", "prototype", "element", "value", "this"]
with open(sys.argv[1], "w") as f:
    n = 0
    while n < 600_000:
        line = "  %s.%s = %s(%d);\n" % (random.choice(words), random.choice(words), random.choice(words), random.randrange(1 << 20))
        f.write(line); n += len(line)
EOF
cat > "$DIR/nginx.conf" <<EOF
worker_processes 1;
pid $DIR/nginx.pid;
error_log $DIR/nginx.err;
daemon off;
events { worker_connections 256; }
http {
  access_log off;
  types { application/javascript js; text/html html; text/css css; }
  gzip on; gzip_types application/javascript text/css; gzip_min_length 1;
  client_body_temp_path $DIR/tmp; proxy_temp_path $DIR/tmp; fastcgi_temp_path $DIR/tmp;
  uwsgi_temp_path $DIR/tmp; scgi_temp_path $DIR/tmp;
  server { listen 127.0.0.1:$NGINX; root $DIR/www; }
  server { listen 127.0.0.1:$NGINX_TLS ssl; ssl_certificate $DIR/origin.pem; ssl_certificate_key $DIR/origin.key; root $DIR/www; }
}
EOF
mkdir -p "$DIR/tmp"
nginx -p "$DIR" -c "$DIR/nginx.conf" -e "$DIR/nginx.err" & PIDS+=($!)

mkdir -p "$DIR/data"
"$SERVER" "$LISTS" "$DIR/data" "$DIR/ca.pem" 127.0.0.1 "$PROXY" 2 > "$DIR/proxy.out" 2>&1 & PIDS+=($!)
for _ in $(seq 100); do grep -q listening "$DIR/proxy.out" 2>/dev/null && break; sleep 0.1; done
grep -q listening "$DIR/proxy.out" || { cat "$DIR/proxy.out"; exit 1; }
sleep 0.3

fetch() {  # FILE URL [curl options...]: body bytes received (content coding left on), or a failure
  local file=$1 url=$2; shift 2
  local out
  out=$(curl -s -o "$file" -w '%{size_download}' --max-time 20 "$@" "$url" 2>/dev/null) && echo "$out" ||
    echo "${out:-0} (curl failed)"
}
report() {  # NAME URL [curl options...]
  local name=$1 url=$2; shift 2
  local direct proxied same=differ
  : > "$DIR/direct.body"; : > "$DIR/proxied.body"
  direct=$(fetch "$DIR/direct.body" "$url" "$@" --cacert "$DIR/ca.pem")
  proxied=$(fetch "$DIR/proxied.body" "$url" "$@" -x "http://127.0.0.1:$PROXY" --cacert "$DIR/data/adblock/rootCA.pem")
  cmp -s "$DIR/direct.body" "$DIR/proxied.body" && same="same bytes"
  printf '%-30s direct %-8s through the proxy %-20s %s\n' "$name" "$direct" "$proxied" "$same"
}
report "two chunks in pieces, http" "http://localhost:$RAW/app.js"
report "two chunks in pieces, https" "https://localhost:$RAW_TLS/app.js"
report "nginx gzip, http" "http://localhost:$NGINX/app.js" -H "Accept-Encoding: gzip"
report "nginx gzip, https" "https://localhost:$NGINX_TLS/app.js" -H "Accept-Encoding: gzip"
