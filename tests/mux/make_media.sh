#!/usr/bin/env bash
# Makes the joiner's media fixtures with ffmpeg: two-second streams shaped
# like the ones a download brings (DASH-style fragmented MP4 with an empty
# "moov", sidx, moof/mdat pairs; WebM with several clusters and cues).
# Usage: make_media.sh OUTDIR
set -euo pipefail

out=${1:?usage: make_media.sh OUTDIR}
mkdir -p "$out"
stamp="$out/.complete"
# Regenerated when this script changes, reused otherwise.
version=$(sha1sum "$0" | cut -d' ' -f1)
if [[ -f "$stamp" && "$(cat "$stamp")" == "$version" ]]; then
    exit 0
fi
rm -f "$stamp"

work=$(mktemp -d "$out/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

ff() { ffmpeg -nostdin -v error -y "$@"; }
video_src=(-f lavfi -i "testsrc=size=320x240:rate=30:duration=2")
audio_src=(-f lavfi -i "sine=frequency=440:duration=2:sample_rate=44100")

# One DASH stream in a single file; half-second segments give several fragments.
dash() {
    local name=$1
    shift
    ff "$@" -f dash -single_file 1 -single_file_name "$name" -seg_duration 0.5 \
        "$work/$name.mpd"
    mv "$work/$name" "$out/$name"
}

dash h264.mp4 "${video_src[@]}" -c:v libx264 -preset ultrafast -bf 0 -g 15 -pix_fmt yuv420p
dash h264_bframes.mp4 "${video_src[@]}" -c:v libx264 -preset fast -bf 2 -g 15 -pix_fmt yuv420p
dash av1.mp4 "${video_src[@]}" -c:v libaom-av1 -cpu-used 8 -row-mt 1 -g 15 -pix_fmt yuv420p
dash aac.mp4 "${audio_src[@]}" -c:a aac -b:a 64k

ff "${video_src[@]}" -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 15 -pix_fmt yuv420p \
    -cluster_time_limit 500 "$work/vp9.webm"
mv "$work/vp9.webm" "$out/vp9.webm"

echo "$version" >"$stamp"
