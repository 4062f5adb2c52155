#!/usr/bin/env bash
# Counts that the machine's load cannot move, korvalin beside nginx in the same run:
#  - user-space instructions per non-streamed forward and per 40-event stream (callgrind), the
#    start-up and stop subtracted by running a short and a long load and taking the difference;
#  - the lock calls per forward and per stream among them (pthread mutex and rwlock lock calls,
#    localtime's time zone conversion), which a request path that shares nothing takes none of;
#  - system calls per forward and per stream (strace -c -f), differenced the same way.
# The load is h2load --h1 -c4 (keep-alive) against a canned upstream (nginx return 200, and the
# nginx echo module's 40 events for the stream). nginx runs one process (master_process off),
# keep-alive to the upstream, proxy_buffering off. korvalin runs with 1 worker, then with 2:
# with nothing shared on the request path the two figures per forward are the same.
#
# Usage: bench/proxy/counts.sh [build dir or korvalin binary] [short run] [long run]
#        (requests per run; default 200 and 1200). About 5 minutes.
#        TARGETS="nginx korvalin" picks the targets (korvalin:N for N workers).
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/lib.sh"
KV_BIN="$(resolve_korvalin "${1:-build-bench}")"
n1="${2:-200}"
n2="${3:-1200}"
bash "$here/install.sh"
command -v valgrind >/dev/null || { echo "valgrind is needed (apt-get install valgrind)" >&2; exit 1; }
command -v strace >/dev/null || { echo "strace is needed (apt-get install strace)" >&2; exit 1; }
bench_init

up_port=$(free_port)
start_canned_chat_upstream "$up_port"

printf '%s' '{"model":"gpt-x","messages":[{"role":"user","content":"Hello"}]}' > "$work/whole.json"
printf '%s' '{"model":"gpt-x","stream":true,"messages":[{"role":"user","content":"Hello"}]}' > "$work/stream.json"

# The nginx peer in one process, so that one callgrind or strace follows all of its work.
ng_conf() {  # port dir
  mkdir -p "$2/logs" "$2/tmp"
  cat > "$2/nginx.conf" <<NGX
load_module $NGINX_ECHO_MODULE;
daemon off;
master_process off;
worker_rlimit_nofile 20000;
pid $2/nginx.pid;
error_log $2/logs/error.log error;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $2/tmp/body;
  proxy_temp_path $2/tmp/proxy;
  fastcgi_temp_path $2/tmp/fcgi;
  uwsgi_temp_path $2/tmp/uwsgi;
  scgi_temp_path $2/tmp/scgi;
  upstream canned { server 127.0.0.1:$up_port; keepalive 128; keepalive_requests 1000000; }
  server {
    listen 127.0.0.1:$1 backlog=4096;
    location /whole/ { proxy_pass http://canned; $NG_PROXY_OPTS }
    location /stream/ { proxy_pass http://canned; $NG_PROXY_OPTS }
  }
}
NGX
}

kv_conf() {  # port dir workers path(whole|stream)
  mkdir -p "$2"
  cat > "$2/korvalin.yaml" <<YAML
server:
  bind: "127.0.0.1:$1"
  upstream_url: "http://127.0.0.1:$up_port/$4"
  upstream_timeout_secs: 300
${3:+  workers: $3}
llm:
  endpoint: "http://127.0.0.1:9/v1/chat/completions"
logging:
  level: "error"
YAML
}

# One run: target (korvalin:W | nginx), tool (callgrind | strace), kind (whole | stream), requests.
# Prints the JSON of callgrind_counts.py, or {"syscalls": N}.
one_run() {
  local target=$1 tool=$2 kind=$3 n=$4 port dir out cmd pid path
  port=$(free_port)
  dir="$work/run-$target-$tool-$kind-$n"; dir=${dir//:/-}
  mkdir -p "$dir"
  case $target in
    nginx) ng_conf "$port" "$dir"; cmd=(nginx -p "$dir" -c "$dir/nginx.conf"); path=/$kind/chat/completions;;
    korvalin*) local w=""; [ "$target" = korvalin ] || w=${target#korvalin:}; kv_conf "$port" "$dir" "$w" "$kind"; cmd=("$KV_BIN" -c "$dir/korvalin.yaml"); path=/v1/chat/completions;;
  esac
  case $tool in
    callgrind) cmd=(valgrind -q --tool=callgrind --separate-threads=yes --callgrind-out-file="$dir/cg.out" "${cmd[@]}");;
    strace) cmd=(strace -f -c -o "$dir/strace.out" "${cmd[@]}");;
  esac
  (cd "$dir" && NO_COLOR=1 exec taskset -c "$PROXY_CPU" "${cmd[@]}" >"$dir/console.log" 2>&1) &
  pid=$!
  local _
  for _ in $(seq 600); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  # Start-up work on other threads (korvalin's guard compiles its rule databases in the
  # background) must be over in both runs, or the difference would hold part of it.
  local before after
  for _ in $(seq 120); do
    before=$(cpu_ticks "$pid"); sleep 1; after=$(cpu_ticks "$pid")
    [ $((after - before)) -le 1 ] && break
  done
  # Every run sends one request first, so that both lengths start from a warm upstream pool.
  taskset -c "$LOAD_CPU" h2load --h1 -c1 -n1 -d "$work/$kind.json" -H 'content-type: application/json' \
    "http://127.0.0.1:$port$path" >/dev/null
  out=$(taskset -c "$LOAD_CPU" h2load --h1 -c4 -n"$n" -d "$work/$kind.json" -H 'content-type: application/json' \
    "http://127.0.0.1:$port$path" 2>&1)
  grep -q "succeeded, 0 failed, 0 errored" <<<"$(awk '/^requests:/' <<<"$out")" ||
    { echo "$target $kind: not every request succeeded: $(awk '/^requests:|^status codes:/' <<<"$out")" >&2; }
  # strace passes no signal on: the process it follows is told to stop, and strace ends with it.
  if [ "$tool" = strace ]; then kill -TERM $(pgrep -P "$pid") 2>/dev/null || true; fi
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  case $tool in
    callgrind) python3 "$here/callgrind_counts.py" "$dir"/cg.out*;;
    strace) awk '$NF == "total" {printf "{\"syscalls\": %d}\n", $4}' "$dir/strace.out";;
  esac
}

# Per request: the difference between the long and the short run over the difference in requests.
declare -A OUT
measure() {  # target kind
  local a b
  a=$(one_run "$1" callgrind "$2" "$n1"); b=$(one_run "$1" callgrind "$2" "$n2")
  OUT[$1.$2.cg]=$(python3 - "$a" "$b" "$n1" "$n2" <<'PY'
import json, sys
a, b = json.loads(sys.argv[1]), json.loads(sys.argv[2])
n = int(sys.argv[4]) - int(sys.argv[3])
locks = {k: (b["calls"].get(k, 0) - a["calls"].get(k, 0)) / n for k in set(a["calls"]) | set(b["calls"])}
locks = {k: round(v, 2) for k, v in sorted(locks.items()) if abs(v) >= 0.005}
threads = ""
if len(b["threads"]) > 1 and len(a["threads"]) == len(b["threads"]):
    threads = " by thread: " + "/".join(f"{(y - x) / n / 1000:.1f}k" for x, y in zip(a["threads"], b["threads"]))
print(f"{(b['ir'] - a['ir']) / n / 1000:.1f}k|{json.dumps(locks) if locks else 'none'}{threads}")
PY
)
  a=$(one_run "$1" strace "$2" "$n1"); b=$(one_run "$1" strace "$2" "$n2")
  OUT[$1.$2.sys]=$(python3 -c 'import json, sys
a, b = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print("%.2f" % ((b["syscalls"] - a["syscalls"]) / (int(sys.argv[4]) - int(sys.argv[3]))))' "$a" "$b" "$n1" "$n2")
}

# korvalin without a number: its default, one worker per processor of its affinity (one, pinned);
# for a binary that predates server.workers.
read -r -a targets <<<"${TARGETS:-nginx korvalin:1 korvalin:2}"
for t in "${targets[@]}"; do
  for k in whole stream; do measure "$t" "$k"; done
done

echo
load_note
echo "== Counts per request: h2load --h1 -c4, runs of $n1 and $n2 requests differenced; proxy on cpu $PROXY_CPU"
echo "   whole: non-streamed POST /v1/chat/completions forwarded; stream: one 40-event stream"
printf '%-12s %-6s %14s %12s  %s\n' target kind "instr/request" "syscalls" "lock calls per request (callgrind)"
for t in "${targets[@]}"; do
  for k in whole stream; do
    IFS='|' read -r ir locks <<<"${OUT[$t.$k.cg]}"
    printf '%-12s %-6s %14s %12s  %s\n' "$t" "$k" "$ir" "${OUT[$t.$k.sys]}" "$locks"
  done
done
echo "(korvalin:N runs N workers; instructions are user space, the proxy's threads together)"
