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
WINEDEBUG=-all
# No Mono or Gecko installer prompts: console programs need neither.
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES

wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
server=$(command -v wineserver || true)
[ -n "$server" ] || server=/usr/lib/wine/wineserver

case "${1:-}" in
  --init)
    "$server" -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    "$wine" wineboot --init >/dev/null 2>&1
    # wineboot returns before the registry is on disk; the server writes it when it ends.
    "$server" -w
    echo "Wine prefix ready: $WINEPREFIX"
    ;;
  --stop)
    "$server" -k 2>/dev/null || true
    ;;
  *)
    exec "$wine" "$@"
    ;;
esac
