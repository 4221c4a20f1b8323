#!/usr/bin/env bash
# Renders every patch with this build's renderer and with another build's (each loading
# its own module) and compares the files byte for byte. The other build is the 32-bit
# one beside a 64-bit tree, or the x86-64 one beside a cross build; exit 77 (skipped)
# when it has not been built.
# Usage: compare_builds.sh OTHER_RENDERER PATCHES STRESS_PATCH [EMULATOR...] RENDERER
set -euo pipefail
other=$1 patches=$2 stress=$3
shift 3
this=("$@") # the emulator's words, if any, then the renderer
if [ ! -x "$other" ]; then echo "no renderer at $other: skipped"; exit 77; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for patch in "$patches"/*.patch "$stress"; do
  name=$(basename "$patch" .patch)
  "${this[@]}" "$patch" -o "$work/$name.this.wav"
  "$other" "$patch" -o "$work/$name.other.wav"
  if cmp -s "$work/$name.this.wav" "$work/$name.other.wav"; then
    echo "same bytes: $name"
  else
    echo "DIFFERENT: $name ($(cmp "$work/$name.this.wav" "$work/$name.other.wav" | head -1))"
    status=1
  fi
done
exit $status
