#!/usr/bin/env bash
# Creates a test CA and the certificates the test cloud serves, in the directory given as the only argument:
#   ca.pem, ca.key                  the test CA
#   server.pem, server.key          from the CA for DNS name localhost and IP 127.0.0.1 (the normal case)
#   wrong-host.pem, wrong-host.key  from the CA, but for another host name (must be refused)
#   self-signed.pem, self-signed.key  for localhost, but signed by itself (must be refused)
# Idempotent, and safe when several test processes run it at once: the files are made in a temporary
# directory that is renamed into place in one step.
set -euo pipefail

dir=${1:?usage: make-certs.sh DIRECTORY}
[ -f "$dir/ready" ] && exit 0

parent=$(dirname "$dir")
mkdir -p "$parent"
dir="$(cd "$parent" && pwd)/$(basename "$dir")"
parent=$(dirname "$dir")
work=$(mktemp -d "$parent/.testcloud-certs.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

quiet() { "$@" >/dev/null 2>&1 || { echo "make-certs: $* failed" >&2; exit 1; }; }

quiet openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 3650 -keyout ca.key -out ca.pem \
  -subj "/CN=KORVANTE Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

# issue NAME SUBJECT_ALT_NAMES: a server certificate from the test CA.
issue() {
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' \
    "$2" >"$1.ext"
  quiet openssl req -newkey rsa:2048 -sha256 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=KORVANTE test cloud"
  quiet openssl x509 -req -sha256 -days 825 -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial \
    -extfile "$1.ext" -out "$1.pem"
  rm -f "$1.csr" "$1.ext"
}
issue server "DNS:localhost,IP:127.0.0.1"
issue wrong-host "DNS:wrong-host.korvante.example"

quiet openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 825 -keyout self-signed.key -out self-signed.pem \
  -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"

chmod 600 ./*.key
touch ready
if ! mv -T "$work" "$dir" 2>/dev/null; then
  # Another process finished first; its certificates are as good as ours.
  [ -f "$dir/ready" ] || { echo "make-certs: cannot create $dir" >&2; exit 1; }
fi
