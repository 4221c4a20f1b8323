#!/usr/bin/env bash
# A plug-in built for another platform gives the samples of the Linux x64 one, to the bit:
# the digests its test host prints (--digest) under its emulator against those of the
# x64 tree's host. Exit 77 (skipped) when the x64 tree's host is not built.
#   compare_plugin_digests.sh LINUX_HOST OTHER_HOST EMULATOR...
set -uo pipefail
linux_host=$1 other_host=$2
shift 2

if [ ! -x "$linux_host" ]; then
  echo "skipped: no $linux_host to compare with (cmake --preset x64 && cmake --build build/x64)"
  exit 77
fi
linux=$("$linux_host" --digest) || { echo "the Linux host's digest failed"; exit 1; }
other=$("$@" "$other_host" --digest </dev/null | tr -d '\r') || { echo "the digest failed under $1"; exit 1; }
echo "-- Linux x64:"
echo "$linux"
if [ "$other" = "$linux" ]; then
  echo "-- $(basename "$other_host"): the same"
  exit 0
fi
echo "-- $(basename "$other_host"): DIFFERENT"
echo "$other"
exit 1
