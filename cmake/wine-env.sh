# Sourced by the scripts that run Windows programs under Wine:
#   wine_session STATE
# points Wine at a session of its own in the folder STATE (its prefix and the
# home folder Wine sees, so that nothing of the user's own Wine set-up is read
# or changed) and sets $wine to the 64-bit loader.
wine_session() {
  mkdir -p "$1/home" "$1/prefix"
  export WINEPREFIX="$1/prefix" WINEARCH=win64 WINEDEBUG=-all HOME="$1/home"
  # No Mono or Gecko installer, no menu entries on the desktop.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  wine=/usr/lib/wine/wine64
  [ -x "$wine" ] || wine="$(command -v wine64)"
}
