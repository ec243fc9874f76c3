#!/bin/bash
# Writes a kernel-like raw image: 1,024 zero bytes, then MIPS big-endian
# machine code and data from the cross toolchain's libraries (linked, so the
# relocations are resolved as in a kernel), then text of the kind a root file
# system carries, cut to SIZE bytes (default 16,000,000). Deterministic for a
# given machine, so figures compare across runs.
#   make-corpus.sh OUT [SIZE]   (SIZE in bytes, or with a K/M suffix: 16M)
set -euo pipefail
out=$1 size=$(numfmt --from=iec "${2:-16000000}")
cross=${CROSS_COMPILE-mips-linux-gnu-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpus=$work/corpus

head -c 1024 /dev/zero > "$corpus"
full() { [ "$(stat -c %s "$corpus")" -ge "$size" ]; }

mapfile -t libs < <(ls -S /usr/mips-linux-gnu/lib/*.so* 2>/dev/null)
for f in "${libs[@]}"; do
    full && break
    "${cross}objcopy" -O binary -j .text -j .rodata -j .eh_frame -j .data.rel.ro -j .data \
        "$f" "$work/part" 2>/dev/null && cat "$work/part" >> "$corpus" || true
done
mapfile -t archives < <(ls -S /usr/lib/gcc-cross/mips-linux-gnu/*/*.a /usr/mips-linux-gnu/lib/*.a 2>/dev/null)
for f in "${archives[@]}"; do
    full && break
    # An archive whose shared twin is already in would only repeat it.
    base=$(basename "$f" .a)
    ls /usr/mips-linux-gnu/lib/"$base".so* >/dev/null 2>&1 && continue
    "${cross}ld" -EB -Ttext=0x80060000 -e 0 --unresolved-symbols=ignore-all --noinhibit-exec \
        --whole-archive "$f" -o "$work/ar.elf" >/dev/null 2>&1 || continue
    "${cross}objcopy" -O binary -j .text -j .rodata -j .eh_frame -j .gcc_except_table -j .data.rel.ro \
        -j .data "$work/ar.elf" "$work/part" 2>/dev/null && cat "$work/part" >> "$corpus" || true
done
# Text files and compressed ones in turn, as in a root file system.
mapfile -t gz < <(find /usr/share/doc -type f -name '*.gz' 2>/dev/null | sort)
mapfile -t texts < <(find /usr/share/perl -type f -name '*.pm' 2>/dev/null | sort)
k=0
for f in "${texts[@]}"; do
    full && break
    cat "$f" >> "$corpus"
    [ ${#gz[@]} -gt 0 ] && cat "${gz[$((k % ${#gz[@]}))]}" >> "$corpus"
    k=$((k + 1))
done
full || { echo "make-corpus: only $(stat -c %s "$corpus") bytes of material" >&2; exit 1; }
head -c "$size" "$corpus" > "$out"
