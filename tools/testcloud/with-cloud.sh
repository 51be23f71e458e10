#!/usr/bin/env bash
# Runs a command while a test cloud runs: starts testcloud.py with the certificates of CERT_DIR (made there
# when missing), puts its start line into KORVANTE_TEST_CLOUD, runs the command, stops the cloud and exits
# with the command's status. The Windows test executables run under Wine this way, since they cannot start
# the cloud themselves.
#   with-cloud.sh CERT_DIR COMMAND [ARGUMENTS...]
set -euo pipefail
cert_dir=${1:?usage: with-cloud.sh CERT_DIR COMMAND [ARGUMENTS...]}
shift

ready=$(mktemp -u "${TMPDIR:-/tmp}/korvante-cloud.XXXXXX")
python3 "$(dirname "$0")/testcloud.py" --cert-dir "$cert_dir" --ready-file "$ready" </dev/null >/dev/null &
cloud=$!
trap 'kill "$cloud" 2>/dev/null || true; wait "$cloud" 2>/dev/null || true; rm -f "$ready"' EXIT

for _ in $(seq 600); do
  [ -s "$ready" ] && break
  kill -0 "$cloud" 2>/dev/null || { echo "with-cloud: the test cloud did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$ready" ] || { echo "with-cloud: the test cloud did not start within 60 seconds" >&2; exit 1; }
KORVANTE_TEST_CLOUD=$(cat "$ready")
export KORVANTE_TEST_CLOUD

set +e
"$@"
status=$?
set -e
exit "$status"
