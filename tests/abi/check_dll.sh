#!/bin/sh
# What a Windows host sees of the module DLL: exactly two exports, by their plain C
# names (no underscore, no @n), imports from system DLLs only (the GCC runtime is linked
# in), and no load-time code of ours: none of our objects has a constructor or a
# DllMain, so loading and unloading run only the C runtime's start-up.
# Usage: check_dll.sh OBJDUMP DLL [OUR_OBJECTS_OR_ARCHIVES...]
set -eu
objdump=$1
dll=$2
shift 2
status=0
dump=$("$objdump" -p "$dll")

names=$(printf '%s\n' "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' |
        sort | tr '\n' ' ')
entries=$(printf '%s\n' "$dump" | sed -n '/^Export Address Table -- Ordinal Base/,/^$/p' | grep -c 'Export RVA' || true)
if [ "$names" != "getModuleProperties makeModule " ] || [ "$entries" != 2 ]; then
  echo "$dll exports $entries entries, by name: $names" >&2
  status=1
fi

for imported in $(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u); do
  case $imported in
    kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll | ntdll.dll) ;;
    *) echo "$dll imports $imported, which is not a system DLL" >&2; status=1 ;;
  esac
done

for object in "$@"; do
  if "$objdump" -h "$object" | grep -Eq '[[:space:]]\.(ctors|dtors|init_array|fini_array)|\.CRT\$X'; then
    echo "$object has load-time code (a constructor or destructor section)" >&2
    status=1
  fi
  if "$objdump" -t "$object" | grep -Eq '[[:space:]]_?DllMain(@12)?$'; then
    echo "$object defines a DllMain" >&2
    status=1
  fi
done

[ "$status" = 0 ] && echo "$dll exports exactly getModuleProperties and makeModule and imports system DLLs only"
exit "$status"
