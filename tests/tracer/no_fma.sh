#!/bin/sh
# The tracing core must round every multiplication and addition on its own.
# Fails when the disassembly of the library given holds a fused
# multiply-add, or a reciprocal estimate standing in for a division: on
# x86-64 (v)fmadd..., (v)fnmsub..., (v)rcp..., (v)rsqrt...; on arm64 the
# scalar fmadd, fmsub, fnmadd, fnmsub, the vector fmla, fmls and the
# estimates frecpe, frsqrte (with their step instructions).
# Usage: no_fma.sh OBJDUMP LIBRARY
set -eu
objdump=$1 library=$2
listing=$("$objdump" -d --no-show-raw-insn "$library")
# A disassembler that does not know the target prints no instructions.
echo "$listing" | grep -Eq '^\s+[0-9a-f]+:\s+[a-z]' || {
    echo "$objdump disassembled no instruction of $library"
    exit 1
}
found=$(echo "$listing" |
    grep -Ei '\s(v?fn?m(add|sub)[0-9a-z]*|v?rcp[0-9a-z]*|v?rsqrt[0-9a-z]*|fml[as]|frecp[esx]|frsqrt[es])\s' ||
    true)
if [ -n "$found" ]; then
    echo "$found" | head -20
    exit 1
fi
