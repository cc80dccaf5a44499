#!/usr/bin/env bash
# Checks that a Windows program imports no DLL but the system's own, so that it
# runs from a bare copy on any Windows machine: prints its imports and fails
# on any other (a MinGW runtime, OpenSSL, libdatachannel, ...).
set -euo pipefail
exe=$1
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
mapfile -t dlls < <("$objdump" -p "$exe" | awk '/DLL Name:/ {print $3}')
[ ${#dlls[@]} -gt 0 ] || { echo "imports: $exe lists no DLL at all" >&2; exit 1; }
status=0
for dll in "${dlls[@]}"; do
  case "${dll,,}" in
    kernel32.dll | advapi32.dll | msvcrt.dll | user32.dll | gdi32.dll | shell32.dll | ws2_32.dll | \
    mswsock.dll | crypt32.dll | bcrypt.dll | iphlpapi.dll | secur32.dll | ole32.dll | ntdll.dll)
      echo "system DLL: $dll" ;;
    *)
      echo "not a Windows system DLL: $dll" >&2
      status=1 ;;
  esac
done
exit $status
