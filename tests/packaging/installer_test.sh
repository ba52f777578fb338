#!/usr/bin/env bash
# The Windows installer under Wine, in a prefix of its own (STATE) on a
# virtual display of its own: a silent install, what it put in place (files,
# Start-menu shortcut, the installed-programs entry), the installed program's
# --help; an upgrade from an older build while that runs (it is asked to quit
# and does, the new program takes its place in the folder the first install
# chose, the user's data stays); an older version over the newer refused when
# silent; a folder that users can write to refused; an uninstall while the
# program runs, which leaves the user's data; and the first page in Persian,
# kept as a screenshot in ARTIFACTS (installer-fa.png) to look at.
#
#   installer_test.sh INSTALLER STATE ARTIFACTS
#
# From the environment (installer.cmake): MAKENSIS, NSI, PROGRAM and
# NSIS_DEFINES make the older build's installer; FAKE_WEBVIEW2 is the stand-in
# WebView2 runtime the installed program runs with, so that it stays; DEVAGENT
# stands for a build that does not listen for the quit request.
#
# Prints "ok" or "FAILED" per check, and exits 0 or 1.
set -uo pipefail

installer="$1"
state="$2"
artifacts="$3"
rm -rf "$state"
mkdir -p "$state" "$artifacts"
source "$(dirname "$0")/../../cmake/wine-env.sh"
wine_session "$state"
unset WAYLAND_DISPLAY

failures=0
check() {
  local what="$1"
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}
xvfb=
finish() {
  wineserver -k 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  [ "$failures" -eq 0 ] && echo "installer: all checks passed" && exit 0
  echo "installer: $failures checks failed"
  exit 1
}
fail_now() {
  echo "FAILED: $1"
  failures=$((failures + 1))
  finish
}

# A display that listens on no network, stopped by its PID at the end.
setsid /usr/bin/Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp \
  3>"$state/display" </dev/null >"$state/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do
  [ -s "$state/display" ] && break
  sleep 0.1
done
[ -s "$state/display" ] || fail_now "starting Xvfb (see $state/xvfb.log)"
export DISPLAY=":$(cat "$state/display")"

# The prefix's own programs keep their output open; ours go to files.
run() { "$wine" "$@" </dev/null >"$state/out.txt" 2>&1; }
"$wine" wineboot -i </dev/null >"$state/boot.log" 2>&1 || fail_now "booting the Wine prefix (see $state/boot.log)"

# The older build: the same program with a mark of its own, as version 0.0.1.
mkdir -p "$state/older"
cp "$PROGRAM" "$state/older/tavrin.exe"
printf 'an older build' >>"$state/older/tavrin.exe"
older="$state/older/tavrin-setup-0.0.1.exe"
# shellcheck disable=SC2086 # the defines are separate words
"$MAKENSIS" -V2 -DPROGRAM="$state/older/tavrin.exe" $NSIS_DEFINES -DVERSION=0.0.1 \
  -DOUTFILE="$older" "$NSI" >"$state/older/makensis.log" 2>&1 ||
  fail_now "making the older installer (see $state/older/makensis.log)"

drive="$WINEPREFIX/drive_c"
program_dir="$drive/Program Files/Tavrin Desktop"
shortcut="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Tavrin Desktop.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\TavrinDesktop'
user="$(ls "$drive/users" | grep -v -x -e Public -e root | head -n 1)"
[ -n "$user" ] || user=root
logs="$drive/users/$user/AppData/Roaming/tavrin/logs"
store="$drive/users/$user/.tavrin-DataStore.json"

value() { # value NAME: the installed-programs entry's value, from the 64-bit view
  "$wine" reg query "$key" /v "$1" /reg:64 </dev/null 2>/dev/null | tr -d '\r' |
    awk -v name="$1" '$1 == name { $1 = ""; $2 = ""; sub(/^  */, ""); print }'
}

# start_program WINDOWS_PATH: runs the installed program as a user would, with
# the stand-in runtime; $program is its PID once its log file is there.
program=
start_program() {
  rm -f "$logs/tavrn-app.log"
  WEBVIEW2_BROWSER_EXECUTABLE_FOLDER="$(winepath -w "$FAKE_WEBVIEW2")" \
    "$wine" "$1" </dev/null >"$state/program.txt" 2>&1 &
  program=$!
  for _ in $(seq 300); do
    [ -f "$logs/tavrn-app.log" ] && break
    sleep 0.1
  done
  # Its window opens after the log file.
  sleep 2
  kill -0 "$program" 2>/dev/null
}
# program_ended: true once the program has ended by itself with 0.
program_ended() {
  local status
  for _ in $(seq 100); do
    kill -0 "$program" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$program" 2>/dev/null && return 1
  wait "$program"
  status=$?
  echo "  the program's exit code: $status"
  [ "$status" -eq 0 ]
}

# A fresh install, silent.
run "$(winepath -w "$installer")" /S
check "the installer exits 0" test $? -eq 0
check "tavrin.exe is under Program Files" cmp -s "$PROGRAM" "$program_dir/tavrin.exe"
check "the uninstaller is beside it" test -f "$program_dir/uninstall.exe"
check "the Start-menu shortcut is there" test -f "$shortcut"
check "the entry's name" test "$(value DisplayName)" = "Tavrin Desktop"
check "the entry's version" test -n "$(value DisplayVersion)"
check "the entry's publisher" test "$(value Publisher)" = "tavrin"
check "the entry's icon is the program's" test "$(value DisplayIcon)" = 'C:\Program Files\Tavrin Desktop\tavrin.exe,0'
check "the entry's uninstaller" test "$(value UninstallString)" = '"C:\Program Files\Tavrin Desktop\uninstall.exe"'
check "the entry's size is given" test -n "$(value EstimatedSize)"

run 'C:\Program Files\Tavrin Desktop\tavrin.exe' --help
status=$?
cp "$state/out.txt" "$state/help.txt"
check "the installed tavrin.exe --help exits 0" test "$status" -eq 0
check "and prints the help" grep -q -- "--help" "$state/help.txt"

run 'C:\Program Files\Tavrin Desktop\uninstall.exe' /S
check "the uninstaller exits 0" test $? -eq 0
# The uninstaller copies itself away and runs from there: wait for it.
for _ in $(seq 100); do
  [ -e "$program_dir" ] || break
  sleep 0.1
done
check "the program folder is gone" test ! -e "$program_dir"
check "the shortcut is gone" test ! -e "$shortcut"
check "the entry is gone" test -z "$(value DisplayName)"

# The older build in a folder the user chose, running with the user's data.
apps="$drive/Apps/Tavrin"
run "$(winepath -w "$older")" /S '/D=C:\Apps\Tavrin'
check "the older build installs into the chosen folder" cmp -s "$state/older/tavrin.exe" "$apps/tavrin.exe"
check "its version is recorded" test "$(value DisplayVersion)" = "0.0.1"
echo '{"UpdateLink": "https://example.invalid/update/kept"}' >"$store"
cp "$store" "$state/store.before"
check "the older build runs" start_program 'C:\Apps\Tavrin\tavrin.exe'

# The upgrade, silent, with no folder given: it asks the program to quit.
run "$(winepath -w "$installer")" /S
check "the upgrade exits 0 (no restart needed)" test $? -eq 0
check "the running older build quit by itself with 0" program_ended
check "the upgrade went to the chosen folder" cmp -s "$PROGRAM" "$apps/tavrin.exe"
check "nothing was put under Program Files" test ! -e "$program_dir"
check "no new copy is left beside it" test ! -e "$apps/tavrin.exe.new"
check "the new version is recorded" test "$(value DisplayVersion)" != "0.0.1"
check "the folder is recorded" test "$(value InstallLocation)" = 'C:\Apps\Tavrin'
check "the user's store stays as it was" cmp -s "$state/store.before" "$store"
check "the user's log stays" test -f "$logs/tavrn-app.log"
check "the quit was the tray's" grep -q 'msg="received signal 15"' "$logs/tavrn-app.log"

# An older version over a newer one: silent, refused, nothing changed.
run "$(winepath -w "$older")" /S
check "the older installer over the newer exits non-zero" test $? -ne 0
check "and leaves the newer program" cmp -s "$PROGRAM" "$apps/tavrin.exe"
check "and the newer version recorded" test "$(value DisplayVersion)" != "0.0.1"

# A folder every user may write to (Wine shows a Unix folder's permissions
# for others as the rights of Everyone): refused, nothing installed.
mkdir -p "$drive/Shared"
chmod 0777 "$drive/Shared"
run "$(winepath -w "$installer")" /S '/D=C:\Shared'
check "a folder users can write to is refused (non-zero exit)" test $? -ne 0
check "and nothing is installed there" test ! -e "$drive/Shared/tavrin.exe"
check "and the recorded folder is unchanged" test "$(value InstallLocation)" = 'C:\Apps\Tavrin'
mkdir -p "$drive/Shared/Sub"
chmod 0777 "$drive/Shared/Sub"
run "$(winepath -w "$installer")" /S '/D=C:\Shared\Sub'
check "so is a folder inside it that users can write to" test $? -ne 0

# A copy that does not listen (an older build, say) and is not quit: the
# silent upgrade waits, then leaves the program for the restart and says so
# (3010, which Wine's exit status holds as 3010 % 256); the old file stays
# only until then, and the restart puts the new one in place.
cp "$DEVAGENT" "$apps/tavrin.exe"
cp "$apps/tavrin.exe" "$state/deaf.exe"
"$wine" 'C:\Apps\Tavrin\tavrin.exe' --name tavrin-installer-test </dev/null >"$state/deaf.txt" 2>&1 &
deaf=$!
sleep 2
run "$(winepath -w "$installer")" /S
check "an upgrade over a copy in use exits with 3010" test $? -eq $((3010 % 256))
check "the copy in use is still there until the restart" cmp -s "$state/deaf.exe" "$apps/tavrin.exe"
check "the new one waits beside it for the restart" cmp -s "$PROGRAM" "$apps/tavrin.exe.new"
kill "$deaf" 2>/dev/null
wait "$deaf" 2>/dev/null
"$wine" wineboot -r </dev/null >"$state/restart.log" 2>&1
check "after the restart the new program is in place" cmp -s "$PROGRAM" "$apps/tavrin.exe"
check "and nothing is left beside it" test ! -e "$apps/tavrin.exe.new"

# Uninstall while the program runs.
check "the new program runs" start_program 'C:\Apps\Tavrin\tavrin.exe'
run 'C:\Apps\Tavrin\uninstall.exe' /S
check "the uninstaller exits 0" test $? -eq 0
check "the running program quit by itself with 0" program_ended
for _ in $(seq 100); do
  [ -e "$apps" ] || break
  sleep 0.1
done
check "the program folder is gone" test ! -e "$apps"
check "the entry is gone" test -z "$(value DisplayName)"
check "the user's log folder stays" test -f "$logs/tavrn-app.log"
check "the user's store stays" cmp -s "$state/store.before" "$store"

# The first page for a user whose Windows speaks Persian: a locale of the
# test's own (LOCPATH), so the machine's are left alone.
mkdir -p "$state/locale"
localedef -i fa_IR -f UTF-8 "$state/locale/fa_IR.UTF-8" >"$state/locale.log" 2>&1 ||
  fail_now "making the fa_IR.UTF-8 locale (see $state/locale.log)"
LOCPATH="$state/locale" LC_ALL=fa_IR.UTF-8 \
  "$wine" "$(winepath -w "$installer")" </dev/null >"$state/persian.txt" 2>&1 &
persian=$!
title=
for _ in $(seq 300); do
  title="$(xdotool search --name 'Tavrin Desktop' getwindowname 2>/dev/null | head -n 1)"
  [ -n "$title" ] && break
  sleep 0.1
done
# Let the page paint.
sleep 3
import -window root "$artifacts/installer-fa.png"
echo "  the window's title: $title"
check "the installer's title is Persian" grep -q 'نصب' <<<"$title"
check "its first page is kept as a screenshot" test -s "$artifacts/installer-fa.png"
kill "$persian" 2>/dev/null
finish
