#!/usr/bin/env bash
# Non-streamed forwarding. A canned upstream (nginx `return 200` with a fixed chat completion)
# is loaded three ways in the same run: directly, through korvalin, and through nginx as a
# plain keep-alive reverse proxy (one worker). wrk -t1 -c64 for throughput, wrk -t1 -c1 for
# latency at concurrency 1. Reported per target: requests/s, p50/p99, the proxy's CPU time per
# request (utime+stime from /proc/PID/stat), peak RSS (VmHWM) and open descriptors. Then the
# same forward over cleartext HTTP/2, h2load -t1 -c16 -m8, korvalin beside nginx (http2 listener).
#
# Usage: bench/proxy/forward.sh [build dir or korvalin binary] [seconds at c64] [seconds at c1]
# Pinning (2 cores): wrk and the upstream on cpu 0, the proxy under test alone on cpu 1.
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/lib.sh"
KV_BIN="$(resolve_korvalin "${1:-build-bench}")"
secs="${2:-10}"
secs1="${3:-5}"
bash "$here/install.sh"
bench_init

up_port=$(free_port); kv_port=$(free_port); ng_port=$(free_port); ng_h2=$(free_port)
completion='{"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"gpt-x","choices":[{"index":0,"message":{"role":"assistant","content":"Hello! How can I help you today?"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":9,"total_tokens":18}}'

# Canned upstream on cpu 0.
start_nginx upstream "$LOAD_CPU" "
  server {
    listen 127.0.0.1:$up_port backlog=4096;
    location = /v1/chat/completions { default_type application/json; return 200 '$completion'; }
  }"
up_worker=$NG_WORKER
wait_port "$up_port"

# nginx as the reverse-proxy peer on cpu 1.
start_nginx proxy "$PROXY_CPU" "
  upstream canned { server 127.0.0.1:$up_port; keepalive 128; keepalive_requests 1000000; }
  server {
    listen 127.0.0.1:$ng_port backlog=4096;
    location / { proxy_pass http://canned; $NG_PROXY_OPTS }
  }
  server {
    listen 127.0.0.1:$ng_h2 http2 backlog=4096;
    location / { proxy_pass http://canned; $NG_PROXY_OPTS }
  }"
ng_worker=$NG_WORKER
wait_port "$ng_port"; wait_port "$ng_h2"

start_korvalin "$kv_port" "http://127.0.0.1:$up_port/v1"
kv_pid=$KV_PID
kv_log=$KV_LOG
# A second korvalin at the default log level "info" (two lines per request, written to a file).
kvi_port=$(free_port)
start_korvalin "$kvi_port" "http://127.0.0.1:$up_port/v1" info
kvi_pid=$KV_PID
sleep 0.3

# Sanity: each path answers the canned completion.
for p in "$up_port" "$kv_port" "$kvi_port" "$ng_port"; do
  got=$(curl -s -m 5 -X POST -H 'content-type: application/json' \
    -d '{"model":"gpt-x","messages":[{"role":"user","content":"Hello"}]}' \
    "http://127.0.0.1:$p/v1/chat/completions" || true)
  [ "$got" = "$completion" ] || { echo "port $p answered unexpectedly: $got" >&2; exit 1; }
done

kv_fd0=$(fd_count "$kv_pid")
declare -A R
measure() {  # key server_pid port
  local key=$1 spid=$2 port=$3 url="http://127.0.0.1:$3/v1/chat/completions"
  run_wrk "$spid" -t1 -c64 -d"${secs}s" --latency -s "$here/chat.lua" "$url"
  R[$key.rps]=$W_RPS; R[$key.p50]=$W_P50; R[$key.p99]=$W_P99; R[$key.cpu]=$W_CPU_US; R[$key.err]=$W_ERR; R[$key.reqs]=$W_REQS
  run_wrk "$spid" -t1 -c1 -d"${secs1}s" --latency -s "$here/chat.lua" "$url"
  R[$key.c1p50]=$W_P50; R[$key.c1p99]=$W_P99; R[$key.c1rps]=$W_RPS; R[$key.c1cpu]=$W_CPU_US
  [ "$W_ERR" = none ] || R[$key.err]="${R[$key.err]} | c1: $W_ERR"
  R[$key.reqs]=$(( R[$key.reqs] + W_REQS ))
}
measure direct "$up_worker" "$up_port"
measure korvalin "$kv_pid" "$kv_port"
measure nginx "$ng_worker" "$ng_port"
measure kv-info "$kvi_pid" "$kvi_port"
sleep 1
kv_fd1=$(fd_count "$kv_pid")

# The router must have sent every request to the remote upstream.
stats=$(curl -s -m 5 "http://127.0.0.1:$kv_port/stats")
kv_remote=$(python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(d["remote"]["requests"], d["requests_processed"], d["local"]["requests"], d["llm"]["requests"])' "$stats")

echo
load_note
echo "== Non-streamed forwarding: POST /v1/chat/completions (model gpt-x, \"Hello\"), canned upstream nginx return 200"
echo "   wrk -t1 -c64 ${secs}s and wrk -t1 -c1 ${secs1}s, proxy alone on cpu $PROXY_CPU, wrk + upstream on cpu $LOAD_CPU"
printf '%-10s %10s %8s %9s %9s | %9s %9s %9s | %8s %9s %9s\n' target "c64 req/s" "ratio" "p50 ms" "p99 ms" "c1 req/s" "c1 p50" "c1 p99" "µs CPU" "c1 µs CPU" "peak RSS"
for k in direct korvalin nginx kv-info; do
  case $k in direct) hwm="-"; cpu="-"; c1cpu="-";;
             korvalin) hwm="$(mib "$(hwm_kb "$kv_pid")") MiB"; cpu=${R[$k.cpu]}; c1cpu=${R[$k.c1cpu]};;
             kv-info) hwm="$(mib "$(hwm_kb "$kvi_pid")") MiB"; cpu=${R[$k.cpu]}; c1cpu=${R[$k.c1cpu]};;
             nginx) hwm="$(mib "$(hwm_kb "$ng_worker")") MiB"; cpu=${R[$k.cpu]}; c1cpu=${R[$k.c1cpu]};; esac
  ratio=$(awk -v a="${R[$k.rps]}" -v b="${R[direct.rps]}" 'BEGIN {printf "%.2fx", a / b}')
  printf '%-10s %10s %8s %9s %9s | %9s %9s %9s | %8s %9s %9s\n' "$k" "${R[$k.rps]}" "$ratio" "${R[$k.p50]}" "${R[$k.p99]}" \
    "${R[$k.c1rps]}" "${R[$k.c1p50]}" "${R[$k.c1p99]}" "$cpu" "$c1cpu" "$hwm"
done
echo "(korvalin: log level error; kv-info: the same at log level info, its console output to a file)"
echo "errors: direct: ${R[direct.err]}; korvalin: ${R[korvalin.err]}; nginx: ${R[nginx.err]}; kv-info: ${R[kv-info.err]}"
read -r remote processed local llm <<<"$kv_remote"
echo "korvalin: wrk completed ${R[korvalin.reqs]} requests; /stats requests_processed=$processed remote.requests=$remote local=$local llm=$llm"
echo "korvalin: open descriptors before load $kv_fd0, after load $kv_fd1; threads $(threads "$kv_pid"); still running: $(alive "$kv_pid" && echo yes || echo NO)"
errors=$(log_errors "$kv_log" "$KV_LOG")
echo "korvalin: ERROR lines in the logs: $errors; kv-info log lines: $(wc -l < "$KV_LOG"); kv-info still running: $(alive "$kvi_pid" && echo yes || echo NO)"
[ "$errors" = 0 ] || grep -h -E ' ERROR ' "$kv_log" "$KV_LOG" | sed 's/\x1b\[[0-9;]*m//g' | head -3

# ---- the same forward over cleartext HTTP/2 (prior knowledge) --------------------------------
body="$work/chat.json"
printf '%s' '{"model":"gpt-x","messages":[{"role":"user","content":"Hello"}]}' > "$body"
h2_opts=(-d "$body" -H 'content-type: application/json')
echo
echo "== The same forward over h2c: h2load -t1 -c16 -m8 ${secs}s (proxy alone on cpu $PROXY_CPU)"
printf '%-10s %10s %8s %10s  %s\n' target "req/s" "ratio" "µs CPU" errors
run_h2load "$ng_worker" "${h2_opts[@]}" "http://127.0.0.1:$ng_h2/v1/chat/completions"
ng_h2_rps=$H_RPS
printf '%-10s %10s %8s %10s  %s\n' nginx "$H_RPS" "1.00x" "$H_CPU_US" "$H_ERR"
run_h2load "$kv_pid" "${h2_opts[@]}" "http://127.0.0.1:$kv_port/v1/chat/completions"
printf '%-10s %10s %8s %10s  %s\n' korvalin "$H_RPS" "$(awk -v a="$H_RPS" -v b="$ng_h2_rps" 'BEGIN {if (b > 0) printf "%.2fx", a / b; else print "-"}')" "$H_CPU_US" "$H_ERR"
