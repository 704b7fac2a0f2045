#!/usr/bin/env bash
# Installs the Debian packages the server and its tests need (idempotent, no prompts).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache lld pkg-config git
  libpoco-dev nlohmann-json3-dev libsqlite3-dev libpq-dev libssl-dev libcrypt-dev libjemalloc-dev
  libsimdjson-dev libzip-dev libvalijson-dev media-types
  libpugixml-dev libfreexl-dev libxlsxwriter-dev python3-xlwt
  libicu-dev libhowardhinnant-date-dev libcli11-dev libcurl4-openssl-dev libgd-dev fonts-dejavu-core
  libgtest-dev libgmock-dev googletest
  redis-server postgresql postgresql-contrib
  curl jq python3 tzdata bubblewrap util-linux
  weasyprint fonts-noto-cjk poppler-utils
  python3-aiosmtpd python3-cryptography openssl
)
# Node runs the Socket.IO client of the real-time tests; a node already on the PATH will do.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -q </dev/null || true
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
else
  echo "[setup] all packages present"
fi

# The interactive API page's scripts and styles: a pinned swagger-ui-dist from npm, copied into
# resources/swagger-ui, from where the server serves them (the page fetches nothing elsewhere).
SWAGGER_UI_VERSION=5.36.0
SWAGGER_UI_DEST="$(cd "$(dirname "$0")/.." && pwd)/resources/swagger-ui"
if [ "$(cat "$SWAGGER_UI_DEST/VERSION" 2>/dev/null)" != "$SWAGGER_UI_VERSION" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends npm </dev/null
  fi
  tmp="$(mktemp -d)"
  npm install --prefix "$tmp" --no-save --no-audit --no-fund --ignore-scripts \
    "swagger-ui-dist@$SWAGGER_UI_VERSION" </dev/null >/dev/null
  mkdir -p "$SWAGGER_UI_DEST"
  for f in swagger-ui-bundle.js swagger-ui-standalone-preset.js swagger-ui.css favicon-16x16.png \
           favicon-32x32.png oauth2-redirect.html oauth2-redirect.js LICENSE NOTICE; do
    cp "$tmp/node_modules/swagger-ui-dist/$f" "$SWAGGER_UI_DEST/"
  done
  echo "$SWAGGER_UI_VERSION" >"$SWAGGER_UI_DEST/VERSION"
  rm -rf "$tmp"
  echo "[setup] swagger-ui-dist $SWAGGER_UI_VERSION copied into resources/swagger-ui"
fi

# Plugin pages load the browser build of the Vue 3 runtime from the server (Debian ships Vue 2).
VENDOR_DIR="$(cd "$(dirname "$0")/.." && pwd)/resources/plugins_sandbox/vendor"
if [ ! -s "$VENDOR_DIR/vue.global.prod.js" ] && command -v npm >/dev/null 2>&1; then
  tmp="$(mktemp -d)"
  if (cd "$tmp" && npm pack vue@3 --silent >/dev/null 2>&1 && tar -xzf vue-*.tgz package/dist/vue.global.prod.js); then
    mkdir -p "$VENDOR_DIR" && cp "$tmp/package/dist/vue.global.prod.js" "$VENDOR_DIR/"
    echo "[setup] plugin sandbox runtime installed"
  else
    echo "[setup] could not fetch the vue package: plugin pages will lack their runtime"
  fi
  rm -rf "$tmp"
fi
