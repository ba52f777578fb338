#!/usr/bin/env bash
# Start-up and memory of the client's UI process against a bare GTK/WebKitGTK
# window: the time from process start to the first page load, and the UI
# process's resident memory a second later. Prints medians and their ratios.
#
#   bench/gui_start.sh <tavrin> <bare_window> [runs]
#
# Without a display it starts Xvfb and a private session bus itself.
set -euo pipefail
TAVRIN="$1"
BARE="$2"
RUNS="${3:-7}"
WORK="$(mktemp -d)"
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  export DISPLAY=":$((200 + RANDOM % 50))"
  Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  dbus-daemon --session --nofork --print-address=3 3>"$WORK/bus" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$WORK/bus" ] && break; sleep 0.05; done
  DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$WORK/bus")"
  export DBUS_SESSION_BUS_ADDRESS
fi
# The client keeps its log and store in a scratch home, not the user's.
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config"
mkdir -p "$XDG_CONFIG_HOME"

# one_run <marker> <command...>: prints "<milliseconds to marker> <RSS kB>".
one_run() {
  local marker="$1"
  shift
  local out="$WORK/out" start end pid rss
  : >"$out"
  start=$(date +%s%N)
  "$@" >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 3000); do
    grep -q "$marker" "$out" && break
    sleep 0.005
  done
  end=$(date +%s%N)
  sleep 1
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$(((end - start) / 1000000)) $rss"
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

measure() {
  local name="$1"
  shift
  : >"$WORK/$name"
  for _ in $(seq "$RUNS"); do one_run "$@" >>"$WORK/$name"; done
  ms=$(cut -d' ' -f1 "$WORK/$name" | median)
  kb=$(cut -d' ' -f2 "$WORK/$name" | median)
  printf '%-12s start to first load %6d ms   resident %7d kB   (median of %d)\n' "$name" "$ms" "$kb" "$RUNS"
  eval "${name}_ms=$ms ${name}_kb=$kb"
}

measure bare "first load finished" "$BARE"
measure tavrin "page loaded" "$TAVRIN" --dev
awk -v a="$tavrin_ms" -v b="$bare_ms" -v c="$tavrin_kb" -v d="$bare_kb" \
  'BEGIN { printf "ratio tavrin/bare: start-up %.2f, resident memory %.2f\n", a / b, c / d }'
