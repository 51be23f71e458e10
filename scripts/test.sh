#!/usr/bin/env bash
# Runs every test: installs what is missing, then the native tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrent parts under ThreadSanitizer, and the Windows build's tests
# under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

echo "== native tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake --preset debug >/dev/null
cmake --build --preset debug
ctest --preset debug

echo "== concurrent parts under ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target concurrency_tests
ctest --preset tsan

echo "== Windows build under Wine"
cmake --preset mingw >/dev/null
cmake --build --preset mingw
./scripts/wine-tests.sh
