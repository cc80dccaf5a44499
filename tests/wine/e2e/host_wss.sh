#!/usr/bin/env bash
# farlook-host.exe under Wine dials farlook-signal over wss with a certificate
# made for the test: refused while the certificate is not among the Windows
# store's trusted roots, online once trust_root.exe has added it there.
#   host_wss.sh PREFIX_FILE SIGNAL HOST_EXE TRUST_ROOT_EXE   (DISPLAY set)
set -uo pipefail
prefix=$(cat "$1") || { echo "no Wine prefix" >&2; exit 1; }
signal=$2 host=$3 trust=$4
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do { kill -KILL "$p" && wait "$p"; } 2>/dev/null; done
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {  # check WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok - $what"; else echo "not ok - $what"; failures=$((failures + 1)); fi
}
# Waits up to $2 seconds for a line matching $1 in file $3.
wait_line() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    grep -qE "$1" "$3" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null &&
  openssl x509 -in "$work/cert.pem" -outform DER -out "$work/cert.der" || { echo "openssl failed" >&2; exit 1; }

"$signal" --listen 127.0.0.1:0 --cert "$work/cert.pem" --key "$work/key.pem" >"$work/signal.log" 2>&1 &
pids+=($!)
wait_line 'wss://[^ )]*' 10 "$work/signal.log" || { echo "farlook-signal did not start" >&2; cat "$work/signal.log" >&2; exit 1; }
url=$(grep -oE 'wss://[^ )]*' "$work/signal.log" | head -1)

# Runs the host until $1 shows in its log (or 60 s pass), then Ctrl+C.
# Leaves the log in $work/host.log and returns the host's exit status.
host_until() {
  : >"$work/host.log"
  wine "$host" -server "$url" -id 161616161 -pin 424242 >"$work/host.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  wait_line "$1" 60 "$work/host.log"
  kill -INT "$pid" 2>/dev/null
  wait "$pid"
}

host_until 'connect error|Online as'
check "an untrusted certificate is refused" grep -q 'connect error: tls: certificate verify failed' "$work/host.log"
check "and the host never goes online" bash -c "! grep -q 'Online as' '$work/host.log'"

check "trust_root.exe adds the certificate to the Windows store" wine "$trust" "$work/cert.der"
host_until 'Online as|connect error'
status=$?
check "with it among the store's roots the host goes online over wss" grep -q 'Online as 161-616-161' "$work/host.log"
check "Ctrl+C still ends it with status 0" test "$status" -eq 0
# The banner, the log lines and the shutdown line, all written through the C
# runtime, whose text mode would add a CR before each LF.
has_all() {  # has_all FILE REGEX...
  local file=$1 re
  shift
  for re; do grep -qE "$re" "$file" || return 1; done
}
check "its banner, log and shutdown lines are there" \
  has_all "$work/host.log" '^=+' '^  PIN:  ' ' Online as 161-616-161' '^Stopping Farlook Host\.\.\.'
check "and every line ends in LF alone, without CR" bash -c "! grep -q $'\r' '$work/host.log'"
[ "$failures" -eq 0 ] || { echo "--- host log"; cat "$work/host.log"; }
exit $((failures > 0))
