# Shared helpers for the proxy benchmarks (sourced, not run).
# Pinning on 2 cores: load generators and upstreams on cpu 0, the proxy under test alone on cpu 1.

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
NGINX_ECHO_MODULE=/usr/lib/nginx/modules/ngx_http_echo_module.so
LOAD_CPU=0
PROXY_CPU=1
tick_hz=$(getconf CLK_TCK)

# Resolves the korvalin binary from a build directory (relative to the repository root or
# absolute) or a direct path to the binary.
resolve_korvalin() {
  local arg="${1:-build-bench}" root
  root="$(cd "$here/../.." && pwd)"
  for c in "$arg/korvalin" "$root/$arg/korvalin" "$arg" "$root/$arg"; do
    if [ -f "$c" ] && [ -x "$c" ]; then realpath "$c"; return 0; fi
  done
  echo "korvalin binary not found from '$arg'" >&2
  return 1
}

bench_init() {
  work="$(mktemp -d /tmp/kv-proxy-bench.XXXXXX)"
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "${KEEP_WORK:-}" ]; then echo "work dir kept: $work" >&2; else rm -rf "$work"; fi
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  local _
  for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  echo "port $1 never opened" >&2; return 1
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb()    { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm_kb()    { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
threads()   { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
fd_count()  { ls "/proc/$1/fd" | wc -l; }
alive()     { kill -0 "$1" 2>/dev/null; }
mib()       { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

# µs of CPU per request from a tick difference and a request count.
us_per() { awk -v t="$1" -v hz="$tick_hz" -v n="$2" 'BEGIN {if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "-"}'; }

# Starts korvalin on cpu 1 with a generated configuration; sets KV_PID.
# start_korvalin port upstream_url [log level] [extra yaml appended]; binary from KV_BIN.
# Sets KV_PID, KV_PORT and KV_LOG (its console output).
start_korvalin() {
  local port=$1 url=$2 level=${3:-error} extra=${4:-}
  local dir="$work/kv-$port"
  mkdir -p "$dir"
  cat > "$dir/korvalin.yaml" <<YAML
server:
  bind: "127.0.0.1:$port"
  upstream_url: "$url"
  upstream_timeout_secs: 300
llm:
  endpoint: "http://127.0.0.1:9/v1/chat/completions"
logging:
  level: "$level"
$extra
YAML
  (cd "$dir" && NO_COLOR=1 exec taskset -c "$PROXY_CPU" "$KV_BIN" -c "$dir/korvalin.yaml" >"$dir/out.log" 2>&1) &
  KV_PID=$!
  KV_PORT=$port
  pids+=("$KV_PID")
  wait_port "$port"
  KV_LOG="$dir/out.log"
}

# Starts an nginx with the given http{} body; cpu and a name; sets NG_PID and NG_WORKER.
# start_nginx name cpu http_body
start_nginx() {
  local name=$1 cpu=$2 body=$3 dir="$work/ng-$1"
  mkdir -p "$dir/logs" "$dir/tmp"
  cat > "$dir/nginx.conf" <<NGX
load_module $NGINX_ECHO_MODULE;
daemon off;
worker_processes 1;
worker_rlimit_nofile 20000;
pid $dir/nginx.pid;
error_log $dir/logs/error.log error;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
$body
}
NGX
  taskset -c "$cpu" nginx -p "$dir" -c "$dir/nginx.conf" &
  NG_PID=$!
  pids+=("$NG_PID")
  local _
  for _ in $(seq 100); do
    NG_WORKER=$(pgrep -P "$NG_PID" | head -1 || true)
    [ -n "$NG_WORKER" ] && break
    sleep 0.05
  done
  [ -n "$NG_WORKER" ] || { echo "nginx $name did not start" >&2; cat "$dir/logs/error.log" >&2; return 1; }
}

# Reverse-proxy location body for the nginx peer: keep-alive to the upstream, no buffering.
NG_PROXY_OPTS='proxy_http_version 1.1; proxy_set_header Connection ""; proxy_buffering off; proxy_read_timeout 300s;'

# Converts a wrk latency figure (e.g. 812.00us, 1.23ms, 2.00s) to milliseconds.
to_ms() { awk -v v="$1" 'BEGIN {
  if (v ~ /us$/) {sub(/us$/, "", v); printf "%.3f", v / 1000}
  else if (v ~ /ms$/) {sub(/ms$/, "", v); printf "%.3f", v}
  else if (v ~ /s$/) {sub(/s$/, "", v); printf "%.3f", v * 1000}
  else print "-" }'; }

# Parses wrk --latency output into globals W_RPS W_REQS W_P50 W_P99 (ms) W_ERR (text).
parse_wrk() {
  local out=$1
  W_RPS=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  W_REQS=$(awk '/requests in/ {print $1}' <<<"$out")
  W_P50=$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  W_P99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  local non2xx sock
  non2xx=$(awk -F': ' '/Non-2xx/ {print $2}' <<<"$out")
  sock=$(awk '/Socket errors/ {sub(/^ *Socket errors: /, ""); print}' <<<"$out")
  W_ERR=""
  [ -n "$non2xx" ] && W_ERR="non2xx=$non2xx"
  [ -n "$sock" ] && W_ERR="${W_ERR:+$W_ERR; }$sock"
  [ -z "$W_ERR" ] && W_ERR="none"
  return 0
}

# Runs wrk on cpu 0 while sampling the CPU ticks of a server process.
# Sets the parse_wrk globals plus W_CPU_US (µs CPU of the server per request).
run_wrk() {  # server_pid wrk-args...
  local spid=$1; shift
  local before after out
  before=$(cpu_ticks "$spid")
  out=$(taskset -c "$LOAD_CPU" wrk "$@" 2>&1) || true
  after=$(cpu_ticks "$spid" 2>/dev/null || echo "$before")
  parse_wrk "$out"
  W_CPU_US=$(us_per $((after - before)) "${W_REQS:-0}")
  W_OUT=$out
}

# Stops one process this script started (by its id) and waits for it.
stop_pid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# Python JSON field reader: jget JSON expr (expr on d, e.g. 'd["a"]["b"]').
jget() { python3 -c 'import json,sys; d=json.loads(sys.argv[1]); v=eval(sys.argv[2]); print(v if v is not None else "-")' "$1" "$2"; }

# One-line note on how busy the machine is (absolute numbers move with it).
load_note() { echo "machine load average: $(cut -d' ' -f1-3 /proc/loadavg) (2 cores; other work moves absolute figures, compare ratios)"; }

# Number of ERROR lines in a korvalin log (colour codes stripped).
log_errors() { cat "$@" | sed 's/\x1b\[[0-9;]*m//g' | grep -c ' ERROR ' || true; }

# h2load -t1 -c16 -m8 for $secs seconds on cpu 0 while sampling a server's CPU ticks.
# Sets H_RPS H_REQS (succeeded) H_ERR H_CPU_US. Extra h2load options go before the URL.
run_h2load() {  # server_pid [h2load options...] url
  local spid=$1 before after out
  shift
  before=$(cpu_ticks "$spid")
  out=$(taskset -c "$LOAD_CPU" h2load -t1 -c16 -m8 -D "$secs" "$@" 2>&1) || true
  after=$(cpu_ticks "$spid")
  H_RPS=$(awk '/^finished in/ {print $4}' <<<"$out")
  H_REQS=$(awk '/^requests:/ {print $8}' <<<"$out")
  H_ERR=$(awk '/^requests:/ {print "failed=" $10 " errored=" $12 " timeout=" $14}' <<<"$out")
  H_CPU_US=$(us_per $((after - before)) "${H_REQS:-0}")
}

# nginx on `$1` as a canned chat upstream, pinned beside the load: /whole/chat/completions answers
# one completion, /stream/chat/completions a 40-event stream (a flush per event) and its usage.
start_canned_chat_upstream() {
  local port="$1"
  local completion='{"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"gpt-x","choices":[{"index":0,"message":{"role":"assistant","content":"Hello! How can I help you today?"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":9,"total_tokens":18}}'
  local ev='data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"gpt-x","choices":[{"index":0,"delta":{"content":"token "},"finish_reason":null}]}\n\n'
  local echo_lines=""
  for _ in $(seq 40); do echo_lines+="      echo -n '$ev'; echo_flush;"$'\n'; done
  local usage='data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"gpt-x","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":40,"total_tokens":49}}\n\ndata: [DONE]\n\n'
  start_nginx upstream "$LOAD_CPU" "
    server {
      listen 127.0.0.1:$port backlog=4096;
      location = /whole/chat/completions { default_type application/json; return 200 '$completion'; }
      location = /stream/chat/completions {
        default_type text/event-stream;
  $echo_lines
        echo -n '$usage';
      }
    }"
  wait_port "$port"
}
