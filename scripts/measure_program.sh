#!/usr/bin/env bash
# Measures the running program on a private PipeWire server: three null microphones and three
# null sinks bound to inputs 1-3 and outputs 1-3, every route on, the driver installed, a tone
# into each microphone and into "Velto Input". Prints, for SECONDS (default 30) of play, the CPU
# share of the program's real-time threads, each output's "Aussetzer" and, from the server's
# profiler, when the mixer's node finished its cycle (median, 99th percentile, share of the
# period) and how many cycles it finished late.
#   scripts/measure_program.sh [routes|effects] [buffer frames, default 128]
# "effects" also switches every effect on for inputs 1-3 (pitch +7 semitones).
# Developer tooling: needs pipewire, wireplumber, pw-cli, pw-cat, pw-profiler, xvfb-run, curl.
set -euo pipefail
mode=${1:-routes}
frames=${2:-128}
seconds=${SECONDS_TO_RUN:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
velto=${VELTO_BINARY:-$root/build/normal/app/velto}
work=$(mktemp -d /tmp/velto-measure-XXXXXX)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
export XDG_DATA_HOME=$work/data DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus
export PIPEWIRE_REMOTE=$work/run/pipewire-0
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/wireplumber/main.lua.d" \
  "$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d"
chmod 700 "$XDG_RUNTIME_DIR"
# The session manager must not find the machine's own hardware.
printf 'alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n' \
  >"$XDG_CONFIG_HOME/wireplumber/main.lua.d/90-measure.lua"
echo 'bluez_monitor.enabled = false' >"$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d/90-measure.lua"

waitFor() { # command... : up to 10 s
  for _ in $(seq 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "gave up waiting for: $*" >&2
  return 1
}
dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" &
pids+=($!)
waitFor test -S "$work/bus"
HOME=$work pipewire >"$work/pipewire.log" 2>&1 &
pids+=($!)
waitFor pw-cli info 0
HOME=$work wireplumber >"$work/wireplumber.log" 2>&1 &
pids+=($!)
waitFor sh -c 'pw-cli ls Client | grep -q WirePlumber'

node() { # name class
  pw-cli create-node adapter "{ factory.name=support.null-audio-sink media.class=$2 \
    node.name=$1 node.description=$1 audio.channels=2 audio.position=[FL FR] \
    object.linger=true }" >/dev/null
}
for i in 1 2 3; do
  node "mic$i" Audio/Duplex
  node "speaker$i" Audio/Sink
done
# The peer: the server's own loopback between a pair of null nodes of its own.
node peer_mic Audio/Duplex
node peer_speaker Audio/Sink
pw-loopback -n peer.loopback -C peer_mic -P peer_speaker \
  --capture-props='node.name=peer.capture' --playback-props='node.name=peer.playback' \
  >/dev/null 2>&1 &
pids+=($!)
peer=$!
# It takes no real-time priority of its own: its data thread (every thread but the main one)
# gets what the server gives ours, so it is judged as a real-time peer.
sleep 1
for task in /proc/"$peer"/task/*; do
  [ "${task##*/}" = "$peer" ] || chrt -f -p 88 "${task##*/}" || true
done
tone() { # target frequency
  python3 -c "
import math, struct, sys
rate = 48000
out = sys.stdout.buffer
for block in range(rate * ($seconds + 30) // 4800):
    out.write(b''.join(struct.pack('<ff', v, v) for v in
        (0.3 * math.sin(2 * math.pi * $2 * (block * 4800 + n) / rate) for n in range(4800))))
" 2>/dev/null | pw-cat --playback --target "$1" --format f32 --rate 48000 --channels 2 - &
  pids+=($!)
}

home=$work/home
config="$home/Library/Application Support/Velto"
mkdir -p "$config" "$work/system"
port=$((47000 + RANDOM % 2000))
printf '# velto-config 2\nsettings/api/enabled=on\nsettings/api/port=%s\n' "$port" >"$config/config.txt"
# A display of our own that outlives the program: installing the driver starts it anew.
display=$((200 + RANDOM % 500))
Xvfb ":$display" -screen 0 1460x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
waitFor test -S "/tmp/.X11-unix/X$display"
export DISPLAY=:$display
HOME=$home VELTO_SYSTEM_ROOT=$work/system VELTO_AUDIO=pipewire "$velto" >"$work/velto.log" 2>&1 &
api="http://127.0.0.1:$port"
waitFor curl -sf "$api/devices"
post() {
  local answer
  answer=$(curl -s -w ' %{http_code}' -X POST -d "$2" "$api/$1") || answer="no answer"
  case $answer in *" 200") ;; *) echo "POST $1 $2: $answer" >&2 ;; esac
}
get() { curl -sf "$api/$1"; }
# The program whose HOME is ours (the one started anew after the install is not our child).
ours() {
  local p
  for p in $(pgrep -f "^$velto" || true); do
    if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "HOME=$home"; then echo "$p"; fi
  done
}
post settings/driver install
sleep 1
for _ in $(seq 100); do [ -z "$(ours)" ] || break; sleep 0.1; done
waitFor curl -sf "$api/devices"
velto_pid=$(ours | head -1)
pids+=("$velto_pid")
post settings/audio/buffer "$frames"
for i in 1 2 3; do
  post "hardware/inputs/$i/device" "mic$i"
  post "hardware/outputs/$i/device" "speaker$i"
done
sleep 2
for i in 1 2 3; do
  for to in outputs/1 outputs/2 outputs/3 virtual/1 virtual/2 virtual/3; do
    post "hardware/inputs/$i/to/$to" on
  done
done
for v in 1 2 3 4; do
  for to in 1 2 3; do post "software/virtual/$v/to/outputs/$to" on; done
  for to in 1 2 3; do post "software/virtual/$v/to/virtual/$to" on; done
done
if [ "$mode" = effects ]; then
  for i in 1 2 3; do
    for e in lowcut gate eq compressor deesser pitch octaver harmonizer chorus echo reverb looper \
      limiter; do
      post "hardware/inputs/$i/effects/$e/enabled" on
    done
    post "hardware/inputs/$i/effects/pitch/semitones" 7
    post "hardware/inputs/$i/aec/enabled" on
    post "hardware/inputs/$i/feedback/enabled" on
  done
fi
for i in 1 2 3; do tone "mic$i" $((220 * i)); done
tone "Velto Input" 1000
if [ "$mode" = effects ]; then
  # The noise filter needs a profile of the input first: a second of what it hears.
  for i in 1 2 3; do post "hardware/inputs/$i/noise/measure" start; done
  sleep 1.5
  for i in 1 2 3; do
    post "hardware/inputs/$i/noise/measure" stop
    post "hardware/inputs/$i/noise/enabled" on
  done
fi
tone peer_mic 440
sleep 3

# utime + stime of the real-time (FIFO or RR) threads, in clock ticks
rtTicks() {
  local sum=0 stat rest fields
  for stat in /proc/"$velto_pid"/task/*/stat; do
    rest=$(cut -d')' -f2- "$stat" 2>/dev/null) || continue
    read -r -a fields <<<"$rest"
    # after the name: field 3 is index 0; utime 14, stime 15, policy 41
    if [ "${fields[38]}" = 1 ] || [ "${fields[38]}" = 2 ]; then
      sum=$((sum + fields[11] + fields[12]))
    fi
  done
  echo "$sum"
}
underruns() { get "$1" 2>/dev/null | python3 -c 'import json,sys; print(json.load(sys.stdin).get("underruns", 0))'; }
before=$(rtTicks)
declare -A first
for o in hardware/outputs/1 hardware/outputs/2 hardware/outputs/3 hardware/virtual/1; do
  first[$o]=$(underruns "$o")
done
# It leaves its plotting scripts in its working folder: ours, not the caller's.
(cd "$work" && exec pw-profiler -o profile.log) >/dev/null 2>&1 &
profiler=$!
pids+=($profiler)
sleep "$seconds"
kill -INT "$profiler" 2>/dev/null || true
after=$(rtTicks)
ticks=$(getconf CLK_TCK)
echo "mode $mode, buffer $frames, $seconds s, load $(cut -d' ' -f1 /proc/loadavg)"
awk -v a="$after" -v b="$before" -v t="$ticks" -v s="$seconds" \
  'BEGIN { printf "real-time threads of the program: %.1f %% of a core\n", (a - b) / t / s * 100 }'
for o in "${!first[@]}"; do
  echo "$o: Aussetzer $(( $(underruns "$o") - ${first[$o]} )) in $seconds s"
done
sleep 0.5
# Each profiler line: the driver's 4 columns, then 8 a node (id, signal, awake, finish, ...,
# status), times in us from the cycle's start; a node that ends after its period is late. Its own
# run, from waking to its end, leaves out the wait for the nodes before it.
idOf() { pw-cli ls Node | awk -v n="\"$1\"" '/^\tid /{id=$2+0} $1=="node.name" && $3==n {print id; exit}'; }
for name in velto.mixer peer.capture peer.playback; do
  id=$(idOf "$name")
  [ -n "$id" ] || { echo "$name: not in the graph"; continue; }
  python3 - "$work/profile.log" "$id" "$name" "$seconds" <<'PY'
import sys
path, node, name, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
ends, runs, periods, late = [], [], [], 0
for line in open(path):
    cols = line.rstrip("\n").split("\t")
    for c in range(4, len(cols) - 7, 8):
        if cols[c].strip() == node:
            period, finish = float(cols[3]), float(cols[c + 3])
            ends.append(finish)
            runs.append(finish - float(cols[c + 2]))
            periods.append(period)
            late += finish > period
if not ends:
    print(f"{name}: no cycles recorded")
    sys.exit()
ends.sort()
runs.sort()
period = sum(periods) / len(periods)
p50, p99 = ends[len(ends) // 2], ends[int(len(ends) * 0.99)]
print(f"{name}: {len(ends)} cycles, finished at median {p50:.0f} us ({p50 / period * 100:.0f} %),"
      f" p99 {p99:.0f} us ({p99 / period * 100:.0f} %) of {period:.0f} us;"
      f" late {late / seconds * 60:.1f} a minute; its own run from waking p50 {runs[len(runs) // 2]:.0f},"
      f" p99 {runs[int(len(runs) * 0.99)]:.0f} us")
PY
done
