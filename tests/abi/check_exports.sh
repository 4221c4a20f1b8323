#!/bin/sh
# A module file shows a host exactly two names: getModuleProperties and makeModule.
set -eu
names=$(nm -D --defined-only "$1" | awk '{print $3}' | sort | tr '\n' ' ')
if [ "$names" != "getModuleProperties makeModule " ]; then
  echo "$1 exports: $names" >&2
  exit 1
fi
echo "$1 exports exactly getModuleProperties and makeModule"
