#!/usr/bin/env bash
# The builds agree to the bit: the digest of fixed streams through the 64-bit module
# against the 32-bit Linux module's, the 32-bit and 64-bit Windows DLLs' under Wine and
# the arm64 module's under its emulator, whichever of those builds is there. Fails loudly
# when any two differ; exit 77 (skipped) when none of the other builds is there to compare with.
#   compare_digests.sh X64_PROGRAM X86_PROGRAM WIN32_PROGRAM WINE_PREFIX WIN64_PROGRAM WIN64_PREFIX
#                      WINE64_LOADER ARM64_PROGRAM EMULATOR...
set -uo pipefail
x64_program=$1 x86_program=$2 win32_program=$3 prefix=$(realpath -m "$4")
win64_program=$5 prefix64=$(realpath -m "$6") wine64=$7 arm64_program=$8
shift 8
emulator=("$@")

x64=$("$x64_program") || { echo "the x64 digest program failed"; exit 1; }
names=() digests=() missing=()
if [ -x "$x86_program" ]; then
  names+=(x86)
  digests+=("$("$x86_program")") || { echo "the x86 digest program failed"; exit 1; }
else
  missing+=("x86: no $x86_program (cmake --preset x86 && cmake --build build/x86)")
fi
if [ ! -f "$win32_program" ]; then
  missing+=("win32: no $win32_program (cmake --preset win32 && cmake --build build/win32)")
elif ! command -v wine >/dev/null; then
  missing+=("win32: wine is not installed")
else
  names+=(win32)
  digests+=("$(WINEPREFIX=$prefix WINEDEBUG=-all wine "$win32_program" </dev/null | tr -d '\r')") ||
    { echo "the win32 digest program failed under Wine"; exit 1; }
fi
if [ ! -f "$win64_program" ]; then
  missing+=("win64: no $win64_program (cmake --preset win64 && cmake --build build/win64)")
elif [ ! -x "$wine64" ]; then
  missing+=("win64: no 64-bit Wine loader $wine64 (wine64)")
else
  names+=(win64)
  digests+=("$(WINEPREFIX=$prefix64 WINEDEBUG=-all "$wine64" "$win64_program" </dev/null | tr -d '\r')") ||
    { echo "the win64 digest program failed under Wine"; exit 1; }
fi
if [ ! -f "$arm64_program" ]; then
  missing+=("arm64: no $arm64_program (cmake --preset arm64 && cmake --build build/arm64)")
elif ! command -v "${emulator[0]}" >/dev/null; then
  missing+=("arm64: ${emulator[0]} is not installed")
else
  names+=(arm64)
  digests+=("$("${emulator[@]}" "$arm64_program")") || { echo "the arm64 digest program failed under ${emulator[0]}"; exit 1; }
fi
for m in "${missing[@]}"; do echo "not compared: $m"; done
if [ ${#names[@]} -eq 0 ]; then
  echo "skipped: no other build to compare the x64 digests with"
  exit 77
fi

echo "-- x64:"
echo "$x64"
status=0
for i in "${!names[@]}"; do
  if [ "${digests[$i]}" = "$x64" ]; then
    echo "-- ${names[$i]}: the same"
  else
    echo "-- ${names[$i]}: DIFFERENT"
    echo "${digests[$i]}"
    status=1
  fi
done
[ $status = 0 ] || echo "THE BUILDS DISAGREE: the model's output bits differ between platforms"
exit $status
