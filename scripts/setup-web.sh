#!/usr/bin/env bash
# Installs what the web page's build and tests need, and only what is missing: Debian's
# emscripten (the compiler), chromium (the browser the tests drive), dpkg-dev (to unpack
# libmikmod's source package), node and npm when the machine has none; then puppeteer-core, from
# the committed web/test/package-lock.json, into NODE_DIR (never globally).
#   scripts/setup-web.sh NODE_DIR
set -euo pipefail

node_dir=${1:?usage: scripts/setup-web.sh NODE_DIR}
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(emscripten chromium dpkg-dev)
command -v node > /dev/null || packages+=(nodejs)
command -v npm > /dev/null || packages+=(npm)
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

# puppeteer-core as the lock file pins it; installed again only when the lock file changed.
mkdir -p "$node_dir"
if [ ! -e "$node_dir/node_modules/puppeteer-core/package.json" ] ||
   ! cmp -s "$here/web/test/package-lock.json" "$node_dir/package-lock.json"; then
  echo "setup-web: installing puppeteer-core into $node_dir"
  cp "$here/web/test/package.json" "$here/web/test/package-lock.json" "$node_dir/"
  (cd "$node_dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error > /dev/null)
fi
