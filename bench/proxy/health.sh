#!/usr/bin/env bash
# /health beside nginx answering a fixed body, in the same run: HTTP/1.1 keep-alive
# (wrk -t1 -c64) and cleartext HTTP/2 with prior knowledge (h2load -t1 -c16 -m8; nginx on its own
# h2c port, korvalin on its one port): requests/s and the number of requests, the ratio to
# nginx, latency (wrk only) and the server's CPU time per request. Then korvalin's resident
# memory idle and with 1,000 idle keep-alive connections, and its descriptors before, with and
# after them.
#
# Usage: bench/proxy/health.sh [build dir or korvalin binary] [seconds per run]
# Pinning (2 cores): load generator on cpu 0, the server under test alone on cpu 1.
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/lib.sh"
KV_BIN="$(resolve_korvalin "${1:-build-bench}")"
secs="${2:-8}"
bash "$here/install.sh"
bench_init

ng_port=$(free_port); ng_h2=$(free_port)
health='{"service":"korvalin","status":"healthy","version":"0.1.0"}'
start_nginx static "$PROXY_CPU" "
  server { listen 127.0.0.1:$ng_port backlog=4096; location / { default_type application/json; return 200 '$health'; } }
  server { listen 127.0.0.1:$ng_h2 http2 backlog=4096; location / { default_type application/json; return 200 '$health'; } }"
ng_worker=$NG_WORKER
start_korvalin "$(free_port)" "http://127.0.0.1:9/v1"
kv_pid=$KV_PID
wait_port "$ng_port"; wait_port "$ng_h2"
sleep 0.5
idle_rss=$(rss_kb "$kv_pid")
[ "$(curl -s -m 5 "http://127.0.0.1:$KV_PORT/health")" = "$health" ] || { echo "unexpected /health answer" >&2; exit 1; }

# Throughput of a run over the peer's, e.g. 0.87x.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2fx", a / b; else print "-"}'; }


echo
load_note
echo
echo "== /health: HTTP/1.1 keep-alive wrk -t1 -c64 ${secs}s; HTTP/2 h2load -t1 -c16 -m8 ${secs}s (server alone on cpu $PROXY_CPU)"
row() { printf '%-28s %12s %10s %8s %9s %9s %12s  %s\n' "$@"; }
row server "req/s" requests ratio "p50 ms" "p99 ms" "µs CPU/req" errors
run_wrk "$ng_worker" -t1 -c64 -d"${secs}s" --latency "http://127.0.0.1:$ng_port/health"
ng_rps=$W_RPS
row "nginx return 200 (h1)" "$W_RPS" "$W_REQS" "1.00x" "$W_P50" "$W_P99" "$W_CPU_US" "$W_ERR"
run_wrk "$kv_pid" -t1 -c64 -d"${secs}s" --latency "http://127.0.0.1:$KV_PORT/health"
row "korvalin /health (h1)" "$W_RPS" "$W_REQS" "$(ratio "$W_RPS" "$ng_rps")" "$W_P50" "$W_P99" "$W_CPU_US" "$W_ERR"
run_h2load "$ng_worker" "http://127.0.0.1:$ng_h2/health"
ng_rps=$H_RPS
row "nginx return 200 (h2c)" "$H_RPS" "$H_REQS" "1.00x" "-" "-" "$H_CPU_US" "$H_ERR"
run_h2load "$kv_pid" "http://127.0.0.1:$KV_PORT/health"
row "korvalin /health (h2c)" "$H_RPS" "$H_REQS" "$(ratio "$H_RPS" "$ng_rps")" "-" "-" "$H_CPU_US" "$H_ERR"

after_load=$(rss_kb "$kv_pid")
idle_json=$(taskset -c "$LOAD_CPU" python3 "$here/idle_conns.py" "$KV_PORT" 1000 "$kv_pid")
ng_json=$(taskset -c "$LOAD_CPU" python3 "$here/idle_conns.py" "$ng_port" 1000 "$ng_worker")
echo
echo "== Resident memory with 1,000 idle HTTP/1.1 keep-alive connections"
python3 - "$idle_rss" "$after_load" "$idle_json" "$ng_json" <<'PY'
import json, sys
idle, after_load, kv, ng = int(sys.argv[1]), int(sys.argv[2]), json.loads(sys.argv[3]), json.loads(sys.argv[4])
m = lambda kb: "%.1f MiB" % (kb / 1024)
print("%-44s %12s %12s" % ("", "korvalin", "nginx worker"))
print("%-44s %12s %12s" % ("idle after start", m(idle), "-"))
print("%-44s %12s %12s" % ("after the load runs", m(after_load), m(ng["before"]["VmRSS"])))
print("%-44s %12s %12s" % ("with 1,000 idle keep-alive connections", m(kv["idle"]["VmRSS"]), m(ng["idle"]["VmRSS"])))
print("%-44s %12s %12s" % ("  per connection", "%.1f KiB" % ((kv["idle"]["VmRSS"] - kv["before"]["VmRSS"]) / 1000),
                            "%.1f KiB" % ((ng["idle"]["VmRSS"] - ng["before"]["VmRSS"]) / 1000)))
print("%-44s %12s %12s" % ("2 s after they closed", m(kv["after"]["VmRSS"]), m(ng["after"]["VmRSS"])))
print("%-44s %12s %12s" % ("peak (VmHWM)", m(kv["after"]["VmHWM"]), m(ng["after"]["VmHWM"])))
print("%-44s %12s %12s" % ("descriptors before / with / after", "%d/%d/%d" % (kv["before"]["fds"], kv["idle"]["fds"], kv["after"]["fds"]),
                            "%d/%d/%d" % (ng["before"]["fds"], ng["idle"]["fds"], ng["after"]["fds"])))
print("%-44s %12s %12s" % ("failed requests", kv["failures"], ng["failures"]))
PY
echo "korvalin: still running: $(alive "$kv_pid" && echo yes || echo NO); threads $(threads "$kv_pid")"
