#!/usr/bin/env bash
# Runs a Windows executable under Wine with a prefix inside the build tree. CTest uses this as the
# cross-compiling emulator, so the Windows test executables run like native ones.
#
#   wine-run.sh PROGRAM.exe [ARGS...]   runs the program (creating the prefix first when needed)
#   wine-run.sh --prefix BUILD_DIR      creates the build tree's prefix if needed and prints its path
#
# The prefix is BUILD_DIR/wineprefix (KORVANTE_WINEPREFIX overrides it); BUILD_DIR is the directory with
# CMakeCache.txt above the program. An ambient WINEPREFIX is ignored on purpose, so tests never touch a
# personal prefix.
set -euo pipefail

wine=/usr/lib/wine/wine64

# The build directory above the program, or above the current directory for programs of Wine's own
# (cmd, reg) that are named without a path.
build_dir_of() {
  local dir start
  for start in "$(dirname "$1")" "$PWD"; do
    dir=$(cd "$start" 2>/dev/null && pwd) || continue
    while [ ! -f "$dir/CMakeCache.txt" ] && [ "$dir" != / ]; do dir=$(dirname "$dir"); done
    if [ "$dir" != / ]; then
      echo "$dir"
      return 0
    fi
  done
  echo "wine-run: no CMake build directory above $1 or $PWD" >&2
  return 2
}

# Creating a prefix takes a while and must happen once. When several tests start at the same moment on a
# fresh build tree, the first one creates it under an exclusive lock and the others wait for the lock; the
# marker written last tells a complete prefix from one whose creation was interrupted (that one is simply
# initialised again).
ensure_prefix() {
  local ready=$WINEPREFIX/.korvante-ready
  [ -f "$ready" ] && return 0
  mkdir -p "$WINEPREFIX"
  exec 9>"$WINEPREFIX/.korvante-lock"
  flock 9
  if [ ! -f "$ready" ]; then
    if ! "$wine" wineboot --init >"$WINEPREFIX/.korvante-wineboot.log" 2>&1; then
      echo "wine-run: creating the Wine prefix $WINEPREFIX failed:" >&2
      cat "$WINEPREFIX/.korvante-wineboot.log" >&2
      exit 1
    fi
    touch "$ready"
  fi
  flock -u 9
  exec 9>&-
}

export WINEDEBUG=-all
# No Mono or Gecko installers, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

if [ "${1:-}" = --prefix ]; then
  [ $# -eq 2 ] || { echo "usage: wine-run.sh --prefix BUILD_DIR" >&2; exit 2; }
  export WINEPREFIX=${KORVANTE_WINEPREFIX:-$(cd "$2" && pwd)/wineprefix}
  ensure_prefix
  echo "$WINEPREFIX"
  exit 0
fi

[ $# -ge 1 ] || { echo "usage: wine-run.sh PROGRAM.exe [ARGS...]" >&2; exit 2; }
exe=$1
shift
if [ -z "${KORVANTE_WINEPREFIX:-}" ]; then
  build_dir=$(build_dir_of "$exe") || exit 2
fi
export WINEPREFIX=${KORVANTE_WINEPREFIX:-$build_dir/wineprefix}
ensure_prefix

# Wine's own background processes (services, device drivers) are started by whichever program first needs
# them and inherit its standard error. Under a persistent wineserver they outlive that program, and on a
# pipe they would keep the reader waiting for the end of the output forever (CTest, or a $(...) in a
# script). So when the output goes to a pipe, the program writes to files, copied out once it has ended.
if [ -p /dev/stdout ] || [ -p /dev/stderr ]; then
  out=$(mktemp)
  err=$(mktemp)
  trap 'rm -f "$out" "$err"' EXIT
  "$wine" "$exe" "$@" <&0 >"$out" 2>"$err" &
  pid=$!
  trap 'kill -TERM "$pid" 2>/dev/null || true' TERM INT HUP
  status=0
  while true; do
    wait "$pid" && status=0 || status=$?
    kill -0 "$pid" 2>/dev/null || break  # wait also returns when a signal was forwarded
  done
  cat "$out"
  cat "$err" >&2
  exit "$status"
fi
exec "$wine" "$exe" "$@"
