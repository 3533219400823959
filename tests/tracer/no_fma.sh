#!/bin/sh
# The tracing core must round every multiplication and addition on its own.
# Fails when the disassembly of the library given holds a fused
# multiply-add, or a reciprocal estimate standing in for a division.
set -eu
found=$(objdump -d --no-show-raw-insn "$1" | grep -Ei '\s(v?fn?m(add|sub)[0-9a-z]*|v?rcp[0-9a-z]*|v?rsqrt[0-9a-z]*)\s' || true)
if [ -n "$found" ]; then
    echo "$found" | head -20
    exit 1
fi
