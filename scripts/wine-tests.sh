#!/usr/bin/env bash
# Runs the Windows tests under Wine: every CTest test of the MinGW build, with one wineserver kept alive for
# the whole run (a Wine process then starts in a fraction of a second) and stopped at the end, whatever the
# outcome. The Wine prefix lives in the build tree and is created on first use.
#
#   scripts/wine-tests.sh [CTEST_ARGS...]
#
# Builds nothing; build first with `cmake --preset mingw && cmake --build --preset mingw`.
# KORVANTE_MINGW_BUILD_DIR selects another MinGW build directory than build/mingw.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${KORVANTE_MINGW_BUILD_DIR:-$root/build/mingw}" 2>/dev/null && pwd) || build=""
if [ -z "$build" ] || [ ! -f "$build/CMakeCache.txt" ]; then
  echo "wine-tests: no MinGW build; run: cmake --preset mingw && cmake --build --preset mingw" >&2
  exit 2
fi

export WINEPREFIX=${KORVANTE_WINEPREFIX:-$build/wineprefix}
export KORVANTE_WINEPREFIX=$WINEPREFIX
export WINEDEBUG=-all
wineserver=/usr/lib/wine/wineserver

mkdir -p "$WINEPREFIX"
# A persistent wineserver may already run for this prefix (it then exits with status 2): that one serves.
"$wineserver" -p || true
trap '"$wineserver" -k 2>/dev/null || true' EXIT
"$root/cmake/wine-run.sh" --prefix "$build" >/dev/null

# Now and then a Wine process stays alive after its program has finished (seen a few times here, never
# reproducible). Such a run is cut off by the test's time limit (180 s, ten times the slowest test) and run
# again; a test that really fails is never repeated.
if [ "$build" = "$root/build/mingw" ]; then
  cd "$root"
  ctest --preset mingw --repeat after-timeout:3 "$@"
else
  ctest --test-dir "$build" --output-on-failure -j2 --repeat after-timeout:3 "$@"
fi
