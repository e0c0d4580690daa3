#!/bin/sh
# Writes the certificates the loopback test server uses into the directory given:
#   ca.pem                       test CA
#   trusted.pem / trusted.key    127.0.0.1, localhost and service.zntransfer.test, signed by
#                                the test CA
#   untrusted.pem / untrusted.key  the same names, self-signed, trusted by nobody
set -eu

out="$1"
mkdir -p "$out"
cd "$out"

names="subjectAltName=IP:127.0.0.1,DNS:localhost"
# A name that no resolver knows and Qt does not take for this machine, for tests that
# reach the server through a proxy.
trusted_names="$names,DNS:service.zntransfer.test"
days=3650

key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"

openssl req -x509 $key -days "$days" -subj "/CN=ZnTransfer Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout ca.key -out ca.pem

openssl req $key -subj "/CN=127.0.0.1" \
    -keyout trusted.key -out trusted.csr
printf '%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$trusted_names" > trusted.ext
openssl x509 -req -in trusted.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
    -days "$days" -extfile trusted.ext -out trusted.pem
rm -f trusted.csr trusted.ext ca.srl

openssl req -x509 $key -days "$days" -subj "/CN=127.0.0.1" \
    -addext "$names" -keyout untrusted.key -out untrusted.pem
