#!/bin/bash
# Links the loader around an LZMA stream and writes the boot image file.
#   build-image.sh OUT.elf --kernel RAW_KERNEL
#   build-image.sh OUT.elf --stream STREAM.lzma [--unchecked]
#   build-image.sh --prepare OUT.elf --kernel ... | --stream ...
#       what can be checked before the loader is built, then the earlier
#       image removed (make image runs this before CMake)
#   build-image.sh --toolchain             (the toolchain check alone)
# BUILD names the CMake build folder (default: build beside this script's
# folder); CROSS_COMPILE the toolchain prefix (default mips-linux-gnu-; set
# but empty, the host's own gcc, ld and objcopy, as CMake takes it too).
# Every refusal is one line naming the file and the reason. Nothing is
# removed before the output has passed its checks; then any earlier OUT.elf
# and OUT.elf.linked go, so that a refusal from there on leaves neither
# behind to be flashed by mistake.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD:-$here/../build}
cross=${CROSS_COMPILE-mips-linux-gnu-}
mkimage=$build/bin/mkimage
demo_kernel=$build/demo/demo_kernel.bin

die() { echo "build-image: $*" >&2; exit 1; }
usage="usage: build-image.sh [--prepare] OUT.elf --kernel FILE | --stream FILE [--unchecked]; build-image.sh --toolchain"

check_toolchain() {
    local tool target hint="is CROSS_COMPILE=$cross right?"
    [ -n "$cross" ] || hint="CROSS_COMPILE is empty, which names the host's own tools"
    for tool in gcc ld objcopy; do
        command -v "${cross}$tool" >/dev/null || die "${cross}$tool: not found ($hint)"
    done
    # A toolchain for another processor would fail further on with a page of errors.
    target=$("${cross}gcc" -dumpmachine 2>/dev/null || true)
    case $target in
        mips*) ;;
        *) die "${cross}gcc: builds for ${target:-an unknown target}, not MIPS ($hint)" ;;
    esac
}

mode=build
case ${1:-} in
    --toolchain)
        [ $# -eq 1 ] || die "$2: unexpected argument ($usage)"
        check_toolchain
        exit 0 ;;
    --prepare) mode=prepare; shift ;;
esac

[ $# -ge 1 ] && [ "${1#-}" = "$1" ] || die "$usage"
out=$1
shift
kernel= stream= unchecked=0 wrong=
while [ $# -gt 0 ]; do
    case $1 in
        --kernel | --stream)
            [ $# -ge 2 ] || { wrong="$1 needs a file ($usage)"; break; }
            if [ "$1" = --kernel ]; then
                [ -z "$kernel" ] || wrong="$kernel, $2: more than one kernel given"
                kernel=$2
            else
                [ -z "$stream" ] || wrong="$stream, $2: more than one stream given"
                stream=$2
            fi
            shift 2 ;;
        --unchecked) unchecked=1; shift ;;
        *) wrong="$1: unexpected argument ($usage)"; shift ;;
    esac
done

# The output first, against every input named: nothing may be removed
# before it is known to be a place for the image. Compared as files, not
# names, so that another path to the same file is caught too.
for input in "$kernel" "$stream"; do
    [ -n "$input" ] || continue
    [ "$out" -ef "$input" ] && die "$out: the image would overwrite its own input"
    [ "$out.linked" -ef "$input" ] && die "$out.linked: the image's linked copy would overwrite the input"
done
for f in "$out" "$out.linked"; do
    if [ -e "$f" ] || [ -L "$f" ]; then
        [ -f "$f" ] || die "$f: exists and is not a regular file; the image is not written over it"
    fi
done
dir=$(dirname -- "$out")
[ -d "$dir" ] || die "$out: no folder $dir to write it in"
[ -w "$dir" ] || die "$out: folder $dir is not writable"
rm -f -- "$out" "$out.linked"

[ -z "$wrong" ] || die "$wrong"
[ -n "$kernel" ] && [ -n "$stream" ] &&
    die "$kernel, $stream: both a kernel (KERNEL=, --kernel) and a stream (KERNEL_LZMA=, --stream) given; give one"
[ -n "$kernel$stream" ] || die "$usage"
[ -n "$kernel" ] && [ $unchecked = 1 ] && die "$kernel: --unchecked applies to a stream only"
input=${kernel:-$stream}

check_toolchain

# The bundled demo kernel is made by the build that follows a preparation.
if [ $mode = build ] || [ "$input" != "$demo_kernel" ]; then
    [ -e "$input" ] || die "$input: no such file"
    [ -r "$input" ] || die "$input: not readable"
    [ -f "$input" ] || die "$input: not a regular file"
fi
[ $mode = prepare ] && exit 0

[ -x "$mkimage" ] || die "$mkimage: not built (run cmake --build first)"
[ -f "$build/target/loader.o" ] || die "$build/target/loader.o: not built (run cmake --build first)"

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

notes=
if [ -n "$kernel" ]; then
    "$mkimage" compress "$input" "$work/payload.lzma"
elif [ $unchecked = 0 ]; then
    notes=$("$mkimage" check "$input" "$work/payload.lzma")
else
    cp -- "$input" "$work/payload.lzma"
fi

# The assembler finds the stream in its own folder; -Xassembler hands the
# path over as it is, where -Wa would split it at a comma.
"${cross}gcc" -EB -march=mips32r2 -mno-abicalls -fno-pic -msoft-float -c -o "$work/payload.o" \
    -Xassembler "-I$work" "$here/payload.S"
"${cross}ld" -EB -T "$build/target/loader.ld" -o "$work/loader-linked.elf" \
    "$build/target/loader.o" "$work/payload.o"
"${cross}objcopy" -O binary -j .loader "$work/loader-linked.elf" "$work/segment.bin"
figures=$("$mkimage" elf "$work/segment.bin" "$work/payload.lzma" "$work/image.elf" "$input")

# Keep the fully symbolled link beside the image for tests and benchmarks.
cp -- "$work/loader-linked.elf" "$out.linked"
mv -f -- "$work/image.elf" "$out"
echo "wrote $out: $figures$notes"
