#!/bin/bash
# Links the loader around an LZMA stream and writes the boot image file.
#   build-image.sh OUT.elf --kernel RAW_KERNEL
#   build-image.sh OUT.elf --stream STREAM.lzma [--unchecked]
#   build-image.sh --toolchain             (the toolchain check alone)
# BUILD names the CMake build folder (default: build beside this script's
# folder); CROSS_COMPILE the toolchain prefix (default mips-linux-gnu-).
# A refused build says why in one line and leaves neither OUT.elf nor
# OUT.elf.linked, not even those of an earlier build.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD:-$here/../build}
cross=${CROSS_COMPILE:-mips-linux-gnu-}
mkimage=$build/bin/mkimage

die() { echo "build-image: $*" >&2; exit 1; }

usage="usage: build-image.sh OUT.elf --kernel FILE | --stream FILE [--unchecked] | --toolchain"
if [ "${1:-}" = --toolchain ]; then
    kind=--toolchain
else
    [ $# -ge 3 ] || die "$usage"
    out=$1 kind=$2 input=$3 checked=1
    case $kind in
        --kernel | --stream) ;;
        *) die "$usage" ;;
    esac
    [ "${4:-}" = --unchecked ] && checked=0
    [ "$out" -ef "$input" ] && die "$out: the image would overwrite its own input"
    # An image left from an earlier build holds another kernel; flashed by
    # mistake after a refusal it would boot the wrong one.
    rm -f -- "$out" "$out.linked"
fi

for tool in gcc ld objcopy; do
    command -v "${cross}$tool" >/dev/null || die "${cross}$tool: not found (is CROSS_COMPILE=$cross right?)"
done
# A toolchain for another processor would fail further on with a page of errors.
target=$("${cross}gcc" -dumpmachine 2>/dev/null || true)
case $target in
    mips*) ;;
    *) die "${cross}gcc: builds for ${target:-an unknown target}, not MIPS (is CROSS_COMPILE=$cross right?)" ;;
esac
[ "$kind" = --toolchain ] && exit 0

[ -x "$mkimage" ] || die "$mkimage: not built (run cmake --build first)"
[ -f "$build/target/loader.o" ] || die "$build/target/loader.o: not built (run cmake --build first)"
[ -e "$input" ] || die "$input: no such file"
[ -r "$input" ] || die "$input: not readable"
[ -f "$input" ] || die "$input: not a regular file"

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

notes=
case $kind in
    --kernel) "$mkimage" compress "$input" "$work/payload.lzma" ;;
    --stream)
        if [ $checked = 1 ]; then
            notes=$("$mkimage" check "$input" "$work/payload.lzma")
        else
            cp -- "$input" "$work/payload.lzma"
        fi ;;
esac

"${cross}gcc" -EB -march=mips32r2 -mno-abicalls -fno-pic -msoft-float -c -o "$work/payload.o" -Wa,-I,"$work" "$here/payload.S"
"${cross}ld" -EB -T "$build/target/loader.ld" -o "$work/loader-linked.elf" \
    "$build/target/loader.o" "$work/payload.o"
"${cross}objcopy" -O binary -j .loader "$work/loader-linked.elf" "$work/segment.bin"
figures=$("$mkimage" elf "$work/segment.bin" "$work/payload.lzma" "$work/image.elf" "$input")

# Keep the fully symbolled link beside the image for tests and benchmarks.
cp -- "$work/loader-linked.elf" "$out.linked"
mv -f -- "$work/image.elf" "$out"
echo "wrote $out: $figures$notes"
