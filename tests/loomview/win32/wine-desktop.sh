#!/usr/bin/env bash
# CTest's emulator for the Windows GUI suite: runs a test program under Wine on
# a virtual display of its own.
#
#   wine-desktop.sh STATE PROGRAM [ARGS...]   runs PROGRAM
#   wine-desktop.sh STATE --stop              ends the Wine session and the display
#
# STATE is a folder of the build holding the Wine prefix, the home folder Wine
# sees and the display's PID. Unlike the headless session of cmake/wine-run.sh,
# Wine's desktop here (and its notification area) lives on an Xvfb display,
# which the first caller starts, listening on no network, and the cleanup test
# stops by its PID.
set -euo pipefail

state="$1"
shift
source "$(dirname "$0")/../../../cmake/wine-env.sh"
wine_session "$state"
unset WAYLAND_DISPLAY
idle=60

case "${1-}" in
  --stop)
    if [ -s "$state/display" ]; then
      export DISPLAY=":$(cat "$state/display")"
    fi
    wineserver -k 2>/dev/null || true
    if [ -s "$state/xvfb.pid" ]; then
      kill "$(cat "$state/xvfb.pid")" 2>/dev/null || true
    fi
    rm -f "$state/xvfb.pid" "$state/display"
    exit 0
    ;;
  --boot)
    # Under the lock: the display first, then the Wine session on it.
    if ! { [ -s "$state/xvfb.pid" ] && kill -0 "$(cat "$state/xvfb.pid")" 2>/dev/null; }; then
      rm -f "$state/display"
      # Xvfb writes its display number once it accepts clients.
      setsid /usr/bin/Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp \
        3>"$state/display" </dev/null >"$state/xvfb.log" 2>&1 &
      echo $! >"$state/xvfb.pid"
      for _ in $(seq 100); do
        [ -s "$state/display" ] && break
        sleep 0.1
      done
      [ -s "$state/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
    fi
    export DISPLAY=":$(cat "$state/display")"
    status=0
    wineserver -p"$idle" || status=$?
    case "$status" in
      0) exec "$wine" wineboot ;;
      2) exit 0 ;;
      *) exit "$status" ;;
    esac
    ;;
esac

# -o: the lock is not handed down to the server and the programs it starts.
if ! setsid -w flock -o "$state/lock" "$0" "$state" --boot </dev/null >>"$state/boot.log" 2>&1; then
  echo "wine-desktop.sh: starting the display or the Wine prefix failed; see $state/boot.log" >&2
  exit 1
fi
export DISPLAY=":$(cat "$state/display")"
exec "$wine" "$@"
