#!/bin/sh
# Usage: check_quad_unit.sh NM OBJECT...
# Fails where an object of the four-sample unit (built for AVX2) defines a global or weak
# symbol other than its four entry points: the linker keeps one copy of a weak symbol for
# the whole module, and a copy in AVX encoding would run on the two-sample path of a CPU
# without AVX. Also fails where an entry point is missing (nm would then see nothing).
nm=$1
shift
entry=' string_model_loop::(runQuads|heldQuads|stringCandidatesQuads|spaceCandidatesQuads)\('
status=0
for object in "$@"; do
  shared=$("$nm" -C --defined-only "$object" | awk '$2 ~ /^[A-Zuvw]$/') || { echo "$object: nm failed"; exit 1; }
  others=$(printf '%s\n' "$shared" | grep -v -E "$entry" | grep -v '^$')
  if [ -n "$others" ]; then
    echo "$object defines symbols other than its entry points:"
    printf '%s\n' "$others"
    status=1
  fi
  found=$(printf '%s\n' "$shared" | grep -c -E "$entry")
  if [ "$found" != 4 ]; then
    echo "$object: $found of the four entry points"
    status=1
  fi
done
exit $status
