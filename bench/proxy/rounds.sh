#!/usr/bin/env bash
# Rates and CPU time in interleaved rounds (korvalin, nginx, korvalin, nginx, ...), reported as
# the median of the rounds with their spread (lowest and highest), so that a round slowed by other
# work on the machine moves the spread rather than the figure. Read the counts of counts.sh first:
# these times are what the counts are checked against, not the other way round.
#   forward c64: non-streamed POST /v1/chat/completions, wrk -t1 -c64 (requests/s, µs CPU each)
#   forward c1:  the same at concurrency 1 (p50 and p99 latency)
#   stream c16:  a canned 40-event stream, wrk -t1 -c16 (streams/s, µs CPU each)
# Peak RSS of both at the end. Upstream: nginx (return 200, echo module for the stream) on cpu 0
# with wrk; the proxies alone on cpu 1.
#
# Usage: bench/proxy/rounds.sh [build dir or korvalin binary] [rounds] [seconds per run]
#        (default 4 rounds of 5 s). KV_WORKERS sets korvalin's server.workers (default: its own).
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/lib.sh"
KV_BIN="$(resolve_korvalin "${1:-build-bench}")"
rounds="${2:-4}"
secs="${3:-5}"
bash "$here/install.sh"
bench_init

up_port=$(free_port); ng_port=$(free_port); kv_port=$(free_port)
start_canned_chat_upstream "$up_port"
start_nginx proxy "$PROXY_CPU" "
  upstream canned { server 127.0.0.1:$up_port; keepalive 128; keepalive_requests 1000000; }
  server {
    listen 127.0.0.1:$ng_port backlog=4096;
    location / { proxy_pass http://canned; $NG_PROXY_OPTS }
  }"
ng_worker=$NG_WORKER
wait_port "$ng_port"
# Two korvalin processes: one per upstream path (korvalin calls upstream_url + the endpoint).
kv_start() {  # port upstream_url -> KV_PID
  local dir="$work/kv-$1"
  mkdir -p "$dir"
  cat > "$dir/korvalin.yaml" <<YAML
server:
  bind: "127.0.0.1:$1"
  upstream_url: "$2"
  upstream_timeout_secs: 300
${KV_WORKERS:+  workers: $KV_WORKERS}
llm:
  endpoint: "http://127.0.0.1:9/v1/chat/completions"
logging:
  level: "error"
YAML
  (cd "$dir" && NO_COLOR=1 exec taskset -c "$PROXY_CPU" "$KV_BIN" -c "$dir/korvalin.yaml" >"$dir/out.log" 2>&1) &
  KV_PID=$!
  pids+=("$KV_PID")
  wait_port "$1"
}
kv_start "$kv_port" "http://127.0.0.1:$up_port/whole"
kv_pid=$KV_PID
kvs_port=$(free_port)
kv_start "$kvs_port" "http://127.0.0.1:$up_port/stream"
kvs_pid=$KV_PID
sleep 0.5

declare -A V  # key -> space-separated values, one per round
add() { V[$1]="${V[$1]:-} $2"; }
for r in $(seq "$rounds"); do
  for t in korvalin nginx; do
    case $t in
      korvalin) pid=$kv_pid; spid=$kvs_pid; whole="http://127.0.0.1:$kv_port/v1/chat/completions"
                stream="http://127.0.0.1:$kvs_port/v1/chat/completions";;
      nginx) pid=$ng_worker; spid=$ng_worker; whole="http://127.0.0.1:$ng_port/whole/chat/completions"
             stream="http://127.0.0.1:$ng_port/stream/chat/completions";;
    esac
    run_wrk "$pid" -t1 -c64 -d"${secs}s" --latency -s "$here/chat.lua" "$whole"
    add "$t.rps" "$W_RPS"; add "$t.cpu" "$W_CPU_US"; [ "$W_ERR" = none ] || add "$t.err" "c64:$W_ERR"
    run_wrk "$pid" -t1 -c1 -d"${secs}s" --latency -s "$here/chat.lua" "$whole"
    add "$t.c1p50" "$(awk -v v="$W_P50" 'BEGIN {printf "%.0f", v * 1000}')"
    add "$t.c1p99" "$(awk -v v="$W_P99" 'BEGIN {printf "%.0f", v * 1000}')"
    [ "$W_ERR" = none ] || add "$t.err" "c1:$W_ERR"
    run_wrk "$spid" -t1 -c16 -d"${secs}s" -s "$here/chat_stream.lua" "$stream"
    add "$t.srps" "$W_RPS"; add "$t.scpu" "$W_CPU_US"; [ "$W_ERR" = none ] || add "$t.err" "c16:$W_ERR"
  done
done

# median (lowest-highest) of a list of numbers
med() { tr ' ' '\n' <<<"$1" | awk 'NF' | sort -g | awk '{v[NR]=$1} END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.1f (%s-%s)", m, v[1], v[NR]}'; }
ratio() { python3 -c 'import statistics as s, sys
a = [float(x) for x in sys.argv[1].split()]; b = [float(x) for x in sys.argv[2].split()]
print("%.2fx" % (s.median(a) / s.median(b)))' "$1" "$2"; }

echo
load_note
echo "== $rounds interleaved rounds of ${secs} s each, korvalin then nginx; median (lowest-highest)"
printf '%-28s %-26s %-26s %s\n' figure korvalin nginx "korvalin/nginx"
for k in rps:"forward c64 req/s" cpu:"forward c64 µs CPU/req" c1p50:"forward c1 p50 µs" c1p99:"forward c1 p99 µs" \
         srps:"stream c16 streams/s" scpu:"stream c16 µs CPU/stream"; do
  key=${k%%:*}; name=${k#*:}
  printf '%-28s %-26s %-26s %s\n' "$name" "$(med "${V[korvalin.$key]}")" "$(med "${V[nginx.$key]}")" \
    "$(ratio "${V[korvalin.$key]}" "${V[nginx.$key]}")"
done
echo "peak RSS: korvalin $(mib "$(hwm_kb "$kv_pid")") MiB (streams: $(mib "$(hwm_kb "$kvs_pid")") MiB), nginx $(mib "$(hwm_kb "$ng_worker")") MiB"
echo "errors: korvalin:${V[korvalin.err]:- none}; nginx:${V[nginx.err]:- none}"
echo "korvalin threads: $(threads "$kv_pid"); workers: ${KV_WORKERS:-its default}"
