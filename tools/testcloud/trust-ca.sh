#!/usr/bin/env bash
# Makes the machine trust the test cloud's CA: creates the certificates in DIRECTORY when missing
# (make-certs.sh) and installs DIRECTORY/ca.pem into Debian's system store (/usr/local/share/ca-certificates,
# update-ca-certificates). WinHTTP under Wine verifies servers against that store; the native libcurl tests
# do not need this step (they name the CA in KORVANTE_CA_FILE).
#
#   trust-ca.sh DIRECTORY     trust the CA of DIRECTORY (idempotent: nothing happens when it is trusted)
#   trust-ca.sh --remove      remove every test CA this script installed
#
# Each CA is installed under a name that carries its fingerprint, so build trees with CAs of their own do
# not replace each other's. Needs root (uses sudo when not root).
set -euo pipefail

store=/usr/local/share/ca-certificates
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# Rebuilds the system bundle; its routine warnings are shown only when it fails.
refresh() {
  local output
  output=$("${sudo_cmd[@]}" update-ca-certificates "$@" 2>&1) || { echo "$output" >&2; exit 1; }
}

if [ "${1:-}" = "--remove" ]; then
  if compgen -G "$store/korvante-test-ca-*.crt" >/dev/null; then
    "${sudo_cmd[@]}" rm -f "$store"/korvante-test-ca-*.crt
    refresh --fresh
  fi
  exit 0
fi

dir=${1:?usage: trust-ca.sh DIRECTORY | --remove}
bash "$(dirname "$0")/make-certs.sh" "$dir"
fingerprint=$(openssl x509 -in "$dir/ca.pem" -noout -fingerprint -sha256 | cut -d= -f2 | tr -d : | cut -c1-16)
target="$store/korvante-test-ca-$fingerprint.crt"
if [ -f "$target" ] && cmp -s "$dir/ca.pem" "$target" && grep -qF "$(sed -n 2p "$dir/ca.pem")" /etc/ssl/certs/ca-certificates.crt; then
  exit 0
fi
"${sudo_cmd[@]}" install -D -m 0644 "$dir/ca.pem" "$target"
refresh
echo "trust-ca: the system now trusts the test CA of $dir"
