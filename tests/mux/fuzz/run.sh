#!/usr/bin/env bash
# Builds the joiner's fuzz targets with clang and runs each for a while,
# seeded with the ffmpeg-made fixtures.
# Usage: tests/mux/fuzz/run.sh [SECONDS_PER_TARGET] [BUILD_DIR]
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${2:-$root/build-fuzz}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DTWK_MUX_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzz_stream_reader fuzz_webm_reader

media=$build/fuzz-media
bash "$root/tests/mux/make_media.sh" "$media"
mkdir -p "$build/corpus/stream_reader" "$build/corpus/webm_reader" "$build/artifacts"
cp "$media"/*.mp4 "$build/corpus/stream_reader/"
cp "$media"/*.webm "$build/corpus/webm_reader/"

for reader in stream_reader webm_reader; do
    echo "== fuzz_$reader for ${seconds}s"
    "$build/tests/mux/fuzz/fuzz_$reader" "$build/corpus/$reader" \
        -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$reader-" 2>&1 |
        grep -E "^(stat::|INFO: Running|==[0-9]+==|SUMMARY|Done|#[0-9]+ *DONE)|ERROR|crash-" || true
done
