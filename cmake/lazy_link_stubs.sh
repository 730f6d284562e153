#!/usr/bin/env bash
# lazy_link_stubs.sh OUTPUT ID LIBRARY NM OBJDUMP ARCHIVE...
#
# Writes x86-64 stubs for the functions LIBRARY exports that the ARCHIVEs
# call. Each stub jumps through its own slot of a table that starts out
# empty; the first call of any of them loads the library
# (base/lazy_link.cpp), fills the whole table, and continues into the real
# function with the caller's registers untouched. The table needs no
# relocations, so the stubs cost nothing at start-up. The stubs are hidden:
# they serve this program's own code, never the libraries or modules it
# loads. The output is a C++ file holding one top-level asm block, so no
# assembler language has to be enabled.
set -euo pipefail
output=$1 id=$2 library=$3 nm=$4 objdump=$5
shift 5

soname=$("$objdump" -p "$library" | awk '$1 == "SONAME" { print $2 }')
[ -n "$soname" ] || { echo "lazy_link_stubs: $library names no SONAME" >&2; exit 1; }

# Functions are T, W (weak) and i (resolved at load time); versions dropped.
"$nm" -D --defined-only "$library" | awk 'NF == 3 && $2 ~ /^[TWi]$/ { sub(/@.*/, "", $3); print $3 }' |
  sort -u > "$output.exports"
"$nm" -u --format=just-symbols "$@" | awk 'NF == 1 && $1 !~ /:$/' | sort -u > "$output.wanted"

awk -v id="$id" -v soname="$soname" -v library="$library" '
  NR == FNR { wanted[$1] = 1; next }
  ($1 in wanted) && $1 != "_init" && $1 != "_fini" { names[n++] = $1 }
  END {
    table = "quellon_lazy_" id "_table"
    resolve = "quellon_lazy_" id "_resolve"
    print "// Generated from " library "; do not edit."
    if (n == 0) { print "// The program calls none of its functions."; exit }
    print "asm(R\"QLAZY("
    print "  .section .note.GNU-stack,\"\",@progbits"
    print "  .bss\n  .balign 8\n" table ":\n  .zero " n "*8"
    print "  .section .rodata\nquellon_lazy_" id "_soname:\n  .asciz \"" soname "\""
    print "quellon_lazy_" id "_names:"
    for (i = 0; i < n; i++) print "  .asciz \"" names[i] "\""
    print "  .text"
    for (i = 0; i < n; i++) {
      s = names[i]
      print "  .globl " s "\n  .hidden " s "\n  .type " s ", @function\n  .balign 16\n" s ":"
      print "  movq " table "+" (i * 8) "(%rip), %r11\n  testq %r11, %r11\n  jz 1f\n  jmp *%r11"
      print "1:\n  movl $" i ", %r11d\n  jmp " resolve "\n  .size " s ", .-" s
    }
    # Entered by a call, so %rsp is 8 past a 16-byte boundary here; %rbp and
    # the eight saved registers put it back on one for the call.
    print "  .balign 16\n" resolve ":\n  pushq %rbp\n  movq %rsp, %rbp"
    print "  pushq %rdi\n  pushq %rsi\n  pushq %rdx\n  pushq %rcx\n  pushq %r8\n  pushq %r9\n  pushq %rax\n  pushq %r11"
    print "  subq $128, %rsp"
    for (i = 0; i < 8; i++) print "  movdqu %xmm" i ", " (i * 16) "(%rsp)"
    print "  leaq quellon_lazy_" id "_soname(%rip), %rdi\n  leaq quellon_lazy_" id "_names(%rip), %rsi"
    print "  leaq " table "(%rip), %rdx\n  movl $" n ", %ecx\n  call quellon_lazy_link_load"
    for (i = 0; i < 8; i++) print "  movdqu " (i * 16) "(%rsp), %xmm" i
    print "  addq $128, %rsp"
    print "  popq %r11\n  popq %rax\n  popq %r9\n  popq %r8\n  popq %rcx\n  popq %rdx\n  popq %rsi\n  popq %rdi"
    print "  popq %rbp\n  leaq " table "(%rip), %r10\n  jmp *(%r10,%r11,8)"
    print ")QLAZY\");"
  }' "$output.wanted" "$output.exports" > "$output.tmp"
rm -f "$output.exports" "$output.wanted"
mv "$output.tmp" "$output"
