#!/usr/bin/env bash
# Removes the Wine prefix of the run (see prefix.sh).
set -uo pipefail
pathfile=$1
[ -f "$pathfile" ] || exit 0
prefix=$(cat "$pathfile")
WINEPREFIX=$prefix wineserver -k 2>/dev/null
case "$prefix" in
  */farlook-wine.*) rm -rf "$prefix" ;;
esac
rm -f "$pathfile"
