#!/usr/bin/env bash
# Runs one Windows test program under Wine on the X display of the caller
# (scripts/with-xvfb), in the prefix that prefix.sh made. The program learns
# the X screen's size from FARLOOK_X_SCREEN. Exit codes come back cut to 8 bits.
set -uo pipefail
pathfile=$1
exe=$2
prefix=$(cat "$pathfile") || { echo "wine run: no prefix (prefix.sh did not run)" >&2; exit 1; }
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
FARLOOK_X_SCREEN=$(xdpyinfo | awk '/dimensions:/ {print $2; exit}')
export FARLOOK_X_SCREEN
timeout 90 wine "$exe"
rc=$?
# Stop the prefix's server before the caller stops Xvfb.
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null
exit $rc
