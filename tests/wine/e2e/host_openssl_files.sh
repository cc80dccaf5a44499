#!/usr/bin/env bash
# The OpenSSL inside farlook-host.exe reads nothing from the folder it was
# built to use (OPENSSLDIR): neither a certificate there nor a configuration
# file there that names a module. The folder is the one compiled into the
# program, moved into this test's own folder: a copy of the program has that
# path replaced, byte for byte, by one of the same length on a drive T: that
# maps to the test's folder. There the test plants
#   cert.pem        and certs/HASH.0, the certificate of a wss test server,
#   openssl.cnf     loading planted.dll as a provider (the DLL marks every
#                   process that loads it: shown with rundll32 first).
# The host runs against that server: the certificate must be refused, and no
# process but rundll32 may have loaded the DLL.
#   host_openssl_files.sh PREFIX_FILE SIGNAL HOST_EXE MODULE_DLL   (DISPLAY set)
set -uo pipefail
prefix=$(cat "$1") || { echo "no Wine prefix" >&2; exit 1; }
signal=$2 host=$3 module=$4
root=$(cd "$(dirname "$0")/../../.." && pwd)
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine hands the environment on: without these OpenSSL's compiled-in
# locations are what it would use.
unset SSL_CERT_FILE SSL_CERT_DIR OPENSSL_CONF OPENSSL_MODULES OPENSSL_ENGINES
work=$(mktemp -d)
drive=$WINEPREFIX/dosdevices/t:
pids=()
cleanup() {
  for p in "${pids[@]}"; do { kill -KILL "$p" && wait "$p"; } 2>/dev/null; done
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  rm -f "$drive"
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {  # check WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok - $what"; else echo "not ok - $what"; failures=$((failures + 1)); fi
}
wait_line() {  # wait_line REGEX SECONDS FILE
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    grep -qE "$1" "$3" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The folder compiled into the program's OpenSSL, as its libcrypto names it.
deps=$("$root/scripts/windows-deps") || { echo "no Windows libraries" >&2; exit 1; }
dir=$(grep -aoE 'OPENSSLDIR: "[^"]*"' "$deps/lib/libcrypto.a" | head -1 | sed -E 's/^OPENSSLDIR: "(.*)"$/\1/')
[ ${#dir} -ge 4 ] || { echo "cannot read OPENSSLDIR from $deps/lib/libcrypto.a" >&2; exit 1; }
echo "# OpenSSL's folder: $dir"
[ -e "$drive" ] && { echo "drive T: is taken in the prefix" >&2; exit 1; }
mkdir -p "$work/t"
ln -s "$work/t" "$drive"
# T:/ooo... of the same length as the folder's path.
name=$(printf 'o%.0s' $(seq 1 $((${#dir} - 3))))
planted=$work/t/$name
export FROM=$dir TO=T:/$name
perl -0777 -pe '$n += s/\Q$ENV{FROM}\E/$ENV{TO}/g; END { print STDERR ($n || 0), "\n" }' "$host" \
  >"$work/t/farlook-host.exe" 2>"$work/count" || { echo "cannot copy the program" >&2; exit 1; }
# None when nothing in the program could read there.
echo "# the program names that folder in $(cat "$work/count") place(s)"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null ||
  { echo "openssl failed" >&2; exit 1; }
mkdir -p "$planted/certs"
cp "$work/cert.pem" "$planted/cert.pem"
cp "$work/cert.pem" "$planted/certs/$(openssl x509 -in "$work/cert.pem" -noout -hash).0"
cp "$module" "$work/t/planted.dll"
cp "$module" "$work/t/probe.dll"
timeout 60 wine rundll32 'T:\probe.dll',Probe
check "the planted DLL marks a process that loads it (rundll32)" grep -qi 'rundll32' "$work/t/probe.dll.loaded"

"$signal" --listen 127.0.0.1:0 --cert "$work/cert.pem" --key "$work/key.pem" >"$work/signal.log" 2>&1 &
pids+=($!)
wait_line 'wss://[^ )]*' 10 "$work/signal.log" || { echo "farlook-signal did not start" >&2; cat "$work/signal.log" >&2; exit 1; }
url=$(grep -oE 'wss://[^ )]*' "$work/signal.log" | head -1)

# Runs the moved copy until it has dialled (or 60 s pass), then Ctrl+C; its
# output goes to $work/$1.log.
host_run() {
  wine 'T:\farlook-host.exe' -server "$url" -id 171717171 -pin 434343 >"$work/$1.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  wait_line 'connect error|Online as' 60 "$work/$1.log"
  kill -INT "$pid" 2>/dev/null
  wait "$pid"
}

# The certificate first, alone: a configuration whose module fails to load
# leaves OpenSSL without ciphers, which would hide what the roots are.
host_run trust
check "the certificate planted in OpenSSL's folder is not trusted" \
  grep -q 'connect error: tls: certificate verify failed' "$work/trust.log"
check "and the host never goes online" bash -c "! grep -q 'Online as' '$work/trust.log'"

cat >"$planted/openssl.cnf" <<'CNF'
openssl_conf = init
[init]
providers = providers
[providers]
planted = planted
default = default
[planted]
module = T:/planted.dll
activate = 1
[default]
activate = 1
CNF
host_run config
check "with openssl.cnf planted there too the host dials as before" \
  grep -q 'connect error: tls: certificate verify failed' "$work/config.log"
check "the module that openssl.cnf names was never loaded" test ! -e "$work/t/planted.dll.loaded"
if [ "$failures" -ne 0 ]; then
  for log in trust config; do echo "--- host log ($log)"; cat "$work/$log.log"; done
  [ -e "$work/t/planted.dll.loaded" ] && { echo "--- planted.dll loaded by"; cat "$work/t/planted.dll.loaded"; }
fi
exit $((failures > 0))
