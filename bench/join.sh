#!/usr/bin/env bash
# Join benchmark: tarnwick-join against `ffmpeg -c copy` (the usual way to
# join DASH streams) and against a plain byte copy of the inputs (`cat`), on
# ~500 MB of H.264 fragmented MP4 + AAC and of VP9 WebM + AAC.
# Usage: bench/join.sh [RUNS]
# Environment: BUILD (build), WORK (inputs; $BUILD/bench-join), OUT_DIR (where
# the outputs go; beside the inputs, as in a job), SECONDS_LONG (input length, 300).
# Needs GNU time (/usr/bin/time, Debian package "time") for peak memory.
set -euo pipefail

runs=${1:-9}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
work=${WORK:-$build/bench-join}
length=${SECONDS_LONG:-300}
tool=${TOOL:-$build/tools/tarnwick-join}
out_dir=${OUT_DIR:-$work}
[[ -x /usr/bin/time ]] || apt-get install -y -qq time >/dev/null || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 1; }

if [[ ! -x "$tool" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" --target tarnwick-join
fi
mkdir -p "$work"
ff() { ffmpeg -nostdin -v error -y "$@"; }

# Inputs: a 10-second clip at ~13 Mbit/s, looped without re-encoding to
# $length seconds (about 500 MB of video), cut into DASH-style fragments.
make_inputs() {
    local clip=(-f lavfi -i "testsrc2=size=1280x720:rate=30:duration=10,noise=alls=24:allf=t")
    if [[ ! -f "$work/h264.mp4" ]]; then
        ff "${clip[@]}" -c:v libx264 -preset ultrafast -b:v 13M -maxrate 13M -bufsize 26M \
            -g 60 -pix_fmt yuv420p "$work/clip-h264.mp4"
        ff -stream_loop -1 -i "$work/clip-h264.mp4" -t "$length" -c copy -f dash \
            -single_file 1 -single_file_name h264.mp4 -seg_duration 5 "$work/h264.mpd"
    fi
    if [[ ! -f "$work/vp9.webm" ]]; then
        ff "${clip[@]}" -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -row-mt 1 -b:v 13M \
            -minrate 13M -maxrate 13M -g 60 -pix_fmt yuv420p "$work/clip-vp9.webm"
        ff -stream_loop -1 -i "$work/clip-vp9.webm" -t "$length" -c copy "$work/vp9.webm"
    fi
    if [[ ! -f "$work/aac.mp4" ]]; then
        ff -f lavfi -i "sine=frequency=440:duration=$length:sample_rate=48000" -c:a aac -b:a 128k \
            -f dash -single_file 1 -single_file_name aac.mp4 -seg_duration 5 "$work/aac.mpd"
    fi
}

make_inputs
ls -l "$work/h264.mp4" "$work/vp9.webm" "$work/aac.mp4" | awk '{printf "%-40s %6.1f MB\n", $NF, $5/1e6}'

python3 - "$runs" "$work" "$tool" "$out_dir" <<'PY'
import os, statistics, subprocess, sys, tempfile, time

runs, work, tool, out_dir = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
out = os.path.join(out_dir, f"twk-bench-{os.getpid()}.mp4")
audio = os.path.join(work, "aac.mp4")

def measure(argv):
    """Wall time (s) and peak resident memory (MiB, by GNU time) of one run."""
    if os.path.exists(out):
        os.remove(out)
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + argv, check=True)
        elapsed = time.perf_counter() - start
        peak_kb = report.read().split()[-1]
    return elapsed, int(peak_kb) / 1024.0

def compare(peers):
    """Runs the peers in turns, so that drift in the machine's state (page
    cache, write-back) falls on all of them alike."""
    times = {name: [] for name in peers}
    peaks = {name: [] for name in peers}
    for i in range(runs + 1):  # the first round warms the page cache
        for name, argv in peers.items():
            t, m = measure(argv)
            if i:
                times[name].append(t)
                peaks[name].append(m)
    return {name: (statistics.median(times[name]), max(peaks[name])) for name in peers}

try:
    for name, video, webm in (("H.264 fMP4 + AAC", "h264.mp4", False),
                              ("VP9 WebM + AAC", "vp9.webm", True)):
        v = os.path.join(work, video)
        join = [tool, "--video", v, "--audio", audio, "--out", out] + (["--webm"] if webm else [])
        peers = compare({
            "tarnwick-join": join,
            "ffmpeg -c copy": ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", v, "-i", audio,
                               "-c", "copy", "-map", "0:v", "-map", "1:a", out],
            "cat v a > out": ["sh", "-c", 'exec cat "$1" "$2" > "$3"', "sh", v, audio, out],
        })
        base = peers["tarnwick-join"][0]
        size = (os.path.getsize(v) + os.path.getsize(audio)) / 1e6
        print(f"\n{name}: {size:.0f} MB in, output in {out_dir}, median of {runs} runs")
        print(f"  {'':16} {'time s':>8} {'peak MiB':>9} {'join/peer':>10}")
        for peer, (t, m) in peers.items():
            ratio = "" if peer == "tarnwick-join" else f"{base / t:10.2f}"
            print(f"  {peer:16} {t:8.3f} {m:9.1f} {ratio}")
finally:
    if os.path.exists(out):
        os.remove(out)
PY
