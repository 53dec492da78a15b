#!/usr/bin/env bash
# Hostile-host benchmark: the update check against a release host that
# drips, sends an endless or a 400 MiB installer, callers waiting behind a
# stalled check, and a yt-dlp that prints 50 MB of "[". Reports the answer,
# the seconds until it came, the peak resident memory and the threads, each
# case in a fresh tarnwick-headless-testkey (the program built with the test
# release key, which the host signs its manifests with).
# Usage: bench/hostile.sh [CASE...]   (drip-manifest drip-installer waiters
#        big endless brackets-429 brackets; all by default)
# Environment: BIN (build/tests/updater/tarnwick-headless-testkey), BUILD
# (build), LIMIT (150: seconds before a case counts as unanswered).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
bin=${BIN:-$build/tests/updater/tarnwick-headless-testkey}
work=$build/bench-hostile
mkdir -p "$work"
[ -x "$bin" ] || { echo "no program at $bin: build first"; exit 1; }
if [ ! -x "$work/hostile_server" ] || [ "$root/bench/hostile_server.cpp" -nt "$work/hostile_server" ]; then
    g++ -std=c++20 -O2 -I"$root/src" -I"$root/tests" $(pkg-config --cflags cpp-httplib) \
        "$root/bench/hostile_server.cpp" "$build/src/updater/libtwk_updater.a" \
        $(pkg-config --libs cpp-httplib libsodium) -lssl -lcrypto -pthread -o "$work/hostile_server"
fi
exec python3 "$root/bench/hostile.py" "$bin" "$work/hostile_server" "$@"
