#!/usr/bin/env bash
# Installs what the web page's build and tests need, and only what is missing, all from Debian:
# emscripten (the compiler), chromium (the browser the tests drive), node-ws (the WebSocket the
# tests speak Chromium's DevTools protocol over), dpkg-dev (to unpack libmikmod's source
# package), and node when the machine has none. Nothing comes from npm.
#   scripts/setup-web.sh
set -euo pipefail
. "$(dirname "$0")/install-missing.sh"

packages=(emscripten chromium node-ws dpkg-dev)
command -v node > /dev/null || packages+=(nodejs)
install_missing setup-web "${packages[@]}"
