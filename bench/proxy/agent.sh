#!/usr/bin/env bash
# Agent-sized requests: what a coding agent or an editor assistant sends, the whole conversation
# again on every call. Bodies of about 8 KB, 64 KB and 512 KB (a long system prompt, the tools it
# declares, many turns of code and prose) are built at run time by agent_body.py, for POST
# /v1/chat/completions (decoded, routed and encoded again) and POST /v1/messages (forwarded as it
# came). A canned upstream (nginx
# `return 200`) answers both; korvalin and nginx as a plain keep-alive reverse proxy (one worker,
# request bodies kept in memory) stand in front of it.
#
# 1. Throughput: wrk -t1 -c8 for each API and size, korvalin and nginx in interleaved rounds
#    (korvalin, nginx, korvalin, nginx, ...): the median requests/s and CPU µs per request with
#    their spread (min-max) over the rounds, and korvalin's peak RSS after the largest bodies.
# 2. Instructions (callgrind, immune to the machine's load): each proxy runs under callgrind and
#    is sent N1 and then N2 requests one after another, its counters zeroed before and dumped
#    after each; the difference over N2 - N1 requests leaves out connection set-up and every
#    fixed cost. Reported: instructions per request for both, korvalin's per byte of body, and
#    for chat the part spent in decoding and encoding the request (inclusive cost of
#    decode_chat_request and encode_chat_request) per byte.
#
# Usage: bench/proxy/agent.sh [build dir or korvalin binary] [s per round] [rounds]
# Environment: AGENT_SIZES (default "8192 65536 524288"), AGENT_APIS (default "chat messages"),
# AGENT_CALLGRIND=0 skips part 2, AGENT_LOAD=0 skips part 1, AGENT_N1/AGENT_N2 (default 10/40),
# AGENT_BASELINE (a build dir or binary: a second korvalin, e.g. main's, in the same rounds).
# Pinning (2 cores): wrk and the upstream on cpu 0, the proxy under test alone on cpu 1.
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/lib.sh"
KV_BIN="$(resolve_korvalin "${1:-build-bench}")"
secs="${2:-5}"
rounds="${3:-4}"
sizes=(${AGENT_SIZES:-8192 65536 524288})
apis=(${AGENT_APIS:-chat messages})
n1="${AGENT_N1:-10}"
n2="${AGENT_N2:-40}"
bash "$here/install.sh"
command -v valgrind >/dev/null || [ "${AGENT_CALLGRIND:-1}" = 0 ] || \
  { sudo_cmd=""; [ "$(id -u)" = 0 ] || sudo_cmd=sudo; $sudo_cmd apt-get install -y -qq valgrind >/dev/null; }
bench_init

declare -A PATH_OF=([chat]=/v1/chat/completions [messages]=/v1/messages)
for api in "${apis[@]}"; do
  for size in "${sizes[@]}"; do
    python3 "$here/agent_body.py" "$api" "$size" "$work/$api-$size.json"
  done
done
body_bytes() { stat -c %s "$work/$1-$2.json"; }

completion='{"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"gpt-x","choices":[{"index":0,"message":{"role":"assistant","content":"Both calls keep their signatures."},"finish_reason":"stop"}],"usage":{"prompt_tokens":16000,"completion_tokens":9,"total_tokens":16009}}'
message='{"id":"msg_bench","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"Both calls keep their signatures."}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":16000,"output_tokens":9}}'

# nginx http{} body of the canned upstream and of the reverse-proxy peer; large bodies stay in
# memory (client_body_buffer_size) rather than going to a temporary file.
upstream_conf() {  # port
  echo "
  client_max_body_size 4m;
  client_body_buffer_size 1m;
  server {
    listen 127.0.0.1:$1 backlog=4096;
    location = /v1/chat/completions { default_type application/json; return 200 '$completion'; }
    location = /v1/messages { default_type application/json; return 200 '$message'; }
  }"
}
peer_conf() {  # port upstream_port
  echo "
  client_max_body_size 4m;
  client_body_buffer_size 1m;
  upstream canned { server 127.0.0.1:$2; keepalive 128; keepalive_requests 1000000; }
  server {
    listen 127.0.0.1:$1 backlog=4096;
    location / { proxy_pass http://canned; $NG_PROXY_OPTS }
  }"
}

up_port=$(free_port); kv_port=$(free_port); ng_port=$(free_port)
start_nginx upstream "$LOAD_CPU" "$(upstream_conf "$up_port")"
wait_port "$up_port"

# Every API and size answers through both proxies before anything is measured.
check_answers() {  # port
  local api size code
  for api in "${apis[@]}"; do
    for size in "${sizes[@]}"; do
      code=$(curl -s -o /dev/null -w '%{http_code}' -m 30 -X POST -H 'content-type: application/json' \
        -H 'anthropic-version: 2023-06-01' --data-binary "@$work/$api-$size.json" "http://127.0.0.1:$1${PATH_OF[$api]}" || true)
      [ "$code" = 200 ] || { echo "port $1: $api $size answered $code" >&2; exit 1; }
    done
  done
}

median_spread() {  # values... -> "median min-max"
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.0f %.0f-%.0f", m, v[1], v[NR] }'
}
median_spread1() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.1f %.1f-%.1f", m, v[1], v[NR] }'
}

declare -A RPS CPU ERRS SPID PORT
targets=(korvalin)
if [ "${AGENT_LOAD:-1}" != 0 ]; then
  start_nginx proxy "$PROXY_CPU" "$(peer_conf "$ng_port" "$up_port")"
  SPID[nginx]=$NG_WORKER; PORT[nginx]=$ng_port
  wait_port "$ng_port"
  start_korvalin "$kv_port" "http://127.0.0.1:$up_port/v1"
  SPID[korvalin]=$KV_PID; PORT[korvalin]=$kv_port
  if [ -n "${AGENT_BASELINE:-}" ]; then
    # Another korvalin binary (say, main's) in the same rounds, as "baseline".
    kv_bin=$KV_BIN; KV_BIN="$(resolve_korvalin "$AGENT_BASELINE")"
    base_port=$(free_port)
    start_korvalin "$base_port" "http://127.0.0.1:$up_port/v1"
    SPID[baseline]=$KV_PID; PORT[baseline]=$base_port
    KV_BIN=$kv_bin
    targets+=(baseline)
  fi
  targets+=(nginx)
  for t in "${targets[@]}"; do check_answers "${PORT[$t]}"; done
  for api in "${apis[@]}"; do
    for size in "${sizes[@]}"; do
      for r in $(seq "$rounds"); do
        for t in "${targets[@]}"; do
          BODY_FILE="$work/$api-$size.json" run_wrk "${SPID[$t]}" -t1 -c8 -d"${secs}s" -s "$here/body.lua" \
            "http://127.0.0.1:${PORT[$t]}${PATH_OF[$api]}"
          RPS[$t.$api.$size]="${RPS[$t.$api.$size]:-} $W_RPS"
          CPU[$t.$api.$size]="${CPU[$t.$api.$size]:-} $W_CPU_US"
          [ "$W_ERR" = none ] || ERRS[$t.$api.$size]="${ERRS[$t.$api.$size]:-} $W_ERR"
        done
      done
    done
  done
  kv_hwm=$(hwm_kb "${SPID[korvalin]}")
  stats=$(curl -s -m 5 "http://127.0.0.1:$kv_port/stats")
  kv_routes=$(python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(d["requests_processed"], d["remote"]["requests"], d["local"]["requests"], d["llm"]["requests"])' "$stats")

  echo
  load_note
  echo "== Agent-sized requests: wrk -t1 -c8 ${secs}s per round, $rounds interleaved rounds (${targets[*]}, ...),"
  echo "   proxy alone on cpu $PROXY_CPU, wrk + canned upstream on cpu $LOAD_CPU; median and spread (min-max) over the rounds"
  printf '%-9s %8s %-9s | %-22s %8s | %-20s %8s\n' api "body B" target "req/s" "÷ nginx" "µs CPU per request" "÷ nginx"
  for api in "${apis[@]}"; do
    for size in "${sizes[@]}"; do
      k="$api.$size"
      read -r nr _ <<<"$(median_spread ${RPS[nginx.$k]})"
      read -r nc _ <<<"$(median_spread1 ${CPU[nginx.$k]})"
      for t in "${targets[@]}"; do
        read -r tr tr_s <<<"$(median_spread ${RPS[$t.$k]})"
        read -r tc tc_s <<<"$(median_spread1 ${CPU[$t.$k]})"
        printf '%-9s %8s %-9s | %-22s %8s | %-20s %8s\n' "$api" "$(body_bytes "$api" "$size")" "$t" \
          "$tr ($tr_s)" "$(awk -v a="$tr" -v b="$nr" 'BEGIN {printf "%.2fx", a / b}')" \
          "$tc ($tc_s)" "$(awk -v a="$tc" -v b="$nc" 'BEGIN {printf "%.2fx", a / b}')"
      done
    done
  done
  read -r processed remote local llm <<<"$kv_routes"
  echo "korvalin: peak RSS (VmHWM) $(mib "$kv_hwm") MiB; /stats requests_processed=$processed remote=$remote local=$local llm=$llm"
  [ -n "${SPID[baseline]:-}" ] && echo "baseline: peak RSS (VmHWM) $(mib "$(hwm_kb "${SPID[baseline]}")") MiB"
  for k in "${!ERRS[@]}"; do echo "errors $k:${ERRS[$k]}"; done
  for t in "${targets[@]}"; do [ "$t" = nginx ] || stop_pid "${SPID[$t]}"; done
  stop_pid "$NG_PID"
fi

[ "${AGENT_CALLGRIND:-1}" = 0 ] && exit 0

# ---- instructions per request under callgrind ------------------------------------------------
cg="$work/callgrind"; mkdir -p "$cg"
# Total instructions of the last dump of a callgrind output family, and the inclusive cost of the
# functions whose names contain each of the given texts.
dump_total() { awk '/^summary:/ {print $2}' "$1"; }
inclusive() {  # file name-part
  callgrind_annotate --inclusive=yes --threshold=100 "$1" 2>/dev/null |
    awk -v n="$2" 'index($0, n) && !found {gsub(",", "", $1); print $1; found = 1}' || true
}
# Waits until a process has used no CPU for a second (korvalin prepares the secret guard's rule
# databases in the background after its first requests; under callgrind that takes minutes).
wait_idle() {  # pid
  local a b _
  b=$(cpu_ticks "$1")
  for _ in $(seq 900); do
    sleep 1; a=$b; b=$(cpu_ticks "$1")
    [ $((b - a)) -le 1 ] && return 0
  done
}
measure_cg() {  # pid port api size -> CG_TOTAL CG_DECODE CG_ENCODE for one run of COUNT requests
  local pid=$1 port=$2 api=$3 size=$4 count=$5 file
  callgrind_control -z "$pid" >/dev/null 2>&1
  python3 "$here/callgrind_client.py" "$port" "${PATH_OF[$api]}" "$work/$api-$size.json" "$count"
  callgrind_control -d "$pid" >/dev/null 2>&1
  file=$(ls -t "$cg"/out.$pid.* | head -1)
  CG_TOTAL=$(dump_total "$file")
  CG_DECODE=$(inclusive "$file" "wire::decode_chat_request(")
  CG_ENCODE=$(inclusive "$file" "wire::encode_chat_request")
}
cg_per_request() {  # pid port api size -> PER PER_DECODE PER_ENCODE
  measure_cg "$@" "$n1"; local t1=$CG_TOTAL d1=${CG_DECODE:-0} e1=${CG_ENCODE:-0}
  measure_cg "$@" "$n2"
  PER=$(( (CG_TOTAL - t1) / (n2 - n1) ))
  PER_DECODE=$(( (${CG_DECODE:-0} - d1) / (n2 - n1) ))
  PER_ENCODE=$(( (${CG_ENCODE:-0} - e1) / (n2 - n1) ))
}
cg_opts=(--tool=callgrind --callgrind-out-file="$cg/out.%p" --dump-instr=no --separate-threads=no)

# korvalin under callgrind, on the same canned upstream.
kv_cg_port=$(free_port)
mkdir -p "$work/kv-cg"
cat > "$work/kv-cg/korvalin.yaml" <<YAML
server:
  bind: "127.0.0.1:$kv_cg_port"
  upstream_url: "http://127.0.0.1:$up_port/v1"
  upstream_timeout_secs: 600
llm:
  endpoint: "http://127.0.0.1:9/v1/chat/completions"
logging:
  level: "error"
YAML
(cd "$work/kv-cg" && NO_COLOR=1 exec taskset -c "$PROXY_CPU" valgrind "${cg_opts[@]}" "$KV_BIN" -c "$work/kv-cg/korvalin.yaml" \
  >"$work/kv-cg/out.log" 2>&1) &
kv_cg=$!; pids+=("$kv_cg")
for _ in $(seq 1200); do (exec 3<>"/dev/tcp/127.0.0.1/$kv_cg_port") 2>/dev/null && break; sleep 0.1; done
check_answers "$kv_cg_port"; wait_idle "$kv_cg"

# nginx under callgrind: one process (no master), the same configuration as the peer.
ng_cg_port=$(free_port); d="$work/ng-cg"; mkdir -p "$d/logs" "$d/tmp"
cat > "$d/nginx.conf" <<NGX
load_module $NGINX_ECHO_MODULE;
daemon off;
master_process off;
worker_processes 1;
pid $d/nginx.pid;
error_log $d/logs/error.log error;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $d/tmp/body;
  proxy_temp_path $d/tmp/proxy;
  fastcgi_temp_path $d/tmp/fcgi;
  uwsgi_temp_path $d/tmp/uwsgi;
  scgi_temp_path $d/tmp/scgi;
$(peer_conf "$ng_cg_port" "$up_port")
}
NGX
taskset -c "$PROXY_CPU" valgrind "${cg_opts[@]}" nginx -p "$d" -c "$d/nginx.conf" >"$d/out.log" 2>&1 &
ng_cg=$!; pids+=("$ng_cg")
for _ in $(seq 600); do (exec 3<>"/dev/tcp/127.0.0.1/$ng_cg_port") 2>/dev/null && break; sleep 0.1; done
check_answers "$ng_cg_port"; wait_idle "$ng_cg"

echo
echo "== Instructions per request (callgrind; ($n2 - $n1) requests, counters of $n1 subtracted from $n2)"
printf '%-9s %8s | %14s %14s %6s | %8s | %s\n' api "body B" "korvalin" "nginx" ratio "kv instr/B" "decode+encode instr/B (decode, encode)"
for api in "${apis[@]}"; do
  for size in "${sizes[@]}"; do
    bytes=$(body_bytes "$api" "$size")
    cg_per_request "$ng_cg" "$ng_cg_port" "$api" "$size"; ng_per=$PER
    cg_per_request "$kv_cg" "$kv_cg_port" "$api" "$size"
    codec="-"
    if [ "$api" = chat ]; then
      codec=$(awk -v d="$PER_DECODE" -v e="$PER_ENCODE" -v b="$bytes" 'BEGIN {printf "%.2f (%.2f, %.2f)", (d + e) / b, d / b, e / b}')
    fi
    printf '%-9s %8s | %14s %14s %6s | %8s | %s\n' "$api" "$bytes" "$PER" "$ng_per" \
      "$(awk -v a="$PER" -v b="$ng_per" 'BEGIN {printf "%.2fx", a / b}')" \
      "$(awk -v a="$PER" -v b="$bytes" 'BEGIN {printf "%.2f", a / b}')" "$codec"
  done
done
