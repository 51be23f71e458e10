#!/usr/bin/env bash
# The local demo: builds the release, then runs a test cloud, six local VLESS servers and the service on
# loopback, and drives the service with korvctl (install a key, connect, status, devices, disconnect).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec python3 tools/demo.py build/release
