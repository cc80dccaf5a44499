#!/bin/sh
# throttled.sh RATE COMMAND...: runs COMMAND in a network namespace of its
# own with only loopback up, and loopback throttled to RATE (tc's units,
# "6mbit") with a 16 KB burst and 50 ms of queue. COMMAND sees the rate in
# FARLOOK_THROTTLE.
rate=$1
shift
ns="unshare -n"
[ "$(id -u)" -eq 0 ] || ns="unshare -rn"
exec $ns -- sh -c '
  ip link set lo up &&
  tc qdisc add dev lo root tbf rate "$0" burst 16kb latency 50ms &&
  FARLOOK_THROTTLE="$0" exec "$@"' "$rate" "$@"
