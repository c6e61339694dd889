#!/bin/sh
# Runs a Windows executable of the cross build under Wine, in the build tree's own prefix.
#   wine-run.sh --init      make a fresh prefix (the first test of each test run does this)
#   wine-run.sh --stop      end the prefix's wineserver
#   wine-run.sh PROGRAM.exe ARGS...
# The prefix is $PD_WINEPREFIX when set, else wineprefix/ at the top of the build tree that
# holds the current directory (CTest starts every test inside the build tree).
set -e
if [ -z "${PD_WINEPREFIX:-}" ]; then
  dir=$PWD
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    echo "wine-run.sh: not inside a build tree; set PD_WINEPREFIX" >&2
    exit 2
  fi
  PD_WINEPREFIX=$dir/wineprefix
fi
WINEPREFIX=$PD_WINEPREFIX
# Wine's own messages are off, unless a test asks for some (PD_WINEDEBUG, e.g. "+eventlog").
WINEDEBUG=${PD_WINEDEBUG:--all}
# No Mono or Gecko installer prompts: console programs need neither.
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES

# Debian's wine64 package alone puts its programs under /usr/lib/wine; the wine package adds
# the commands on the PATH.
first_of() {
  for candidate in "$@"; do
    if command -v "$candidate" >/dev/null 2>&1; then command -v "$candidate"; return; fi
  done
  echo "wine-run.sh: none of $* found (Debian: wine64)" >&2
  exit 2
}
wine=$(first_of wine64 /usr/lib/wine/wine64 wine)
server=$(first_of wineserver /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver)
# Wine's programs use the same server.
WINESERVER=$server
export WINESERVER

case "${1:-}" in
  --init)
    "$server" -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    if ! "$wine" wineboot --init >"$WINEPREFIX.log" 2>&1; then
      cat "$WINEPREFIX.log" >&2
      echo "wine-run.sh: could not make the Wine prefix $WINEPREFIX" >&2
      exit 1
    fi
    # wineboot returns before the registry is on disk; the server writes it when it ends.
    "$server" -w
    # One server for the whole test run, kept a while between test executables so that each
    # of them does not pay for a cold start; --stop ends it.
    "$server" -p30 </dev/null >/dev/null 2>&1
    # The first program starts Wine's own services; two test executables that both find them
    # missing wait for each other for half a minute.
    "$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1
    echo "Wine prefix ready: $WINEPREFIX"
    ;;
  --stop)
    "$server" -k 2>/dev/null || true
    ;;
  *)
    exec "$wine" "$@"
    ;;
esac
