#!/usr/bin/env bash
# Runs every test: installs what is missing, then the native tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (unit, integration against local servers, end to end), the concurrent parts
# under ThreadSanitizer, a bounded fuzzing run of the share-link parser, and the Windows build's tests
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

echo "== fuzzing the key and share-link parser (bounded)"
./tests/fuzz/run.sh 30

echo "== Windows build under Wine"
cmake --preset mingw >/dev/null
cmake --build --preset mingw
./tools/testcloud/trust-ca.sh build/mingw/testcloud
./scripts/wine-tests.sh
