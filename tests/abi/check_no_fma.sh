#!/bin/sh
# No fused multiply-add in a built file: every product is rounded before it is added.
# The compiler contracts a * b + c on AArch64 (and on x86-64 where FMA is enabled, as a
# target attribute can do for one function) unless told not to; a fused instruction
# anywhere in the module means other bits than the other builds give.
# Usage: check_no_fma.sh OBJDUMP FILE
set -eu
objdump=$1 file=$2
# The instruction column of the disassembly, one mnemonic a line.
mnemonics=$("$objdump" -d --no-show-raw-insn "$file" | awk -F'\t' 'NF >= 2 && $1 ~ /^ *[0-9a-f]+:$/ { split($2, w, " "); print w[1] }')
# AArch64: scalar fmadd/fmsub/fnmadd/fnmsub, vector fmla/fmls (and the widening forms),
# frecps/frsqrts (fused steps), SVE's fmad/fmsb/fnm*; x86: vfmadd/vfmsub/vfnmadd/vfnmsub
# in every operand order, and FMA4's forms.
fused=$(printf '%s\n' "$mnemonics" |
        grep -Ex 'f(n?madd|n?msub|mla|mls|mlal2?|mlsl2?|recps|rsqrts|mad|msb|nmad|nmsb|nmla|nmls)|vfn?m(add|sub|addsub|subadd)(132|213|231)?[ps][sd]' |
        sort | uniq -c || true)
if [ -n "$fused" ]; then
  echo "$file has fused multiply-add instructions:" >&2
  printf '%s\n' "$fused" >&2
  exit 1
fi
# A disassembly that shows no floating-point arithmetic at all has checked nothing.
if ! printf '%s\n' "$mnemonics" | grep -Eqx 'fmul|v?mul[sp][sd]'; then
  echo "$file: no floating-point multiply in the disassembly; wrong objdump for this file?" >&2
  exit 2
fi
echo "$file: no fused multiply-add among $(printf '%s\n' "$mnemonics" | wc -l) instructions"
