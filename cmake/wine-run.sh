#!/usr/bin/env bash
# CTest's emulator for the Windows build: runs a test program under Wine.
#
#   wine-run.sh STATE PROGRAM [ARGS...]   runs PROGRAM
#   wine-run.sh STATE --stop              ends the Wine session (a cleanup test)
#
# STATE is a folder of the build that holds the Wine prefix and the home folder
# Wine sees: nothing of the user's own Wine set-up is read or changed.
#
# Wine starts background programs (services, drivers, a hidden desktop) with
# the first program of a session, and they keep that program's output open, so
# CTest would wait for them. The first caller therefore starts a persistent
# wineserver and boots the prefix with its output in a file, under a lock the
# others wait on; every test then joins that session.
set -euo pipefail

state="$1"
shift
source "$(dirname "$0")/wine-env.sh"
wine_session "$state"
# Headless: nothing is drawn.
unset DISPLAY WAYLAND_DISPLAY
# Left idle this long, the session ends by itself should the cleanup test not run.
idle=60

case "${1-}" in
  --stop)
    wineserver -k 2>/dev/null || true
    exit 0
    ;;
  --boot)
    # Run under the lock. A new server exits 0, one already running 2: that
    # session was booted by whoever started it.
    status=0
    wineserver -p"$idle" || status=$?
    # The prefix reports Windows 10, not Wine's default of 7: curl's Schannel
    # offers ALPN, and so HTTP/2, only from Windows 8.1 on.
    case "$status" in
      0) "$wine" wineboot && exec "$wine" winecfg -v win10 ;;
      2) exit 0 ;;
      *) exit "$status" ;;
    esac
    ;;
esac

# -o: the lock is not handed down to the server and the programs it starts.
if ! setsid -w flock -o "$state/lock" "$0" "$state" --boot </dev/null >>"$state/boot.log" 2>&1; then
  echo "wine-run.sh: booting the Wine prefix failed; see $state/boot.log" >&2
  exit 1
fi
exec "$wine" "$@"
