#!/usr/bin/env bash
# Installs everything the build, the program and the tests need on Debian 12.
# Idempotent: packages already present are skipped, so a second run is quick.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake pkg-config git ca-certificates curl python3
  libwebkit2gtk-4.1-dev libgtk-3-dev
  libboost-dev nlohmann-json3-dev libcurl4-openssl-dev libzip-dev zlib1g-dev libdeflate-dev libicu-dev
  libssl-dev libfmt-dev libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  zip unzip clang-format openssl
  xvfb xauth dbus dbus-x11 fonts-noto-color-emoji webkit2gtk-driver xdotool scrot
  chromium
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js and npm: Debian 12's Node.js 18 is enough; a newer one already on the
# machine is kept. An older one would fail the tests in odd places, so say so here.
if ! command -v node >/dev/null 2>&1; then
  missing+=(nodejs)
elif [ "$(node -p 'process.versions.node.split(".")[0]')" -lt 18 ]; then
  echo "[install-deps] Node.js $(node --version) is older than 18; remove it or put a newer one first on PATH" >&2
  exit 1
fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "[install-deps] installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page libraries and test peers from npm. The lock file pins them; node_modules is
# not committed. playwright-core stays on 1.61.x, the last line that runs on Node.js
# 18; marked and DOMPurify only run inside the pages (Chromium, WebKitGTK), so
# marked's own Node.js requirement does not concern this set-up.
if [ ! -d node_modules ] || [ package.json -nt node_modules/.install-stamp ] || \
   [ package-lock.json -nt node_modules/.install-stamp ]; then
  if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --loglevel=error
  else npm install --no-audit --no-fund --loglevel=error; fi
  touch node_modules/.install-stamp
fi

# Vendored page libraries: copied from node_modules into web_creator/vendor.
mkdir -p web_creator/vendor
cp -f node_modules/marked/lib/marked.esm.js web_creator/vendor/marked.esm.js
cp -f node_modules/dompurify/dist/purify.es.mjs web_creator/vendor/purify.es.mjs
cp -f node_modules/socket.io-client/dist/socket.io.min.js web_creator/vendor/socket.io.min.js
# The lobby's player page loads its client from the lobby's own /assets/.
mkdir -p assets/vendor
cp -f node_modules/socket.io-client/dist/socket.io.min.js assets/vendor/socket.io.min.js

# The pinned llama.cpp of the in-process engine, built once per machine into a cache
# outside the checkout (nothing to do when it is there).
bash scripts/fetch-llama.sh
echo "[install-deps] ready"
