#!/usr/bin/env bash
# Installs what the web page's build and tests need, and only what is missing, all from Debian:
# emscripten (the compiler), chromium (the browser the tests drive), node-ws (the WebSocket the
# tests speak Chromium's DevTools protocol over), dpkg-dev (to unpack libmikmod's source
# package), and node when the machine has none. Nothing comes from npm.
#   scripts/setup-web.sh
set -euo pipefail

packages=(emscripten chromium node-ws dpkg-dev)
command -v node > /dev/null || packages+=(nodejs)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-web: installing Debian packages: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
