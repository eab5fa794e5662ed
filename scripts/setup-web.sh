#!/usr/bin/env bash
# Installs what the web page's build and tests need, and only what is missing, all from Debian:
# emscripten (the compiler), chromium and firefox-esr (the two browser engines the tests drive),
# pulseaudio and pulseaudio-utils (a sound server with a null sink, without which headless Firefox
# keeps its audio suspended), node-ws (the WebSocket the tests speak Chromium's DevTools protocol
# and Firefox's WebDriver BiDi over), dpkg-dev (to unpack libmikmod's source package) and node.
#   scripts/setup-web.sh
set -euo pipefail
. "$(dirname "$0")/install-missing.sh"

packages=(emscripten chromium firefox-esr pulseaudio pulseaudio-utils node-ws dpkg-dev)
command -v node > /dev/null || packages+=(nodejs)
install_missing setup-web "${packages[@]}"

