#!/usr/bin/env bash
# Streamed forwarding (server-sent events), three measurements:
#  1. Added delay per event: a paced upstream (sse_upstream.py) writes an event every 20 ms,
#     stamped with CLOCK_MONOTONIC; sse_client.py reads it directly, through korvalin and
#     through nginx (proxy_buffering off) and reports the stamp-to-arrival delay (median, p99)
#     and the time to the first event.
#  2. Whole-stream throughput: 16 concurrent streams of a canned 40-event stream (nginx echo
#     module, one flush per event), wrk -t1 -c16; streams/s and the proxy's CPU per stream.
#  3. 1,000 concurrent open streams on a slow paced upstream: korvalin's VmRSS and open
#     descriptors before, while all are open, and after the clients reset their connections
#     (and the same for 1,000 streams that run to their end), to catch leaks.
#
# Usage: bench/proxy/stream.sh [build dir or korvalin binary] [seconds per wrk run] [open streams]
# Pinning (2 cores): clients and upstreams on cpu 0, the proxy under test alone on cpu 1.
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/lib.sh"
KV_BIN="$(resolve_korvalin "${1:-build-bench}")"
secs="${2:-8}"
nopen="${3:-1000}"
bash "$here/install.sh"
bench_init

paced_port=$(free_port); canned_port=$(free_port); slow_port=$(free_port); done_port=$(free_port)
ng_paced=$(free_port); ng_canned=$(free_port); ng_slow=$(free_port)

# Upstreams on cpu 0: paced 20 ms x 50 events; slow 1 s x 120 events (held open, then reset by
# the client); short 200 ms x 10 events (runs to its end); canned 40 events from nginx echo.
taskset -c "$LOAD_CPU" python3 "$here/sse_upstream.py" "$paced_port" 20 50 & pids+=($!)
taskset -c "$LOAD_CPU" python3 "$here/sse_upstream.py" "$slow_port" 1000 120 & pids+=($!)
taskset -c "$LOAD_CPU" python3 "$here/sse_upstream.py" "$done_port" 200 10 & pids+=($!)

ev='data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"gpt-x","choices":[{"index":0,"delta":{"content":"token "},"finish_reason":null}]}\n\n'
echo_lines=""
for _ in $(seq 40); do echo_lines+="      echo -n '$ev'; echo_flush;"$'\n'; done
usage='data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"gpt-x","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":40,"total_tokens":49}}\n\ndata: [DONE]\n\n'
start_nginx upstream "$LOAD_CPU" "
  server {
    listen 127.0.0.1:$canned_port backlog=4096;
    location = /v1/chat/completions {
      default_type text/event-stream;
$echo_lines
      echo -n '$usage';
    }
  }"
up_worker=$NG_WORKER

start_nginx proxy "$PROXY_CPU" "
  upstream paced { server 127.0.0.1:$paced_port; keepalive 64; }
  upstream canned { server 127.0.0.1:$canned_port; keepalive 64; keepalive_requests 1000000; }
  upstream slow { server 127.0.0.1:$slow_port; keepalive 64; }
  server { listen 127.0.0.1:$ng_paced; location / { proxy_pass http://paced; $NG_PROXY_OPTS } }
  server { listen 127.0.0.1:$ng_canned backlog=4096; location / { proxy_pass http://canned; $NG_PROXY_OPTS } }
  server { listen 127.0.0.1:$ng_slow backlog=4096; location / { proxy_pass http://slow; $NG_PROXY_OPTS } }"
ng_worker=$NG_WORKER
for p in "$paced_port" "$canned_port" "$slow_port" "$done_port" "$ng_paced" "$ng_canned" "$ng_slow"; do wait_port "$p"; done

sse_post() {  # port -> the whole streamed body
  curl -s -N -m 10 -X POST -H 'content-type: application/json' \
    -d '{"model":"gpt-x","stream":true,"messages":[{"role":"user","content":"Hello"}]}' "http://127.0.0.1:$1/v1/chat/completions"
}
kv_log_errors() { log_errors "$KV_LOG"; }

echo
load_note

# ---- 1. added delay per event ---------------------------------------------------------------
start_korvalin "$(free_port)" "http://127.0.0.1:$paced_port/v1"
kv_port=$KV_PORT
python3 "$here/sse_client.py" latency "$kv_port" 1 >/dev/null   # warm the upstream connection
python3 "$here/sse_client.py" latency "$ng_paced" 1 >/dev/null
for t in direct korvalin nginx; do
  case $t in direct) p=$paced_port;; korvalin) p=$kv_port;; nginx) p=$ng_paced;; esac
  taskset -c "$LOAD_CPU" python3 "$here/sse_client.py" latency "$p" 6 > "$work/delay-$t.json"
done
echo
echo "== 1. Delay per event: paced upstream, one event every 20 ms, 6 streams x 50 events in sequence"
python3 "$here/report.py" delay "$work/delay-direct.json" "$work/delay-korvalin.json" "$work/delay-nginx.json"
echo "korvalin ERROR log lines: $(kv_log_errors)"
stop_pid "$KV_PID"

# ---- 2. whole-stream throughput ---------------------------------------------------------------
start_korvalin "$(free_port)" "http://127.0.0.1:$canned_port/v1"
kv_pid=$KV_PID
kv_port=$KV_PORT
direct_body=$(sse_post "$canned_port")
for p in "$kv_port" "$ng_canned"; do
  [ "$(sse_post "$p")" = "$direct_body" ] || { echo "stream through port $p differs from the upstream's bytes" >&2; exit 1; }
done
declare -A S
kv_fd0=$(fd_count "$kv_pid")
for t in direct korvalin nginx; do
  case $t in direct) p=$canned_port; sp=$up_worker;; korvalin) p=$kv_port; sp=$kv_pid;; nginx) p=$ng_canned; sp=$ng_worker;; esac
  run_wrk "$sp" -t1 -c16 -d"${secs}s" --latency -s "$here/chat_stream.lua" "http://127.0.0.1:$p/v1/chat/completions"
  S[$t.rps]=$W_RPS; S[$t.p50]=$W_P50; S[$t.p99]=$W_P99; S[$t.cpu]=$W_CPU_US; S[$t.err]=$W_ERR; S[$t.n]=$W_REQS
done
sleep 1
kv_fd1=$(fd_count "$kv_pid")
echo
echo "== 2. Whole streams: canned 40-event stream ($(printf '%s' "$direct_body" | wc -c) bytes, one flush per event), wrk -t1 -c16 ${secs}s"
printf '%-10s %10s %7s %10s %10s %14s %10s  %s\n' target "streams/s" ratio "p50 ms" "p99 ms" "µs CPU/stream" "peak RSS" errors
for t in direct korvalin nginx; do
  case $t in direct) cpu="-"; hwm="-";; korvalin) cpu=${S[$t.cpu]}; hwm="$(mib "$(hwm_kb "$kv_pid")") MiB";; nginx) cpu=${S[$t.cpu]}; hwm="$(mib "$(hwm_kb "$ng_worker")") MiB";; esac
  printf '%-10s %10s %7s %10s %10s %14s %10s  %s\n' "$t" "${S[$t.rps]}" "$(awk -v a="${S[$t.rps]}" -v b="${S[direct.rps]}" 'BEGIN {printf "%.2fx", a / b}')" \
    "${S[$t.p50]}" "${S[$t.p99]}" "$cpu" "$hwm" "${S[$t.err]}"
done
stats=$(curl -s -m 5 "http://127.0.0.1:$kv_port/stats")
echo "korvalin: wrk completed ${S[korvalin.n]} streams; /stats remote.stream_requests=$(jget "$stats" 'd["remote"]["stream_requests"]') stream_output_tokens=$(jget "$stats" 'd["remote"]["stream_output_tokens"]') stream_mid_errors=$(jget "$stats" 'd["remote"]["stream_mid_errors"]')"
echo "korvalin: descriptors before $kv_fd0, after $kv_fd1; ERROR log lines: $(kv_log_errors); still running: $(alive "$kv_pid" && echo yes || echo NO)"
stop_pid "$kv_pid"

# ---- 3. 1,000 open streams: memory and descriptors --------------------------------------------
start_korvalin "$(free_port)" "http://127.0.0.1:$slow_port/v1"
kv_pid=$KV_PID
kv_port=$KV_PORT
sleep 0.3
idle_rss=$(rss_kb "$kv_pid")
taskset -c "$LOAD_CPU" python3 "$here/sse_client.py" hold "$kv_port" "$nopen" "$kv_pid" "$slow_port" abort > "$work/hold-kv.json"
taskset -c "$LOAD_CPU" python3 "$here/sse_client.py" hold "$ng_slow" "$nopen" "$ng_worker" "$slow_port" abort > "$work/hold-ng.json"
kv_mid=$(grep -c 'mid-response' "$KV_LOG" || true)
kv_err=$(kv_log_errors)
stop_pid "$kv_pid"

# The same number of streams running to their end (200 ms x 10 events) on a fresh process.
start_korvalin "$(free_port)" "http://127.0.0.1:$done_port/v1"
kv_pid=$KV_PID
kv_port=$KV_PORT
sleep 0.3
taskset -c "$LOAD_CPU" python3 "$here/sse_client.py" hold "$kv_port" "$nopen" "$kv_pid" "$done_port" finish > "$work/hold-fin.json"
fin_stats=$(curl -s -m 5 "http://127.0.0.1:$kv_port/stats")

echo
echo "== 3. $nopen concurrent open streams (upstream paced at one event per second); memory in MiB"
python3 "$here/report.py" hold "$nopen" "$idle_rss" "$work/hold-kv.json" "$work/hold-ng.json" "$work/hold-fin.json"
echo "korvalin (reset test): 'mid-response' log lines $kv_mid, ERROR log lines $kv_err"
echo "korvalin (run to end): /stats remote.stream_requests=$(jget "$fin_stats" 'd["remote"]["stream_requests"]') stream_output_tokens=$(jget "$fin_stats" 'd["remote"]["stream_output_tokens"]') (expected $((nopen * 10))); ERROR log lines: $(kv_log_errors); still running: $(alive "$kv_pid" && echo yes || echo NO)"
