#!/usr/bin/env bash
# Installs what the web page's build and tests need, and only what is missing: from Debian,
# emscripten (the compiler), chromium and firefox-esr (the two browser engines the tests drive),
# pulseaudio and pulseaudio-utils (a sound server with a null sink, without which headless Firefox
# keeps its audio suspended), node-ws (the WebSocket the tests speak Chromium's DevTools protocol
# over), dpkg-dev (to unpack libmikmod's source package), node and npm; from npm, puppeteer-core
# at the version pinned below (it drives Firefox over WebDriver BiDi), into NPM_DIR.
#   scripts/setup-web.sh [NPM_DIR]      (default: build-web/npm)
set -euo pipefail
. "$(dirname "$0")/install-missing.sh"

kPuppeteerCore=puppeteer-core@24.43.1
npm_dir=${1:-build-web/npm}

packages=(emscripten chromium firefox-esr pulseaudio pulseaudio-utils node-ws dpkg-dev)
command -v node > /dev/null || packages+=(nodejs)
command -v npm > /dev/null || packages+=(npm)
install_missing setup-web "${packages[@]}"

# puppeteer-core fetches no browser of its own; the version is checked, not assumed.
want=${kPuppeteerCore#puppeteer-core@}
have=$(node -p "require(process.argv[1]).version" "$(realpath -m "$npm_dir")/node_modules/puppeteer-core/package.json" 2>/dev/null || true)
if [ "$have" != "$want" ]; then
  echo "setup-web: installing $kPuppeteerCore from npm into $npm_dir"
  mkdir -p "$npm_dir"
  [ -f "$npm_dir/package.json" ] || echo '{ "private": true }' > "$npm_dir/package.json"
  npm install --prefix "$npm_dir" --no-audit --no-fund --save-exact --ignore-scripts "$kPuppeteerCore" > /dev/null
fi
