#!/usr/bin/env bash
# Renders every patch with the 64-bit and the 32-bit renderer, each loading its own
# module, and compares the files byte for byte. Exit 77 (skipped) without a 32-bit build.
set -euo pipefail
x64=$1 x86=$2 patches=$3 stress=$4
if [ ! -x "$x86" ]; then echo "no 32-bit renderer at $x86: skipped"; exit 77; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for patch in "$patches"/*.patch "$stress"; do
  name=$(basename "$patch" .patch)
  "$x64" "$patch" -o "$work/$name.x64.wav"
  "$x86" "$patch" -o "$work/$name.x86.wav"
  if cmp -s "$work/$name.x64.wav" "$work/$name.x86.wav"; then
    echo "same bytes: $name"
  else
    echo "DIFFERENT: $name ($(cmp "$work/$name.x64.wav" "$work/$name.x86.wav" | head -1))"
    status=1
  fi
done
exit $status
