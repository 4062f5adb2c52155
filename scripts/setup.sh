#!/usr/bin/env bash
# Installs what building, running and testing korvalin needs on Debian 12. Idempotent and
# non-interactive: packages already present are not touched, and the package lists are only
# refreshed when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake make pkg-config git curl dpkg-dev file  # file: CPack's Debian generator runs it
  libboost1.81-dev libnghttp2-dev libssl-dev openssl libsimdjson-dev libfyaml-dev
  libcli11-dev libfmt-dev libicu-dev prometheus-cpp-dev zlib1g-dev libvectorscan-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-h2 nghttp2-client nodejs npm
  chromium  # the page's browser test, driven headless by puppeteer-core
  procps  # pgrep, which the proxy benchmarks use to find nginx's worker
  nginx prometheus  # the replicas' deployment test (tests/deploy): the balancer and the scraper
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm may come with a node build that is not Debian's; then the command is enough.
if command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm}"); missing=("${missing[@]/nodejs}")
fi
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | grep -v '^$' || true)

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The official openai and Anthropic clients, pinned by the lock file, for the client tests.
if [ -f tests/node/package-lock.json ] &&
   { [ ! -d tests/node/node_modules/openai ] || [ ! -d tests/node/node_modules/@anthropic-ai/sdk ]; }; then
  (cd tests/node && npm ci --no-audit --no-fund --loglevel=error)
fi
# puppeteer-core, pinned the same way, for the page's browser test (it drives Debian's chromium
# and downloads no browser).
if [ -f tests/browser/package-lock.json ] && [ ! -d tests/browser/node_modules/puppeteer-core ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
# The Codex CLI that the guide configures, pinned the same way, for the guide's test.
if [ -f tests/docs/package-lock.json ] && [ ! -x tests/docs/node_modules/.bin/codex ]; then
  (cd tests/docs && npm ci --no-audit --no-fund --loglevel=error)
fi
