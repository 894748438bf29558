#!/usr/bin/env bash
# Installs what is missing, builds the programs (Release, in build/release), prepares the
# demo directory demo/ on its first run and starts the server there on the console.
#
# demo/ holds a self-signed server certificate in server.p12, a key file qel.keys with fresh
# random keys, and a qelwyr.conf with one EAP-MD5 and one EAP-TLS user on 127.0.0.1, port
# 12521. Delete demo/ to start over with new keys and secrets.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$(nproc)" --target qelwyr wyrtest

demo=demo
md5_user=demo-md5
tls_user=demo-tls
port=12521

# Everything in demo/ is for its owner only.
umask 077
if [ ! -f "$demo/qelwyr.conf" ]; then
  echo "Creating the demo directory $demo/"
  mkdir -p "$demo"
  work=$(mktemp -d)

  # The server's certificate and key; the key lives on only inside the PKCS#12 file.
  openssl req -x509 -newkey rsa:2048 -sha256 -days 825 -nodes -subj "/O=qelwyr demo/CN=qelwyr demo server" \
    -keyout "$work/server.key" -out "$work/server.crt" 2>/dev/null
  PKCS12_PIN=$(openssl rand -hex 12)
  export PKCS12_PIN
  openssl pkcs12 -export -in "$work/server.crt" -inkey "$work/server.key" -name "qelwyr demo server" \
    -out "$demo/server.p12" -passout env:PKCS12_PIN
  rm -rf "$work"

  # The keys of the "crypt:" values: the server enciphers the PIN and the password below
  # with them at its first start.
  {
    echo "# Keys of the configuration-value ciphers of this demo, made by tools/demo.sh."
    echo "config-key = $(openssl rand -hex 24)"
    echo "string-key = $(openssl rand -hex 16)"
  } > "$demo/qel.keys"

  md5_password=$(openssl rand -hex 8)
  echo "$md5_password" > "$demo/$md5_user.password"
  cat > "$demo/qelwyr.conf" <<EOF
[General]
LogLevel=5
LogPath=./logs
Pkcs12FileName=./server.p12
Pkcs12Pin=$PKCS12_PIN
Port=$port
LocalIpAddr=127.0.0.1

[WYR-USER md5]
Username=$md5_user
Password=$md5_password
EAP-Type=MD5

[WYR-USER tls]
Username=$tls_user
EAP-Type=TLS
EOF
  unset PKCS12_PIN
fi

# The programs read qelwyr.conf and qel.keys beside their executable: copies, not links.
cp -f "$build/source/qelwyr/service/qelwyr" "$build/source/qelwyr/wyrtest/wyrtest" "$demo/"
md5_password=$(cat "$demo/$md5_user.password")

if command -v ss >/dev/null && ss -Hlun "sport = :$port" | grep -q .; then
  echo "Port $port is in use: the server waits for it and retries every second." >&2
fi

# Absolute, so that the commands work from another terminal whatever its directory.
here=$(printf %q "$(pwd -P)/$demo")
cat <<EOF

The demo server runs below (Ctrl+C stops it). In another terminal, try:

  $here/wyrtest md5 $md5_user $md5_password 127.0.0.1
  $here/wyrtest md5 $md5_user wrong-password 127.0.0.1
  $here/wyrtest tls $tls_user 127.0.0.1
  $here/wyrtest tls10 $tls_user 127.0.0.1

wyrtest accepts the server's certificate without verifying its chain (it prints the subject).
The server's logs are in $here/logs.

EOF
cd "$demo"
exec ./qelwyr -logtoconsole
