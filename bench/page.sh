#!/usr/bin/env bash
# Page benchmark: a long history and a storm of job events in the real window
# under Xvfb, for the program and, when PEER names another build of it, that
# build in turn (bench/page.mjs says what is measured).
# Usage: bench/page.sh
# Environment: BIN (build/src/main/tarnwick), PEER (none), BUILD (build),
# PARTS ("history storm"), RUNS (3 storms each), ENTRIES (3000), MOTION
# ("full": GTK's animations on; "reduced": off; "full reduced": both in turn).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
export BIN=${BIN:-$build/src/main/tarnwick}
export TWK_NODE_MODULES=${TWK_NODE_MODULES:-$build/tests/window/npm/node_modules}
unset https_proxy http_proxy HTTPS_PROXY HTTP_PROXY

for tool in node Xvfb openbox WebKitWebDriver ffmpeg openssl; do
    command -v $tool >/dev/null || { echo "$tool is missing: bash scripts/install-deps"; exit 1; }
done
for program in "$BIN" ${PEER:+"$PEER"}; do
    [ -x "$program" ] || { echo "no program at $program: build first"; exit 1; }
done
if [ ! -d "$TWK_NODE_MODULES/selenium-webdriver" ]; then
    (cd "$build/tests/window/npm" && npm ci --no-audit --no-fund --loglevel=error)
fi
echo "program: $BIN${PEER:+ (peer: $PEER)}"
exec node "$root/bench/page.mjs"
