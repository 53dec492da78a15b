#!/usr/bin/env bash
# Fetch benchmark: the program's segmented downloader against aria2c and a
# single-connection curl, on one stream from a loopback HTTPS host.
#   throttled:   each connection limited to THROTTLE bytes/s (the video site
#                throttles single connections); ours and aria2c at 16
#                connections (aria2c -x16 -s16 -k2M), curl at one.
#   unthrottled: the same three on the bare loopback host.
# Every output is compared with the served file byte for byte.
# Usage: bench/fetch.sh [RUNS]
# Environment: BUILD (build), WORK ($BUILD/bench-fetch), SIZE_MB (256),
# THROTTLE (8388608), CONNECTIONS (16).
# Installs aria2 and GNU time (/usr/bin/time) with apt-get when missing.
set -euo pipefail

runs=${1:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
work=${WORK:-$build/bench-fetch}
size_mb=${SIZE_MB:-256}
throttle=${THROTTLE:-8388608}
connections=${CONNECTIONS:-16}
mkdir -p "$work"
unset https_proxy http_proxy HTTPS_PROXY HTTP_PROXY

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
command -v aria2c >/dev/null || $sudo apt-get install -y aria2 >/dev/null
[ -x /usr/bin/time ] || $sudo apt-get install -y time >/dev/null

if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target twk_fetch >/dev/null
libs=("$build/src/fetch/libtwk_fetch.a" "$build/src/util/libtwk_util.a")
g++ -std=c++20 -O2 -I"$root/src" "$root/bench/fetch_stream.cpp" "${libs[@]}" \
    $(pkg-config --libs libcurl) -lfmt -pthread -o "$work/fetch_stream"
g++ -std=c++20 -O2 -I"$root/tests" $(pkg-config --cflags cpp-httplib) "$root/bench/fetch_server.cpp" \
    $(pkg-config --libs cpp-httplib) -lssl -lcrypto -pthread -o "$work/fetch_server"

input="$work/stream.bin"
if [ "$(stat -c %s "$input" 2>/dev/null || echo 0)" -ne $((size_mb * 1048576)) ]; then
    head -c "${size_mb}M" /dev/urandom >"$input"
fi

results="$work/results.txt"
: >"$results"

measure() { # mode tool command...
    local mode=$1 tool=$2
    shift 2
    rm -f "$work/out"
    /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" ||
        { echo "$tool failed:"; cat "$work/err.txt"; exit 1; }
    cmp -s "$work/out" "$input" || { echo "$tool: output differs from the served file"; exit 1; }
    echo "$mode $tool $(cat "$work/time.txt")" >>"$results"
}

for mode in throttled unthrottled; do
    rate=$throttle
    [ "$mode" = unthrottled ] && rate=0
    rm -f "$work/server.txt"
    "$work/fetch_server" "$input" "$rate" >"$work/server.txt" &
    server=$!
    trap 'kill $server 2>/dev/null' EXIT
    while [ ! -s "$work/server.txt" ]; do sleep 0.05; done
    read -r port cert <"$work/server.txt"
    url="https://127.0.0.1:$port/stream"
    for run in $(seq "$runs"); do
        measure "$mode" tarnwick env SSL_CERT_FILE="$cert" "$work/fetch_stream" "$url" "$work/out" "$connections"
        measure "$mode" aria2c aria2c -q -x"$connections" -s"$connections" -k2M \
            --file-allocation=none --allow-overwrite=true --auto-file-renaming=false \
            --ca-certificate="$cert" -d "$work" -o out "$url"
        measure "$mode" curl curl -sS --cacert "$cert" -o "$work/out" "$url"
    done
    kill $server
    wait $server 2>/dev/null || true
    trap - EXIT
done

python3 - "$results" "$size_mb" "$throttle" "$connections" <<'PY'
import statistics, sys
path, size_mb, throttle, conns = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rows = {}
for line in open(path):
    mode, tool, wall, user, sys_, rss = line.split()
    rows.setdefault((mode, tool), []).append((float(wall), float(user) + float(sys_), int(rss)))
mb = size_mb * 1048576 / 1e6
for mode in ("throttled", "unthrottled"):
    print(f"\n{mode}: {size_mb} MiB" + (f", {throttle / 1048576:g} MiB/s per connection, "
          f"ceiling {conns} x that = {conns * throttle / 1e6:.0f} MB/s" if mode == "throttled" else ""))
    print(f"{'tool':10} {'median s':>9} {'MB/s':>8} {'CPU s':>7} {'CPU s/GB':>9} {'peak MiB':>9} {'ours/peer speed':>16}")
    ours = statistics.median(w for w, _, _ in rows[(mode, "tarnwick")])
    for tool in ("tarnwick", "aria2c", "curl"):
        r = rows[(mode, tool)]
        wall = statistics.median(w for w, _, _ in r)
        cpu = statistics.median(c for _, c, _ in r)
        peak = max(m for _, _, m in r) / 1024
        print(f"{tool:10} {wall:9.2f} {mb / wall:8.1f} {cpu:7.2f} {cpu / (mb / 1000):9.2f} {peak:9.1f} {wall / ours:16.2f}")
    if mode == "throttled":
        print(f"tarnwick reaches {100 * (mb / ours) / (conns * throttle / 1e6):.0f}% of the ceiling")
PY
