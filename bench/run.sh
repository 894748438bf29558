#!/usr/bin/env bash
# Measures qelwyr on loopback with the load generator wyrload and prints one table: EAP-MD5
# and EAP-TLS (1.2 and 1.0) conversations a second at saturation, the server's CPU time per
# conversation, conversation times, memory per idle session, and EAP-MD5 again with 10 000
# and 100 000 idle sessions held. With --freeradius (and Debian's freeradius installed) the
# same generator drives FreeRADIUS over RADIUS, and the table shows both side by side.
#
# With --flood it measures instead how slow clients fare while forged half-open EAP-TLS
# sessions flood the server (about 12 minutes): the longest pause between two packets that a
# client survives, and how many genuine clients get through forged ClientHellos. --qelwyr
# names the server program to measure (another build, for a comparison). With --hostile it
# measures what hostile ClientHellos cost the server (about 6 minutes): its resident memory
# after 700 forged sessions of each kind, left silent, and its CPU per forged ClientHello;
# and the same for 150 sessions that send a hostile Certificate after a plain ClientHello.
#
# Every scenario starts a fresh server on a configuration generated in a temporary
# directory (RSA-2048 certificate in a PKCS#12 file, LogLevel 0). With --pin CPU the server
# runs on that core alone and the generator on the others; `openssl speed rsa2048`, run on
# the server's core, gives the signature time the EAP-TLS figures are set against. Nothing
# here is a test: CI builds wyrload and never runs this script. See bench/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
seconds=10
warmup=2
runs=1
with_freeradius=0
tls_only=0
cpu=
flood=0
flood_warmup=75
hostile=0
qelwyr=
port=12621
radius_port=12622
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --freeradius) with_freeradius=1; shift ;;
    --tls-only) tls_only=1; shift ;;
    --pin) cpu=$2; shift 2 ;;
    --port) port=$2; radius_port=$((port + 1)); shift 2 ;;
    --quick) seconds=3; warmup=1; flood_warmup=10; shift ;;
    --flood) flood=1; shift ;;
    --hostile) hostile=1; shift ;;
    --qelwyr) qelwyr=$2; shift 2 ;;
    *)
      echo "usage: bench/run.sh [--build DIR] [--seconds S] [--runs N] [--quick] [--tls-only] [--pin CPU] [--port P]" \
        "[--freeradius] [--flood] [--hostile] [--qelwyr PROGRAM]" >&2
      exit 2
      ;;
  esac
done

wyrload=$build/bench/wyrload
qelwyr=${qelwyr:-$build/source/qelwyr/service/qelwyr}
for program in "$wyrload" "$qelwyr"; do
  if [ ! -x "$program" ]; then
    echo "$program is missing: cmake --build $build --target qelwyr wyrload" >&2
    exit 2
  fi
done

# With --pin: the server (and openssl speed) on that core, the generator on all the others.
server_cpus=()
load_cpus=()
if [ -n "$cpu" ]; then
  others=$(awk -v pin="$cpu" -v n="$(nproc)" 'BEGIN { for (i = 0; i < n; ++i) if (i != pin) s = s (s ? "," : "") i; print s }')
  server_cpus=(taskset -c "$cpu")
  load_cpus=(taskset -c "$others")
fi

umask 077
work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

md5_user=bench-md5
tls_user=bench-tls
md5_password=$(openssl rand -hex 8)
radius_secret=$(openssl rand -hex 8)
pin=$(openssl rand -hex 12)

# The server's certificate and key (RSA-2048) in a PKCS#12 file.
openssl req -x509 -newkey rsa:2048 -sha256 -days 30 -nodes -subj "/O=qelwyr bench/CN=qelwyr bench server" \
  -keyout "$work/server.key" -out "$work/server.crt" 2>/dev/null
PKCS12_PIN=$pin openssl pkcs12 -export -in "$work/server.crt" -inkey "$work/server.key" -name "bench server" \
  -out "$work/server.p12" -passout env:PKCS12_PIN

# A client certificate (RSA-2048) from a CA made for the run: FreeRADIUS demands one and
# trusts that CA alone; qelwyr asks for none, and a client that has one is served all the same.
openssl req -x509 -newkey rsa:2048 -sha256 -days 30 -nodes -subj "/O=qelwyr bench/CN=qelwyr bench CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca.key" -out "$work/ca.crt" 2>/dev/null
openssl req -new -newkey rsa:2048 -nodes -subj "/O=qelwyr bench/CN=$tls_user" \
  -keyout "$work/client.key" -out "$work/client.csr" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n' > "$work/client.ext"
openssl x509 -req -sha256 -days 30 -in "$work/client.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" \
  -CAcreateserial -extfile "$work/client.ext" -out "$work/client.crt" 2>/dev/null
client_certificate=(--certificate "$work/client.crt" --key "$work/client.key")

mkdir "$work/qelwyr"
cp "$qelwyr" "$work/qelwyr/"
cp "$work/server.p12" "$work/qelwyr/"
{
  echo "config-key = $(openssl rand -hex 24)"
  echo "string-key = $(openssl rand -hex 16)"
} > "$work/qelwyr/qel.keys"
write_config() {
  cat > "$work/qelwyr/qelwyr.conf" <<EOF
[General]
LogLevel=0
LogPath=./logs
Pkcs12FileName=./server.p12
Pkcs12Pin=$pin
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
}

port_bound() { ss -Hlun "sport = :$1" | grep -q .; }

wait_for_port() {
  local pid=$1 port=$2
  for _ in $(seq 200); do
    if port_bound "$port"; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  echo "the server did not start listening on port $port" >&2
  exit 1
}

stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}

# A server of another run on the port would answer in ours.
refuse_bound_port() {
  if port_bound "$1"; then
    echo "port $1 is in use (another run?): choose another with --port" >&2
    exit 1
  fi
}

start_qelwyr() {
  stop_server
  refuse_bound_port "$port"
  write_config
  rm -rf "$work/qelwyr/logs"
  (cd "$work/qelwyr" && exec "${server_cpus[@]}" ./qelwyr >/dev/null 2>&1) &
  server_pid=$!
  wait_for_port "$server_pid" "$port"
}

# FreeRADIUS with a private configuration: Debian's, copied, listening on loopback only,
# one client (the generator), the two users (EAP-MD5 first, EAP-TLS for the TLS user), the
# same server certificate and key, TLS 1.0 to 1.2, logs off. Answers are not kept for
# retransmissions (cleanup_delay 0): each generator socket runs conversation after
# conversation, and its RADIUS identifiers come round again within seconds.
# FreeRADIUS's EAP-TLS demands a client certificate: the generator brings the run's client
# certificate, whose CA this configuration alone trusts.
prepare_freeradius() {
  local raddb=$work/raddb
  cp -r /etc/freeradius/3.0 "$raddb"  # the links inside are relative
  cat "$work/server.key" > "$raddb/certs/bench.key"
  cat "$work/server.crt" > "$raddb/certs/bench.crt"
  cat "$work/ca.crt" > "$raddb/certs/bench-ca.crt"
  cat > "$raddb/clients.conf" <<EOF
client bench {
  ipaddr = 127.0.0.0/8
  secret = $radius_secret
}
EOF
  cat > "$raddb/mods-config/files/authorize" <<EOF
$md5_user Cleartext-Password := "$md5_password"
$tls_user EAP-Type := TLS
EOF
  cat > "$raddb/sites-enabled/default" <<EOF
server default {
  listen {
    type = auth
    ipaddr = 127.0.0.1
    port = $radius_port
  }
  authorize {
    files
    eap { ok = return }
  }
  authenticate {
    eap
  }
}
EOF
  # The tunnel server of PEAP and TTLS must load, but not on Debian's port.
  sed -i -e "s|port = 18120|port = $((radius_port + 1))|" "$raddb/sites-available/inner-tunnel"
  sed -i -e 's|^\(\s*private_key_password\s*=\).*|\1 ""|' \
    -e 's|^\(\s*private_key_file\s*=\).*|\1 ${certdir}/bench.key|' \
    -e 's|^\(\s*certificate_file\s*=\).*|\1 ${certdir}/bench.crt|' \
    -e 's|^\(\s*ca_file\s*=\).*|\1 ${certdir}/bench-ca.crt|' \
    -e 's|^\(\s*default_eap_type\s*=\).*|\1 md5|' \
    -e 's|^\(\s*dh_file\s*=\).*|#&|' \
    -e 's|^\(\s*tls_min_version\s*=\).*|\1 "1.0"|' \
    -e 's|^\(\s*cipher_list\s*=\).*|\1 "DEFAULT@SECLEVEL=0"|' \
    "$raddb/mods-available/eap"
  # It runs as the calling user, in the calling user's private directory.
  sed -i -e 's|^\(\s*auth\s*=\).*|\1 no|' -e 's|^\(\s*cleanup_delay\s*=\).*|\1 0|' -e 's/^\s*\(user\|group\)\s*=.*/#&/' "$raddb/radiusd.conf"
}

start_freeradius() {
  stop_server
  refuse_bound_port "$radius_port"
  "${server_cpus[@]}" freeradius -f -d "$work/raddb" -l /dev/null >/dev/null 2>&1 &
  server_pid=$!
  wait_for_port "$server_pid" "$radius_port"
}

# One line of key=value figures per scenario: the run with the median rate of $runs.
declare -A results
run_load() {
  local key=$1 starter=$2
  shift 2
  local lines=()
  for _ in $(seq "$runs"); do
    "$starter"
    local output line
    output=$("${load_cpus[@]}" "$wyrload" --server-pid "$server_pid" "$@" 2>&1) || true
    line=$(tail -n 1 <<< "$output")
    lines+=("$line")
    # What the generator said before its figures (why a conversation failed, for one).
    head -n -1 <<< "$output" | sed "s/^/  $key: /" >&2
    echo "  $key: $line" >&2
  done
  stop_server
  results[$key]=$(printf '%s\n' "${lines[@]}" |
    awk '{ r = 0; for (i = 1; i <= NF; ++i) if ($i ~ /^rate=/) r = substr($i, 6); print r "\t" $0 }' |
    sort -n | awk -F '\t' -v n="$runs" 'NR == int((n + 1) / 2) { print $2 }')
}

field() {
  local key=$1 name=$2
  awk -v name="$name" '{ for (i = 1; i <= NF; ++i) if (index($i, name "=") == 1) { print substr($i, length(name) + 2); exit } }' \
    <<< "${results[$key]:-}"
}

timing=(--warmup "$warmup" --seconds "$seconds")
md5=(--method md5 --user "$md5_user" --password "$md5_password")
radius=(--server "127.0.0.1:$radius_port" --radius "$radius_secret")
local_server=(--server "127.0.0.1:$port")

# Slow clients under a flood of forged half-open sessions (see bench/load/FloodRun.h). The
# server holds at most 200 000 sessions: at 3 000 forged ones a second it is full after 67 s,
# so the clients start after $flood_warmup s of flood.
# Hostile ClientHellos (tests/support/ClientHelloForge.h): 700 forged sessions of each kind
# at 25 a second, each left silent after its ClientHello, then one EAP-MD5 conversation; a
# plain ClientHello beside them. Each kind fills its list as far as its length fields go
# (about 64 KiB), and again only up to the largest ClientHello the server takes (16 KiB).
if [ "$hostile" = 1 ]; then
  hostile_load=("${local_server[@]}" "${md5[@]}" --flood-user "$tls_user" --flood 25 --flood-count 700 --warmup 32
    --pauses 0 --probe-count 1)
  kinds=(responder-ids responder-keys cipher-suites signature-algorithms)
  echo "qelwyr ($qelwyr), hostile ClientHellos, one run each:" >&2
  run_load hostile_hello start_qelwyr "${hostile_load[@]}" --flood-depth hello
  for kind in "${kinds[@]}"; do
    run_load "hostile_$kind" start_qelwyr "${hostile_load[@]}" --flood-depth "$kind"
    run_load "hostile_16k_$kind" start_qelwyr "${hostile_load[@]}" --flood-depth "$kind" --flood-hello-bytes 16388
  done
  # A hostile client Certificate after a plain ClientHello: 150 at 5 a second, so that a
  # server that verifies each (about 0.1 s of CPU) keeps up and every one is measured.
  run_load hostile_certificate start_qelwyr "${local_server[@]}" "${md5[@]}" --flood-user "$tls_user" --flood 5 \
    --flood-count 150 --warmup 32 --pauses 0 --probe-count 1 --flood-depth certificate
  mib() { awk -v k="$(field "$1" "$2")" 'BEGIN { if (k != "") printf "%.0f", k / 1024; else printf "–" }'; }
  hostile_row() {
    printf '| %s | %s | %s | %s |\n' "$1" "$(field "$2" flood_sent)" "$(mib "$2" server_rss_kib)" \
      "$(field "$2" server_cpu_ms_per_forged)"
  }
  echo
  echo "| ClientHello of 700 forged sessions | sent | server memory after (MiB) | server CPU per session (ms) |"
  echo "|---|---|---|---|"
  hostile_row "plain (the server answers each)" hostile_hello
  for kind in "${kinds[@]}"; do
    hostile_row "$kind, about 64 KiB" "hostile_$kind"
    hostile_row "$kind, 16 KiB" "hostile_16k_$kind"
  done
  echo "| the idle server (before the first plain one) | – | $(mib hostile_hello server_rss_start_kib) | – |"
  hostile_row "plain, then a client Certificate of about 500 chained ones (150 sessions)" hostile_certificate
  exit 0
fi

if [ "$flood" = 1 ]; then
  flood_md5=("${local_server[@]}" "${md5[@]}" --flood-user "$tls_user" --warmup "$flood_warmup" --probe-count 3
    --pauses 0.5,1,1.5,2,4,8,16,32,64,80)
  flood_tls=("${local_server[@]}" --method tls12 --user "$tls_user" --warmup "$flood_warmup" --probe-count 3 --pauses 1)
  genuine_tls=("${local_server[@]}" --method tls12 --user "$tls_user" --warmup 5 --probe-count 20 --pauses 0)
  echo "qelwyr ($qelwyr) under floods, one run each:" >&2
  run_load fragment_md5 start_qelwyr "${flood_md5[@]}" --flood 3000 --flood-depth fragment
  run_load fragment_tls start_qelwyr "${flood_tls[@]}" --flood 3000 --flood-depth fragment
  run_load record_md5 start_qelwyr "${flood_md5[@]}" --flood 3000 --flood-depth record
  for rate in 500 1000 2000 3000; do
    run_load "hello_$rate" start_qelwyr "${genuine_tls[@]}" --flood "$rate" --flood-depth hello
  done
  # "0.5 s: 3/3, 1 s: 2/3 (1 time-out), ..."
  pauses() {
    tr ' ' '\n' <<< "${results[$1]:-}" | awk -F= '
      /^pause_.*_timeouts=/ { n = $1; sub(/^pause_/, "", n); sub(/_timeouts$/, "", n); t[n] = $2; next }
      /^pause_/ { n = $1; sub(/^pause_/, "", n); order[++count] = n; v[n] = $2 }
      END {
        for (i = 1; i <= count; ++i) {
          n = order[i]
          printf "%s%s s: %s", (i > 1 ? ", " : ""), n, v[n]
          if (n in t) printf " (%s timed out)", t[n]
        }
      }'
  }
  echo
  echo "| figure | qelwyr |"
  echo "|---|---|"
  echo "| EAP-MD5 clients, 3 000 forged EAP-TLS fragments/s: longest pause survived (s) | $(field fragment_md5 longest_pause_survived) |"
  echo "| ... clients through, by pause | $(pauses fragment_md5) |"
  echo "| EAP-TLS clients with 1 s pauses, 3 000 forged fragments/s | $(field fragment_tls pause_1) |"
  echo "| EAP-MD5 clients, 3 000 forged one-byte ClientHello records/s: longest pause survived (s) | $(field record_md5 longest_pause_survived) |"
  echo "| ... clients through, by pause | $(pauses record_md5) |"
  for rate in 500 1000 2000 3000; do
    echo "| EAP-TLS clients through, $rate forged ClientHellos/s (server cores busy) | $(field "hello_$rate" pause_0) ($(field "hello_$rate" server_cores)) |"
  done
  echo "| forged sessions a second achieved (fragment, record) | $(field fragment_md5 flood_achieved_rate), $(field record_md5 flood_achieved_rate) |"
  echo "| server memory after the fragment flood (MiB) | $(awk -v k="$(field fragment_md5 server_rss_kib)" 'BEGIN { if (k != "") printf "%.0f", k / 1024 }') |"
  exit 0
fi

# The reference: an RSA-2048 signature on the server's core, as `openssl speed` makes it
# (signatures a second, machine-readable; the median of the runs).
rsa_sign_ms() {
  local rates=()
  for _ in $(seq "$runs"); do
    rates+=("$("${server_cpus[@]}" openssl speed -mr -seconds 3 rsa2048 2>/dev/null | awk -F: '$1 == "+F2" { print $4 }')")
  done
  printf '%s\n' "${rates[@]}" | sort -n | awk -v n="$runs" 'NR == int((n + 1) / 2) { printf "%.4f", 1000 / $1 }'
}

echo "load average before: $(cut -d ' ' -f 1-3 /proc/loadavg)" >&2
echo "qelwyr, $runs run(s) of ${seconds} s per figure${cpu:+, server on core $cpu}:" >&2
sign_ms=$(rsa_sign_ms)
echo "  openssl speed rsa2048: ${sign_ms} ms per signature" >&2
[ "$tls_only" = 1 ] || run_load md5 start_qelwyr "${local_server[@]}" "${md5[@]}" --processes 4 --concurrency 64 "${timing[@]}"
run_load tls12 start_qelwyr "${local_server[@]}" --method tls12 --user "$tls_user" --processes 4 --concurrency 32 "${timing[@]}"
run_load tls10 start_qelwyr "${local_server[@]}" --method tls10 --user "$tls_user" --processes 4 --concurrency 32 "${timing[@]}"
# Clients that bring a certificate, as FreeRADIUS's must, are served as those without.
run_load tls12_cert start_qelwyr "${local_server[@]}" --method tls12 --user "$tls_user" "${client_certificate[@]}" \
  --processes 4 --concurrency 32 "${timing[@]}"
if [ "$tls_only" = 0 ]; then
  run_load md5_idle start_qelwyr "${local_server[@]}" "${md5[@]}" --processes 4 --concurrency 64 --live 20000 --seconds 0
  run_load tls_idle start_qelwyr "${local_server[@]}" --method tls12 --user "$tls_user" --processes 4 --concurrency 32 \
    --live 1000 --live-depth flight --seconds 0
  run_load md5_10k start_qelwyr "${local_server[@]}" "${md5[@]}" --processes 4 --concurrency 64 --live 10000 "${timing[@]}"
  run_load md5_100k start_qelwyr "${local_server[@]}" "${md5[@]}" --processes 4 --concurrency 64 --live 100000 \
    "${timing[@]}"
fi

have_freeradius=0
if [ "$with_freeradius" = 1 ]; then
  if command -v freeradius >/dev/null; then
    have_freeradius=1
    prepare_freeradius
    echo "FreeRADIUS:" >&2
    [ "$tls_only" = 1 ] || run_load r_md5 start_freeradius "${radius[@]}" "${md5[@]}" --processes 4 --concurrency 64 \
      "${timing[@]}"
    run_load r_tls12 start_freeradius "${radius[@]}" --method tls12 --user "$tls_user" "${client_certificate[@]}" \
      --processes 4 --concurrency 32 "${timing[@]}"
    run_load r_tls10 start_freeradius "${radius[@]}" --method tls10 --user "$tls_user" "${client_certificate[@]}" \
      --processes 4 --concurrency 32 "${timing[@]}"
  else
    echo "freeradius is not installed: qelwyr alone" >&2
  fi
fi

echo "load average after: $(cut -d ' ' -f 1-3 /proc/loadavg)" >&2

# The table (Markdown). A figure whose run had failures says so.
cell() {
  local key=$1 name=$2 value failures
  if [[ $name == */* ]]; then
    local first second
    first=$(field "$key" "${name%%/*}")
    second=$(field "$key" "${name#*/}")
    if [ -n "$first" ]; then value="$first / $second"; else value=; fi
  else
    value=$(field "$key" "$name")
  fi
  failures=$(field "$key" failures)
  if [ -z "$value" ]; then echo "–"; return; fi
  if [ -n "$failures" ] && [ "$failures" != 0 ]; then value="$value ($failures failed)"; fi
  echo "$value"
}
ratio() {
  local a b
  if [[ $3 == */* ]]; then echo "–"; return; fi
  a=$(field "$1" "$3")
  b=$(field "$2" "$3")
  if [ -z "$a" ] || [ -z "$b" ]; then echo "–"; return; fi
  awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "–" }'
}
row() {
  local label=$1 key=$2 name=$3 rkey=${4:-}
  if [ "$have_freeradius" = 1 ]; then
    local r="–" q="–"
    if [ -n "$rkey" ]; then r=$(cell "$rkey" "$name"); q=$(ratio "$key" "$rkey" "$name"); fi
    printf '| %s | %s | %s | %s |\n' "$label" "$(cell "$key" "$name")" "$r" "$q"
  else
    printf '| %s | %s |\n' "$label" "$(cell "$key" "$name")"
  fi
}

echo
if [ "$have_freeradius" = 1 ]; then
  echo "| figure | qelwyr | FreeRADIUS | qelwyr / FreeRADIUS |"
  echo "|---|---|---|---|"
else
  echo "| figure | qelwyr |"
  echo "|---|---|"
fi
if [ "$tls_only" = 0 ]; then
  row "EAP-MD5 conversations/s" md5 rate r_md5
  row "server CPU per EAP-MD5 conversation (ms)" md5 server_cpu_ms r_md5
  row "server cores busy, EAP-MD5" md5 server_cores r_md5
  row "EAP-MD5 time p50 / p99 (ms)" md5 p50_ms/p99_ms r_md5
fi
row "EAP-TLS 1.2 handshakes/s" tls12 rate r_tls12
row "server CPU per EAP-TLS 1.2 handshake (ms)" tls12 server_cpu_ms r_tls12
row "server cores busy, EAP-TLS 1.2" tls12 server_cores r_tls12
row "EAP-TLS 1.2 time p50 / p99 (ms)" tls12 p50_ms/p99_ms r_tls12
row "EAP-TLS 1.0 handshakes/s" tls10 rate r_tls10
row "server CPU per EAP-TLS 1.0 handshake (ms)" tls10 server_cpu_ms r_tls10
row "server cores busy, EAP-TLS 1.0" tls10 server_cores r_tls10
row "EAP-TLS 1.0 time p50 / p99 (ms)" tls10 p50_ms/p99_ms r_tls10
row "EAP-TLS 1.2 handshakes/s, client with a certificate" tls12_cert rate r_tls12
row "server CPU per EAP-TLS 1.2 handshake, client with a certificate (ms)" tls12_cert server_cpu_ms r_tls12
# The handshake's CPU in RSA-2048 signatures of `openssl speed` on the same core.
signatures() {
  local ms
  ms=$(field "$1" server_cpu_ms)
  if [ -z "$ms" ] || [ -z "$sign_ms" ]; then echo "–"; return; fi
  awk -v a="$ms" -v b="$sign_ms" 'BEGIN { printf "%.2f", a / b }'
}
if [ "$have_freeradius" = 1 ]; then
  printf '| %s | %s | %s | – |\n' "RSA-2048 signature, openssl speed (ms)" "${sign_ms:-–}" "${sign_ms:-–}"
  printf '| %s | %s | %s | – |\n' "EAP-TLS 1.2 handshake CPU / signature" "$(signatures tls12)" "$(signatures r_tls12)"
  printf '| %s | %s | %s | – |\n' "EAP-TLS 1.0 handshake CPU / signature" "$(signatures tls10)" "$(signatures r_tls10)"
else
  printf '| %s | %s |\n' "RSA-2048 signature, openssl speed (ms)" "${sign_ms:-–}"
  printf '| %s | %s |\n' "EAP-TLS 1.2 handshake CPU / signature" "$(signatures tls12)"
  printf '| %s | %s |\n' "EAP-TLS 1.0 handshake CPU / signature" "$(signatures tls10)"
fi
if [ "$tls_only" = 1 ]; then exit 0; fi
row "memory per idle EAP-MD5 session (KiB)" md5_idle kib_per_live
row "memory per idle EAP-TLS session, after the first server flight (KiB)" tls_idle kib_per_live
row "EAP-MD5 conversations/s, 10 000 idle sessions held" md5_10k rate
row "EAP-MD5 time p50 / p99 (ms), 10 000 idle sessions" md5_10k p50_ms/p99_ms
row "EAP-MD5 conversations/s, 100 000 idle sessions held" md5_100k rate
row "EAP-MD5 time p50 / p99 (ms), 100 000 idle sessions" md5_100k p50_ms/p99_ms
