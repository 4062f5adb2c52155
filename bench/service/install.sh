#!/usr/bin/env bash
# Load generators and the peer server used only by the service benchmarks.
set -euo pipefail
missing=()
for p in wrk nginx-light hyperfine nghttp2-client python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
