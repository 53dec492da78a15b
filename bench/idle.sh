#!/usr/bin/env bash
# Idle benchmark: what the open window costs the machine while nobody uses it.
# Starts the real tarnwick under its own Xvfb and Openbox, with temporary XDG
# folders and a fake yt-dlp, GTK's animations on, and reports the CPU time of
# the program and all its WebKit processes over SECONDS (10) in these states:
#   focused     the Download page shown and idle, the window focused
#   unfocused   the same with another window focused
#   minimized   the window minimized (unmapped)
#   jobs-*      two jobs downloading from a throttled loopback HTTPS host
#               (progress every 250 ms), window unfocused, minimized (the
#               download work alone, the page paints nothing) and focused
# and the time from start until the window shows the painted page (title bar
# and page background), against the smallest WebKitGTK window's
# (bench/bare_window.cpp), the two starting in turn: medians of RUNS (7)
# starts of each after one uncounted, and their ratio.
# Usage: bench/idle.sh [RUNS]
# Environment: BIN (build/src/main/tarnwick), PEER (build/bench/bare-window),
# BUILD (build), WORK
# ($BUILD/bench-idle), SECONDS_EACH (10), THROTTLE (65536 bytes/s per
# connection), PARTS (which parts run: "idle jobs start"), plus anything for
# the program (WEBKIT_DISABLE_COMPOSITING_MODE).
# Installs x11-apps (xlogo) with apt-get when missing.
set -euo pipefail

runs=${1:-7}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
bin=${BIN:-$build/src/main/tarnwick}
peer=${PEER:-$build/bench/bare-window}
work=${WORK:-$build/bench-idle}
each=${SECONDS_EACH:-10}
throttle=${THROTTLE:-65536}
parts=" ${PARTS:-idle jobs start} "
probe="/usr/bin/python3 $root/bench/idle_probe.py"
unset https_proxy http_proxy HTTPS_PROXY HTTP_PROXY
mkdir -p "$work"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
command -v xlogo >/dev/null || $sudo apt-get install -y x11-apps >/dev/null
for tool in Xvfb openbox xdotool dbus-daemon; do
    command -v $tool >/dev/null || { echo "$tool is missing: bash scripts/install-deps"; exit 1; }
done
[ -x "$bin" ] || { echo "no program at $bin: build first"; exit 1; }

if [ ! -x "$work/fetch_server" ] || [ "$root/bench/fetch_server.cpp" -nt "$work/fetch_server" ]; then
    g++ -std=c++20 -O2 -I"$root/tests" $(pkg-config --cflags cpp-httplib) "$root/bench/fetch_server.cpp" \
        $(pkg-config --libs cpp-httplib) -lssl -lcrypto -pthread -o "$work/fetch_server"
fi
[ "$(stat -c %s "$work/stream.bin" 2>/dev/null || echo 0)" -eq 268435456 ] ||
    head -c 256M /dev/urandom >"$work/stream.bin"

pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill -- -"$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
    done
    rm -rf "$work/run" "${wm_home:-}"
}
trap cleanup EXIT
spawn() { # command...: runs it in a process group of its own; its id in $!
    setsid "$@" &
    pids+=($!)
}

# The desktop: an X server, a session bus, Openbox and a window that can take
# the focus away from ours.
rm -f "$work/display"
exec 3>"$work/display"
spawn Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null
xvfb=$!
exec 3>&-
while [ ! -s "$work/display" ]; do sleep 0.05; done
export DISPLAY=":$(cat "$work/display")"
bus=$(mktemp)
spawn dbus-daemon --session --nofork --print-address=1 >"$bus" 2>/dev/null
while [ ! -s "$bus" ]; do sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$bus")
rm -f "$bus"
wm_home=$(mktemp -d)
HOME=$wm_home spawn openbox --sm-disable --startup "touch $wm_home/started" 2>/dev/null
while [ ! -e "$wm_home/started" ]; do sleep 0.05; done
spawn xlogo -geometry 200x200+1000+10
other=""
until other=$(xdotool search --class xlogo 2>/dev/null | head -1) && [ -n "$other" ]; do sleep 0.05; done

# The throttled media host: one 256 MiB file at /stream.
rm -f "$work/server.txt"
"$work/fetch_server" "$work/stream.bin" "$throttle" >"$work/server.txt" &
pids+=($!)
while [ ! -s "$work/server.txt" ]; do sleep 0.05; done
read -r port cert <"$work/server.txt"

# A private home: settings stamped so that the start-up engine check runs
# nothing, and an engine that lists two videos and answers each look-up with
# one muxed format on the media host.
home() {
    local dir=$work/run
    rm -rf "$dir"
    : >"$work/program.log"
    mkdir -p "$dir"/{home,config/Tarnwick,data/Tarnwick/engine,cache,runtime,save}
    chmod 700 "$dir/runtime"
    printf '{"engine_checked":"%s","folder":"%s"}\n' "$(($(date +%s) / 86400))" "$dir/save" \
        >"$dir/config/Tarnwick/settings.json"
    cat >"$dir/data/Tarnwick/engine/yt-dlp" <<EOF
#!/bin/sh
[ "\$1" = -U ] && exit 0
for a; do last=\$a; done
case " \$* " in
*" --flat-playlist "*)
    echo '{"title":"Bench list","channel":"Loopback","entries":[{"id":"benchVideo1","title":"First","duration":600},{"id":"benchVideo2","title":"Second","duration":600}]}' ;;
*)
    id=\${last##*v=}
    echo '{"id":"'\$id'","title":"Bench '\$id'","channel":"Loopback","duration":600,"live_status":"not_live","formats":[{"format_id":"18","url":"https://127.0.0.1:$port/stream","protocol":"https","filesize":268435456,"vcodec":"avc1.42001E","acodec":"mp4a.40.2","ext":"mp4","format_note":"360p","fps":30,"tbr":100,"dynamic_range":"SDR"}]}' ;;
esac
EOF
    chmod 755 "$dir/data/Tarnwick/engine/yt-dlp"
}

# Starts the program in the private home; its id in $app.
launch() { # extra environment...
    local dir=$work/run
    spawn env -i PATH="$PATH" LANG=C.UTF-8 DISPLAY="$DISPLAY" DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" \
        HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" XDG_CACHE_HOME="$dir/cache" \
        XDG_RUNTIME_DIR="$dir/runtime" XDG_DATA_DIRS=/usr/local/share:/usr/share NO_AT_BRIDGE=1 \
        TWK_ENGINE_SOURCES="https://127.0.0.1:9/engine" SSL_CERT_FILE="$cert" \
        ${WEBKIT_DISABLE_COMPOSITING_MODE:+WEBKIT_DISABLE_COMPOSITING_MODE=$WEBKIT_DISABLE_COMPOSITING_MODE} \
        "$@" "${program:-$bin}" 2>>"$work/program.log"
    app=$!
}
launch_peer() {
    program=$peer launch
}
quit() {
    kill -- -"$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
    # The web processes are the program's children and end with it.
    sleep 0.5
}
window() {
    local id=""
    until id=$(xdotool search --onlyvisible --class tarnwick 2>/dev/null | head -1) && [ -n "$id" ]; do
        sleep 0.05
    done
    echo "$id"
}
measure() { # state
    printf '%-14s %s\n' "$1" "$($probe cpu "$each" "$app" "$xvfb")" | tee -a "$work/results.txt"
}
focus() { # window
    xdotool windowactivate --sync "$1" >/dev/null 2>&1 || xdotool windowactivate "$1"
    sleep 1
}

: >"$work/results.txt"
echo "program: $bin"
echo "state          cores: total  web  program  (Xvfb)"

# Idle: the page settles (its entrance animations, the engine check), then
# each state in turn.
if [[ $parts == *" idle "* ]]; then
home
launch
win=$(window)
sleep 5
focus "$win"
measure focused
focus "$other"
measure unfocused
xdotool windowminimize --sync "$win" >/dev/null 2>&1 || xdotool windowminimize "$win"
sleep 1
measure minimized
quit
fi

# Two jobs: the program adds a list link of two videos at its start and
# downloads both (TWK_ADD, TWK_AUTO), as when a link is opened with it.
if [[ $parts == *" jobs "* ]]; then
home
launch TWK_ADD="https://www.youtube.com/playlist?list=PLbench0000000000000000000000000000" TWK_AUTO=360
win=$(window)
for _ in $(seq 200); do
    [ "$(find "$work/run/save" -name '.twk-*' | wc -l)" -ge 2 ] && break
    sleep 0.1
done
[ "$(find "$work/run/save" -name '.twk-*' | wc -l)" -ge 2 ] || { echo "the two jobs did not start (see $work/program.log)"; exit 1; }
sleep 2
focus "$other"
measure jobs-unfocused
xdotool windowminimize --sync "$win" >/dev/null 2>&1 || xdotool windowminimize "$win"
sleep 1
measure jobs-minimized
focus "$win"
measure jobs-focused
still=$(find "$work/run/save" -name '.twk-*' | wc -l)
quit
[ "$still" -ge 2 ] || echo "warning: the jobs ended within the measurement; lower THROTTLE"
fi

# Start to painted page, the program's and the smallest WebKitGTK window's
# (bench/bare_window.cpp) taking turns on the same display, each from a fresh
# private home. Openbox centres both windows on the 1280x1024 screen. The
# first GTK program on an X server works out GDK's GL visuals with GLX (about
# 0.2 s here) and keeps them on the root window for every later one, as on a
# desktop long before: one start of each that is not counted.
if [[ $parts == *" start "* ]]; then
[ -x "$peer" ] || { echo "no smallest window at $peer: build first"; exit 1; }
painted() { # which (program or peer)
    home
    local start
    start=$(date +%s.%N)
    if [ "$1" = peer ]; then launch_peer; else launch; fi >/dev/null
    $probe painted "$DISPLAY" 120 162 30 "$start"
    quit
}
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
painted program >/dev/null
painted peer >/dev/null
own=() bare=()
for run in $(seq "$runs"); do
    own+=("$(painted program)")
    bare+=("$(painted peer)")
done
own_median=$(median "${own[@]}")
bare_median=$(median "${bare[@]}")
{
    printf 'painted        %s s median (%s)\n' "$own_median" "${own[*]}"
    printf 'smallest       %s s median (%s)\n' "$bare_median" "${bare[*]}"
    printf 'ratio          %s\n' "$(awk -v a="$own_median" -v b="$bare_median" 'BEGIN { printf "%.2f", a / b }')"
} | tee -a "$work/results.txt"
fi
