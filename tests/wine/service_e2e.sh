#!/usr/bin/env bash
# End to end under Wine: korvante.exe runs as the service with a data directory and a pipe of its own,
# korvctl.exe reads and changes the settings over the named pipe, and Ctrl+C stops the service in order.
#
#   service_e2e.sh WINE_RUN KORVANTE_EXE KORVCTL_EXE
set -euo pipefail

wine_run=$1
service_exe=$2
ctl_exe=$3

fail() {
  echo "FAIL: $*" >&2
  for file in "$work/service.out" "$work/KORVANTE/service.log"; do
    [ -f "$file" ] && { echo "--- $file" >&2; cat "$file" >&2; }
  done
  exit 1
}

# Wine overrides ProgramData from its registry, so the service gets its own value through cmd's "set".
# cmd's command line is passed as separate words, which needs paths without spaces: the service runs from
# a copy in a fresh temporary directory, which is also its ProgramData.
work=$(mktemp -d "${TMPDIR:-/tmp}/korvante-e2e.XXXXXX")
case "$work" in *" "*) echo "temporary directory has a space: $work" >&2; exit 1 ;; esac
cp "$service_exe" "$work/korvante.exe"
windows_path() { echo "Z:${1//\//\\}"; }
win_work=$(windows_path "$work")
win_service="$win_work\\korvante.exe"
export KORVANTE_CHANNEL="\\\\.\\pipe\\korvante-e2e-$$-$RANDOM"

# The Windows process of the service: the one whose command line starts with its (unique) path.
find_service() {
  local pid argv0
  for pid in $(pgrep -f "korvante-e2e" || true); do
    argv0=$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | head -n1 | cut -d' ' -f1) || continue
    [ "$argv0" = "$win_service" ] && { echo "$pid"; return 0; }
  done
  return 1
}

service_pid=""
cleanup() {
  [ -n "$service_pid" ] || service_pid=$(find_service) || true
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then kill -KILL "$service_pid" 2>/dev/null || true; fi
  if [ -n "${launcher:-}" ]; then wait "$launcher" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# wine-run.sh finds the build tree's prefix from the current directory when it starts Wine's own cmd.
cd "$(dirname "$service_exe")"
"$wine_run" cmd /c set "ProgramData=$win_work&&" "$win_service" service >"$work/service.out" 2>&1 &
launcher=$!

log="$work/KORVANTE/service.log"
for _ in $(seq 1 300); do
  [ -f "$log" ] && grep -q "служба запущена" "$log" && break
  kill -0 "$launcher" 2>/dev/null || fail "the service ended at start"
  sleep 0.1
done
grep -q "служба запущена" "$log" 2>/dev/null || fail "the service did not start within 30 s"
service_pid=$(find_service) || fail "the service's process was not found"

ctl() { "$wine_run" "$ctl_exe" --timeout 10 "$@"; }

view=$(ctl settings) || fail "korvctl settings: $view"
for expected in '"uuid": ""' '"direct_default": true' '"dns": "KORVANTE"' '"auto_reconnect": true'; do
  grep -qF "$expected" <<<"$view" || fail "settings view lacks $expected: $view"
done

changed=$(ctl update '{"dns":"GOOGLE","ipv6":true}') || fail "korvctl update: $changed"
grep -qF '"dns": "GOOGLE"' <<<"$changed" || fail "update did not answer with the new view: $changed"
grep -qF '"dns": "GOOGLE"' "$work/KORVANTE/settings.json" || fail "settings.json was not written in ProgramData"
ls "$work/KORVANTE" | grep -q '\.tmp' && fail "a temporary file was left: $(ls "$work/KORVANTE")"

unknown=$(ctl Settings 2>&1) && fail "an unknown method succeeded"
grep -qF "error: unknown method Settings" <<<"$unknown" || fail "unexpected answer to an unknown method: $unknown"

# Ctrl+C (Wine turns SIGINT into the console event): the service closes the channel and logs its stop.
kill -INT "$service_pid"
for _ in $(seq 1 100); do
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$service_pid" 2>/dev/null && fail "the service did not stop within 10 s of Ctrl+C"
grep -q "служба остановлена" "$log" || fail "the service did not log its stop"
after=$(ctl settings 2>&1) && fail "the channel still answers after the stop"
grep -qF "error: service unavailable" <<<"$after" || fail "unexpected answer after the stop: $after"
echo "service answered korvctl over $KORVANTE_CHANNEL and stopped cleanly"
