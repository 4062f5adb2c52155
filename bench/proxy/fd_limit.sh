#!/usr/bin/env bash
# Behaviour when the descriptor table fills up. korvalin is started with a small soft limit on
# open files (default 256) and loaded with more concurrent non-streamed requests than the limit
# allows (each in-flight forward holds the client socket, the upstream socket and a duplicate
# of it). A healthy proxy answers the excess with errors and serves again once the load is
# gone; the script reports whether the process survived, its exit status, and what it logged.
#
# Usage: bench/proxy/fd_limit.sh [build dir or korvalin binary] [open-files limit] [connections]
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/lib.sh"
KV_BIN="$(resolve_korvalin "${1:-build-bench}")"
limit="${2:-256}"
conns="${3:-120}"
bash "$here/install.sh"
bench_init

up_port=$(free_port); kv_port=$(free_port)
start_nginx upstream "$LOAD_CPU" "
  server {
    listen 127.0.0.1:$up_port backlog=4096;
    location / { default_type application/json; return 200 '{\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}'; }
  }"
wait_port "$up_port"
mkdir -p "$work/kv"
cat > "$work/kv/korvalin.yaml" <<YAML
server:
  bind: "127.0.0.1:$kv_port"
  upstream_url: "http://127.0.0.1:$up_port/v1"
llm:
  endpoint: "http://127.0.0.1:9/v1/chat/completions"
logging:
  level: "error"
YAML
(ulimit -n "$limit"; NO_COLOR=1 exec taskset -c "$PROXY_CPU" "$KV_BIN" -c "$work/kv/korvalin.yaml" >"$work/kv/out.log" 2>&1) &
kv_pid=$!
pids+=("$kv_pid")
wait_port "$kv_port"

out=$(taskset -c "$LOAD_CPU" wrk -t1 -c"$conns" -d3s -s "$here/chat.lua" "http://127.0.0.1:$kv_port/v1/chat/completions" 2>&1 || true)
parse_wrk "$out"
sleep 1
echo
echo "== Descriptor exhaustion: open-files limit $limit, wrk -t1 -c$conns 3s of non-streamed forwards"
if alive "$kv_pid"; then
  code=$(curl -s -m 5 -o /dev/null -w '%{http_code}' -X POST -H 'content-type: application/json' \
    -d '{"model":"gpt-x","messages":[{"role":"user","content":"Hello"}]}' "http://127.0.0.1:$kv_port/v1/chat/completions" || true)
  echo "korvalin survived: yes; completed $W_REQS requests ($W_RPS req/s), errors: $W_ERR; a forward after the load: status $code; descriptors now $(fd_count "$kv_pid")"
else
  status=0; wait "$kv_pid" 2>/dev/null || status=$?
  sig=""; [ "$status" -gt 128 ] && sig=" (signal $((status - 128)): $(kill -l $((status - 128)) 2>/dev/null || echo '?'))"
  echo "korvalin survived: NO, exit status $status$sig; wrk completed $W_REQS requests, errors: $W_ERR"
fi
echo "korvalin log, most frequent lines (time stripped; $(wc -l < "$work/kv/out.log") lines in all):"
sed 's/\x1b\[[0-9;]*m//g' "$work/kv/out.log" | cut -c29- | cut -c1-160 | sort | uniq -c | sort -rn | head -4
