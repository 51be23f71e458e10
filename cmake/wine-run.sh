#!/usr/bin/env bash
# Runs a Windows executable under Wine with a prefix inside the build tree. CTest uses this as the
# cross-compiling emulator, so the Windows test executables run like native ones.
set -euo pipefail
exe=$1; shift
build_dir=${KORVANTE_WINE_BUILD_DIR:-$(cd "$(dirname "$exe")" && while [ ! -f CMakeCache.txt ] && [ "$PWD" != / ]; do cd ..; done; pwd)}
export WINEPREFIX=${WINEPREFIX:-$build_dir/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
fi
exec /usr/lib/wine/wine64 "$exe" "$@"
