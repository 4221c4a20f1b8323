#!/bin/sh
# What a Windows host sees of a plug-in DLL: the entry points of its format and nothing
# else of ours (not the model's two functions, which would make it look like a module
# file), and imports from system DLLs only (the GCC runtime is linked in, or the plug-in
# fails to load on a clean system with error 126).
# Usage: check_plugin_dll.sh OBJDUMP DLL EXPORT...   (the names it must export, sorted)
set -eu
objdump=$1
dll=$2
shift 2
status=0
dump=$("$objdump" -p "$dll")

# The framework's DllMain is exported too (it keeps the DLL's handle); Windows calls it
# through the entry point, not by name.
names=$(printf '%s\n' "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' |
        grep -vx DllMain | sort | tr '\n' ' ')
if [ "$names" != "$* " ]; then
  echo "$dll exports $names; its format's entry points are $*" >&2
  status=1
fi

for imported in $(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u); do
  case $imported in
    kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll | ntdll.dll | gdi32.dll | comdlg32.dll | shell32.dll | ole32.dll) ;;
    *) echo "$dll imports $imported, which is not a system DLL" >&2; status=1 ;;
  esac
done

[ "$status" = 0 ] && echo "$dll exports exactly $* and imports system DLLs only"
exit "$status"
