#!/bin/sh
# Builds the share-link fuzzer with clang's libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs it for a bounded time on a copy of the seed corpus.
#
#   tests/fuzz/run.sh [seconds] [extra libFuzzer flags...]
#
# Environment: CXX (default clang++), FUZZ_BUILD_DIR (default build/fuzz under the repository).
# Exit status: 0 when the run ends without a finding; otherwise libFuzzer's status, with the crashing
# input saved in the build directory.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
cxx=${CXX:-clang++}
out=${FUZZ_BUILD_DIR:-$root/build/fuzz}
mkdir -p "$out/corpus"

# The sources of the key and share-link code with everything they use; no platform code.
sources="
  $here/links_fuzz.cpp
  $root/src/core/links.cpp
  $root/src/core/literal_json.cpp
  $root/src/common/base64.cpp
  $root/src/common/url.cpp
  $root/src/common/strings.cpp
  $root/src/common/json.cpp"

echo "building $out/links_fuzz"
# shellcheck disable=SC2086
"$cxx" -std=c++20 -g -O1 -Wall -Wextra -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" $sources -o "$out/links_fuzz"

# Work on a copy so that inputs the fuzzer finds do not land in the repository's seed corpus.
cp "$here"/corpus/links/* "$out/corpus/"

cd "$out"
"$out/links_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -dict="$here/links.dict" -artifact_prefix="$out/" "$@" "$out/corpus"
