#!/usr/bin/env bash
# A WebAssembly digest program (under Node's WASI) prints what the x64 build's prints, to the bit.
#   compare_wasm_digest.sh X64_PROGRAM NODE RUN_WASI WASM_PROGRAM
set -uo pipefail
x64_program=$1 node=$2 runner=$3 wasm_program=$4
if [ ! -f "$wasm_program" ]; then
  echo "skipped: no $wasm_program (cmake --preset wasm && cmake --build build/wasm)"
  exit 77
fi
x64=$("$x64_program") || { echo "the x64 digest program failed"; exit 1; }
wasm=$("$node" --no-warnings "$runner" "$wasm_program") || { echo "the WebAssembly digest program failed"; exit 1; }
echo "-- x64:"
echo "$x64"
if [ "$wasm" = "$x64" ]; then
  echo "-- wasm: the same"
  exit 0
fi
echo "-- wasm: DIFFERENT"
echo "$wasm"
exit 1
