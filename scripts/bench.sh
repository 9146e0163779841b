#!/usr/bin/env bash
# Throughput benchmark (not a test): nginx as the origin, then wrk against
# the direct path, quillvane and, when installed, squid and tinyproxy as plain
# forward proxies, all in the same run. Three loads: 1 KiB with keep-alive
# (50 connections), 1 KiB with a new connection per request, 1 MiB (10
# connections). Prints requests/s, mean and 99th-percentile latency and the
# ratio to the direct path.
#
#   scripts/bench.sh [seconds per load, default 10]
#
# Uses the release build (built when missing); QUILLVANE_BIN overrides it and
# QUILLVANE_ARGS adds command-line options (for example "-b 0:0" to keep the
# kernel's socket buffer sizes).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_PER_LOAD=${1:-10}
THREADS=2

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || {
    echo "bench: $tool is missing (scripts/install-deps.sh --with-tests)" >&2
    exit 1
  }
done

BIN=${QUILLVANE_BIN:-}
if [[ -z "$BIN" ]]; then
  scripts/build.sh release quillvane >/dev/null
  BIN=$ROOT/build/release/quillvane
fi

WORK=$(mktemp -d /tmp/qvbench.XXXXXX)
chmod 755 "$WORK"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench: nothing listens on port $1" >&2
  return 1
}

# ---------------------------------------------------------------- origin
NGINX_PORT=$(free_port)
mkdir -p "$WORK/nginx/www" "$WORK/nginx/tmp"
head -c 1024 /dev/urandom >"$WORK/nginx/www/1k"
head -c $((1 << 20)) /dev/urandom >"$WORK/nginx/www/1m"
cat >"$WORK/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid nginx.pid;
error_log error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path tmp/body; proxy_temp_path tmp/proxy;
  fastcgi_temp_path tmp/fcgi; uwsgi_temp_path tmp/uwsgi; scgi_temp_path tmp/scgi;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$NGINX_PORT; root www; }
}
EOF
(cd "$WORK/nginx" && exec /usr/sbin/nginx -p "$WORK/nginx/" -c nginx.conf -e error.log) &
PIDS+=($!)
wait_port "$NGINX_PORT"

# ---------------------------------------------------------------- proxies
declare -A PROXY_PORT
QV_PORT=$(free_port)
mkdir -p "$WORK/qv"
echo "<quillvane></quillvane>" >"$WORK/qv/quillvane.xml"
"$BIN" -f -s "$ROOT/etc/section.xml" -c "$WORK/qv/quillvane.xml" -L "127.0.0.1:$QV_PORT" \
  -l "$WORK/qv/quillvane.log" -a "$WORK/qv/access.log" -e "$WORK/qv/extended.log" \
  -r "$WORK/qv/performance.log" -m "$WORK/qv/modules" ${QUILLVANE_ARGS:-} >"$WORK/qv/stdout" 2>&1 &
PIDS+=($!)
wait_port "$QV_PORT"
PROXY_PORT[quillvane]=$QV_PORT

if [[ -x /usr/sbin/squid ]]; then
  SQUID_PORT=$(free_port)
  mkdir -p "$WORK/squid"
  chown proxy: "$WORK/squid" 2>/dev/null || true
  cat >"$WORK/squid/squid.conf" <<EOF
http_port 127.0.0.1:$SQUID_PORT
icp_port 0
pid_filename $WORK/squid/squid.pid
visible_hostname bench
cache_effective_user proxy
cache_log $WORK/squid/cache.log
access_log none
cache_store_log none
coredump_dir $WORK/squid
cache deny all
pinger_enable off
shutdown_lifetime 1 seconds
acl lo src 127.0.0.0/8
http_access allow lo
http_access deny all
EOF
  /usr/sbin/squid -N -f "$WORK/squid/squid.conf" >"$WORK/squid/out" 2>&1 &
  PIDS+=($!)
  wait_port "$SQUID_PORT" && PROXY_PORT[squid]=$SQUID_PORT
fi

if command -v tinyproxy >/dev/null; then
  TINY_PORT=$(free_port)
  mkdir -p "$WORK/tinyproxy"
  cat >"$WORK/tinyproxy/tinyproxy.conf" <<EOF
Port $TINY_PORT
Listen 127.0.0.1
Timeout 60
MaxClients 200
LogLevel Critical
Allow 127.0.0.1
DisableViaHeader Yes
EOF
  tinyproxy -d -c "$WORK/tinyproxy/tinyproxy.conf" >"$WORK/tinyproxy/out" 2>&1 &
  PIDS+=($!)
  wait_port "$TINY_PORT" && PROXY_PORT[tinyproxy]=$TINY_PORT
fi

# ---------------------------------------------------------------- loads
# wrk sends absolute-form requests when the path is a full URL; a Lua
# script sets it, and for the new-connection load adds Connection: close.
cat >"$WORK/proxy.lua" <<'EOF'
local target = os.getenv("BENCH_URL")
local close = os.getenv("BENCH_CLOSE") == "1"
request = function()
  local headers = { ["Host"] = target:match("^http://([^/]+)") }
  if close then headers["Connection"] = "close"; headers["Proxy-Connection"] = "close" end
  return wrk.format("GET", target, headers)
end
EOF
cat >"$WORK/direct.lua" <<'EOF'
local close = os.getenv("BENCH_CLOSE") == "1"
request = function()
  local headers = {}
  if close then headers["Connection"] = "close" end
  return wrk.format("GET", nil, headers)
end
EOF

# run NAME LOAD CONNECTIONS FILE CLOSE -> "rps mean_ms p99_ms errors"
run() {
  local name=$1 connections=$3 file=$4 close=$5 out
  local url="http://127.0.0.1:$NGINX_PORT/$file"
  if [[ $name == direct ]]; then
    out=$(BENCH_CLOSE=$close wrk -t"$THREADS" -c"$connections" -d"${SECONDS_PER_LOAD}s" \
      --latency -s "$WORK/direct.lua" "$url" 2>&1)
  else
    out=$(BENCH_URL=$url BENCH_CLOSE=$close wrk -t"$THREADS" -c"$connections" \
      -d"${SECONDS_PER_LOAD}s" --latency -s "$WORK/proxy.lua" \
      "http://127.0.0.1:${PROXY_PORT[$name]}" 2>&1)
  fi
  echo "$out" >>"$WORK/wrk.out"
  [[ -n ${BENCH_KEEP_OUTPUT:-} ]] && echo "$out" >>"$BENCH_KEEP_OUTPUT"
  python3 - "$out" <<'EOF'
import re, sys
text = sys.argv[1]
def ms(value):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", value)
    if not m:
        return float("nan")
    return float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[m.group(2)]
rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
mean = re.search(r"Latency\s+(\S+)", text)
p99 = re.search(r"(?m)^\s*99%\s+(\S+)", text)
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
socket_errors = re.search(r"Socket errors: (.*)", text)
print(rps.group(1) if rps else "0",
      f"{ms(mean.group(1)):.2f}" if mean else "nan",
      f"{ms(p99.group(1)):.2f}" if p99 else "nan",
      (errors.group(1) if errors else "0") + ("" if not socket_errors else "+sock"))
EOF
}

LOADS=("1KiB-keepalive 50 1k 0" "1KiB-newconn 50 1k 1" "1MiB 10 1m 0")
NAMES=(direct quillvane)
[[ -n ${PROXY_PORT[squid]:-} ]] && NAMES+=(squid)
[[ -n ${PROXY_PORT[tinyproxy]:-} ]] && NAMES+=(tinyproxy)

printf "%-15s %-10s %12s %10s %10s %8s %8s\n" load path "requests/s" "mean ms" "p99 ms" ratio errors
for load in "${LOADS[@]}"; do
  read -r label connections file close <<<"$load"
  direct_rps=
  for name in "${NAMES[@]}"; do
    read -r rps mean p99 errors <<<"$(run "$name" "$label" "$connections" "$file" "$close")"
    [[ $name == direct ]] && direct_rps=$rps
    ratio=$(python3 -c "print(f'{float($rps)/float($direct_rps):.2f}' if float($direct_rps) else '-')")
    printf "%-15s %-10s %12s %10s %10s %8s %8s\n" "$label" "$name" "$rps" "$mean" "$p99" "$ratio" "$errors"
  done
done
