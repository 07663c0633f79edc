#!/bin/sh
# The shared library exports the lum_http_ functions and nothing else.
set -eu
lib="$1"
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[ "$soname" = "liblumhttp.so.1" ] || { echo "soname is '$soname'"; exit 1; }
others=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtDdBbRrVvWwi]$/ {print $3}' | sed 's/@.*//' | grep -v '^lum_http_' | grep -v '^LUMHTTP_' || true)
if [ -n "$others" ]; then
    echo "unexpected exports:"; echo "$others"; exit 1
fi
count=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -c '^lum_http_')
[ "$count" -eq 10 ] || { echo "expected 10 lum_http_ exports, found $count"; exit 1; }
echo "ok: $count exports"
