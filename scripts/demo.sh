#!/usr/bin/env bash
# The local demo: builds the release, starts the service on a temporary data directory and channel, and talks
# to it with the korvctl client.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release

work=$(mktemp -d /tmp/korvante-demo.XXXXXX)
export KORVANTE_DATA_DIR="$work/data"
export KORVANTE_CHANNEL="$work/korvante.sock"
ctl=build/release/tools/korvctl

build/release/src/korvante service &
service=$!
cleanup() {
  kill "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for _ in $(seq 50); do [ -S "$KORVANTE_CHANNEL" ] && break; sleep 0.1; done

step() { echo; echo "\$ korvctl $*"; "$ctl" "$@"; }
step settings
step update '{"dns":"CLOUDFLARE","network_mode":"UK","direct_domains":["example.org"]}'
step nosuchmethod || true
echo
echo "== settings.json written by the service:"
cat "$KORVANTE_DATA_DIR/settings.json"; echo
echo "== service.log:"
cat "$KORVANTE_DATA_DIR/service.log"
