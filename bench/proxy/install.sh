#!/usr/bin/env bash
# Tools used only by the proxy benchmarks: load generators, nginx-light (canned upstreams,
# echo module for event streams, and the reverse-proxy peer) and hyperfine.
# Idempotent and non-interactive: installs only what is missing.
set -euo pipefail
missing=()
for p in wrk nginx-light hyperfine nghttp2-client python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then echo "need root to install: ${missing[*]}" >&2; exit 1; fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# nginx-light ships the echo module as a dynamic module; the configs load it by path.
test -f /usr/lib/nginx/modules/ngx_http_echo_module.so || {
  echo "nginx echo module missing (expected from nginx-light / libnginx-mod-http-echo)" >&2; exit 1; }
