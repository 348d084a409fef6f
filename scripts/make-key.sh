#!/usr/bin/env bash
# make-key.sh KEY CERT
# Makes an RSA-3072 key and a certificate for it, to sign the module with. Only their owner may read them.
set -euo pipefail
umask 077
rm -f "$1" "$2"

# The fixed first byte keeps the serial number at 20 bytes.
openssl req -x509 -newkey rsa:3072 -noenc -sha256 -days 36500 -subj '/CN=Module signing key of one build' \
  -set_serial "0x40$(openssl rand -hex 19)" -keyout "$1" -out "$2"
