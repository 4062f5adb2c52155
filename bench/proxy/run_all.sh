#!/usr/bin/env bash
# All proxy benchmarks in sequence (about 12 minutes): non-streamed forwarding, streaming,
# /health and idle connections, the descriptor limit, agent-sized requests. Each prints its own
# table.
#
# Usage: bench/proxy/run_all.sh [build dir or korvalin binary]   (default: build-bench)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-build-bench}"
bash "$here/install.sh"
start=$SECONDS
bash "$here/forward.sh" "$build" 10 5
bash "$here/stream.sh" "$build" 8 1000
bash "$here/health.sh" "$build" 8
bash "$here/fd_limit.sh" "$build" 256 120
bash "$here/agent.sh" "$build" 5 4
echo
echo "proxy benchmarks took $((SECONDS - start)) s"
