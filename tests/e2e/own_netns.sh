#!/bin/sh
# own_netns.sh COMMAND...: runs COMMAND in a network namespace of its own with
# loopback up. Needs root (namespaces it makes inside, tc): exits 77, which
# CTest counts as skipped, otherwise.
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
