#!/bin/bash
# Links the loader around an LZMA stream and writes the boot image file.
#   build-image.sh OUT.elf --kernel RAW_KERNEL
#   build-image.sh OUT.elf --stream STREAM.lzma [--unchecked]
# BUILD names the CMake build folder (default: build beside this script's
# folder); CROSS_COMPILE the toolchain prefix (default mips-linux-gnu-).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD:-$here/../build}
cross=${CROSS_COMPILE:-mips-linux-gnu-}
mkimage=$build/bin/mkimage

die() { echo "build-image: $*" >&2; exit 1; }

[ $# -ge 3 ] || die "usage: build-image.sh OUT.elf --kernel FILE | --stream FILE [--unchecked]"
out=$1 kind=$2 input=$3 checked=1
[ "${4:-}" = --unchecked ] && checked=0

for tool in gcc ld objcopy; do
    command -v "${cross}$tool" >/dev/null || die "${cross}$tool: not found (is CROSS_COMPILE=$cross right?)"
done
# A toolchain for another processor would fail below with a page of errors.
target=$("${cross}gcc" -dumpmachine 2>/dev/null || true)
case $target in
    mips*) ;;
    *) die "${cross}gcc: builds for ${target:-an unknown target}, not MIPS (is CROSS_COMPILE=$cross right?)" ;;
esac
[ -x "$mkimage" ] || die "$mkimage: not built (run cmake --build first)"
[ -f "$build/target/loader.o" ] || die "$build/target/loader.o: not built (run cmake --build first)"
[ -e "$input" ] || die "$input: no such file"
[ -r "$input" ] || die "$input: not readable"
[ -f "$input" ] || die "$input: not a regular file"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case $kind in
    --kernel) "$mkimage" compress "$input" "$work/payload.lzma" ;;
    --stream)
        [ $checked = 1 ] && "$mkimage" check "$input"
        cp "$input" "$work/payload.lzma" ;;
    *) die "unknown input kind $kind" ;;
esac

"${cross}gcc" -EB -march=mips32r2 -mno-abicalls -fno-pic -msoft-float -c -o "$work/payload.o" -Wa,-I,"$work" "$here/payload.S"
"${cross}ld" -EB -T "$build/target/loader.ld" -o "$work/loader-linked.elf" \
    "$build/target/loader.o" "$work/payload.o"
"${cross}objcopy" -O binary -j .loader "$work/loader-linked.elf" "$work/segment.bin"
"$mkimage" elf "$work/segment.bin" "$work/image.elf"

# Keep the fully symbolled link beside the image for tests and benchmarks.
cp "$work/loader-linked.elf" "$out.linked"
mv -f "$work/image.elf" "$out"
