#!/usr/bin/env bash
# The Windows installer under Wine, in a prefix of its own (STATE): a silent
# install, what it put in place (files, Start-menu shortcut, the installed-
# programs entry), the installed program's --help, then a silent uninstall
# that removes all of that and leaves the user's data.
#
#   installer_test.sh INSTALLER STATE
#
# Prints "ok" or the first failed check, and exits 0 or 1.
set -uo pipefail

installer="$1"
state="$2"
rm -rf "$state"
source "$(dirname "$0")/../../cmake/wine-env.sh"
wine_session "$state"
unset DISPLAY WAYLAND_DISPLAY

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
# The prefix's own programs keep their output open; ours go to files.
run() { "$wine" "$@" </dev/null >"$state/out.txt" 2>&1; }
finish() {
  wineserver -k 2>/dev/null || true
  [ "$failures" -eq 0 ] && echo "installer: all checks passed" && exit 0
  echo "installer: $failures checks failed"
  exit 1
}

if ! "$wine" wineboot -i </dev/null >"$state/boot.log" 2>&1; then
  echo "FAILED: booting the Wine prefix (see $state/boot.log)"
  failures=1
  finish
fi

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

run "$(winepath -w "$installer")" /S
check "the installer exits 0" test $? -eq 0
check "tavrin.exe is under Program Files" test -f "$program_dir/tavrin.exe"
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

# What the program would have left: the user's, and to stay.
mkdir -p "$logs"
echo "level=warning msg=\"log file created\"" >"$logs/tavrn-app.log"
echo '{"UpdateLink": ""}' >"$store"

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
check "the user's log folder stays" test -f "$logs/tavrn-app.log"
check "the user's store stays" test -f "$store"
finish
