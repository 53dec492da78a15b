#!/usr/bin/env bash
# The README's two set-up commands:
#   bash setup.sh run    installs what the build needs, builds, opens the program's window
#   bash setup.sh test   installs what the build and tests need, builds, runs every test
# Needs only bash and apt-get (as root, or with sudo).
set -euo pipefail
cd "$(dirname "$0")"

build=${BUILD:-build}
jobs=${JOBS:-$(nproc)}

bash scripts/install-deps
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"

case "${1:-}" in
run)
    # Without a display the program says so in one line and exits non-zero.
    exec "$build/src/main/tarnwick"
    ;;
test)
    cd "$build"
    exec ctest --output-on-failure -j "$jobs" --timeout 600
    ;;
*)
    echo "usage: bash setup.sh run|test" >&2
    exit 2
    ;;
esac
