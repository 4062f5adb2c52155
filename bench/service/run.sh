#!/usr/bin/env bash
# HTTP service figures: /health over HTTP/1.1 keep-alive (wrk -c 64) beside nginx answering a
# fixed body, HTTP/2 (h2load -c 16 -m 8) beside nginx's h2c listener, CPU time per request of
# the server process, and resident memory idle and with 1,000 idle keep-alive connections.
#
# Usage: bench/service/run.sh [path/to/korvalin] [seconds per run]
# Pinning (2 cores): load generator on cpu 0, the server under test alone on cpu 1.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="$(realpath "${1:-$here/../../build/korvalin}")"
secs="${2:-10}"
bash "$here/../proxy/install.sh"

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; echo "port $1 never opened" >&2; exit 1; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
tick_hz=$(getconf CLK_TCK)

kv_port=$(free_port); ng_port=$(free_port); ng_h2_port=$(free_port)
health='{"service":"korvalin","status":"healthy","version":"0.1.0"}'

# --- korvalin -------------------------------------------------------------------------------
mkdir -p "$work/kv"
printf 'server:\n  bind: "127.0.0.1:%s"\nlogging:\n  level: "error"\n' "$kv_port" > "$work/kv/korvalin.yaml"
(cd "$work/kv" && exec taskset -c 1 "$bin" >/dev/null 2>&1) &
kv_pid=$!; pids+=("$kv_pid")
wait_port "$kv_port"
sleep 0.5
kv_idle_rss=$(rss_kb "$kv_pid")

# --- nginx: the same body from a fixed return, one worker ------------------------------------
mkdir -p "$work/ng/logs"
cat > "$work/ng/nginx.conf" <<NGX
daemon off;
worker_processes 1;
pid $work/ng/nginx.pid;
error_log $work/ng/logs/error.log error;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$ng_port;
    location / { default_type application/json; return 200 '$health'; }
  }
  server {
    listen 127.0.0.1:$ng_h2_port http2;
    location / { default_type application/json; return 200 '$health'; }
  }
}
NGX
taskset -c 1 nginx -p "$work/ng" -c "$work/ng/nginx.conf" &
ng_pid=$!; pids+=("$ng_pid")
wait_port "$ng_port"
sleep 0.5
ng_worker=$(pgrep -P "$ng_pid" | head -1)

# Runs a load generator on cpu 0 and reports requests/s and server CPU µs per request.
measure() {  # name server_pid command...
  local name=$1 spid=$2; shift 2
  local before after out reqs rps
  before=$(cpu_ticks "$spid")
  out=$(taskset -c 0 "$@" 2>&1)
  after=$(cpu_ticks "$spid")
  if [[ "$1" == wrk ]]; then
    reqs=$(awk '/requests in/ {print $1}' <<<"$out")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  else
    reqs=$(awk '/^requests:/ {print $8}' <<<"$out")
    rps=$(awk '/^finished in/ {print $4}' <<<"$out")
  fi
  local us_per_req
  us_per_req=$(awk -v t=$((after - before)) -v hz="$tick_hz" -v n="$reqs" 'BEGIN {printf "%.1f", t * 1e6 / hz / n}')
  printf '%-34s %12s req/s   %6s µs CPU/request   (%s requests)\n' "$name" "$rps" "$us_per_req" "$reqs"
  echo "$rps" > "$work/last_rps"
}

echo "== /health, HTTP/1.1 keep-alive, wrk -t1 -c64 -d${secs}s (server alone on cpu 1)"
measure "nginx return 200" "$ng_worker" wrk -t1 -c64 -d"${secs}s" "http://127.0.0.1:$ng_port/health"
ng_rps=$(cat "$work/last_rps")
measure "korvalin /health" "$kv_pid" wrk -t1 -c64 -d"${secs}s" "http://127.0.0.1:$kv_port/health"
kv_rps=$(cat "$work/last_rps")
awk -v a="$kv_rps" -v b="$ng_rps" 'BEGIN {printf "korvalin / nginx throughput: %.2fx\n", a / b}'

echo "== /health, HTTP/2 prior knowledge, h2load -t1 -c16 -m8 -D ${secs}"
measure "nginx h2c return 200" "$ng_worker" h2load -t1 -c16 -m8 -D "$secs" "http://127.0.0.1:$ng_h2_port/health"
ng_rps=$(cat "$work/last_rps")
measure "korvalin /health h2c" "$kv_pid" h2load -t1 -c16 -m8 -D "$secs" "http://127.0.0.1:$kv_port/health"
kv_rps=$(cat "$work/last_rps")
awk -v a="$kv_rps" -v b="$ng_rps" 'BEGIN {printf "korvalin / nginx throughput: %.2fx\n", a / b}'

echo "== resident memory of korvalin"
echo "idle after start:                    $((kv_idle_rss / 1024)) MiB ($kv_idle_rss kB)"
after_load=$(rss_kb "$kv_pid")
echo "after the load runs:                 $((after_load / 1024)) MiB ($after_load kB)"
coproc IDLE { taskset -c 0 python3 "$here/idle_connections.py" "$kv_port" 1000; }
read -r _ <&"${IDLE[0]}"
with_idle=$(rss_kb "$kv_pid")
echo "with 1,000 idle keep-alive conns:    $((with_idle / 1024)) MiB ($with_idle kB), $(( (with_idle - after_load) * 1024 / 1000 )) bytes per connection over the previous line"
exec {IDLE[1]}>&-
wait "$IDLE_PID" 2>/dev/null || true
echo "peak (VmHWM):                        $(( $(hwm_kb "$kv_pid") / 1024 )) MiB"
