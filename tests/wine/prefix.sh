#!/usr/bin/env bash
# Makes the Wine prefix that the Wine tests of one run share (wineboot takes
# 15-20 s, so it is made once) and writes its path into the file named by $1.
set -euo pipefail
pathfile=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/farlook-wine.XXXXXX")
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if ! timeout 240 wineboot -i >"$prefix.log" 2>&1; then
  cat "$prefix.log" >&2
  echo "wine prefix: wineboot failed" >&2
  exit 1
fi
# Without this a crashing program waits on a dialog and hangs the run.
timeout 60 wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >>"$prefix.log" 2>&1
wineserver -k || true
wineserver -w || true
rm -f "$prefix.log"
printf '%s\n' "$prefix" >"$pathfile"
