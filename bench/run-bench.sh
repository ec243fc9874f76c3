#!/bin/bash
# Benchmarks of the loader over three streams, printed as one table:
#   corpus          ~16 MB kernel-like image (make-corpus.sh)
#   compressible    4 MB of repetitive log text
#   incompressible  4 MB of pseudo-random bytes
# each compressed as the carried stream is (mkimage compress: properties 0x6D,
# 8 MiB dictionary, real size in the header, no end marker).
#   run-bench.sh BUILD_DIR     (a Release build; make bench prepares it)
# The inputs are kept in BUILD_DIR/bench-data and made again only when
# missing or older than mkimage; the images are always linked anew.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run-bench.sh BUILD_DIR}" && pwd)
cross=${CROSS_COMPILE-mips-linux-gnu-}
export CROSS_COMPILE=$cross
bin=$build/bin
data=$build/bench-data
reps=${BENCH_REPS:-7}
mkdir -p "$data"

for tool in host-bench board-bench mkimage; do
    [ -x "$bin/$tool" ] || { echo "run-bench: $bin/$tool not built" >&2; exit 1; }
done
command -v valgrind >/dev/null || { echo "run-bench: valgrind missing (scripts/install-deps)" >&2; exit 1; }

streams=(corpus compressible incompressible)
log() { echo "run-bench: $*" >&2; }

# --- inputs ---------------------------------------------------------------
if [ ! -s "$data/corpus.bin" ]; then
    log "building the corpus"
    "$here/make-corpus.sh" "$data/corpus.bin"
fi
if [ ! -s "$data/compressible.bin" ] || [ ! -s "$data/incompressible.bin" ]; then
    python3 - "$data" <<'EOF'
import random, sys
d = sys.argv[1]
r = random.Random(6)
devs = ["eth0", "eth1", "wlan0", "br-lan", "usb1", "mtd3", "ath9k", "spi0"]
msgs = ["link up, 1000 Mbps, full duplex", "link down", "registered new interface driver",
        "entered forwarding state", "probe succeeded", "reset complete", "timeout waiting for ack",
        "firmware version 10.2.4.70", "new device found, idVendor=0x0cf3"]
out, size, t = [], 0, 0.0
while size < 4000000:
    t += r.random() * 0.01
    line = "[%12.6f] %s: %s (%d)\n" % (t, r.choice(devs), r.choice(msgs), r.randrange(16))
    out.append(line)
    size += len(line)
open(d + "/compressible.bin", "wb").write("".join(out).encode()[:4000000])
open(d + "/incompressible.bin", "wb").write(random.Random(7).randbytes(4000000))
EOF
fi
for s in "${streams[@]}"; do
    if [ ! -s "$data/$s.lzma" ] || [ "$bin/mkimage" -nt "$data/$s.lzma" ] || [ "$data/$s.bin" -nt "$data/$s.lzma" ]; then
        log "compressing $s"
        "$bin/mkimage" compress "$data/$s.bin" "$data/$s.lzma"
    fi
done

# --- measurements, gathered as "stream.key value" -------------------------
declare -A fig
take() {  # take STREAM <<< "key value" lines
    local k v
    while read -r k v; do fig[$1.$k]=$v; done
}

for s in "${streams[@]}"; do
    log "timing $s on the host ($reps repetitions each)"
    r=$("$bin/host-bench" time "$data/$s.lzma" "$data/$s.bin" "$reps")
    take "$s" <<<"$r"
done

for s in "${streams[@]}"; do
    for which in core liblzma; do
        log "counting instructions of $which on $s (callgrind)"
        out=$data/callgrind.$s.$which
        valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no \
            --toggle-collect="*decode_$which*" "$bin/host-bench" once "$which" "$data/$s.lzma" "$data/$s.bin" \
            >/dev/null 2>&1
        ir=$(awk '/^summary:/ {print $2}' "$out")
        fig[$s.${which}_ipb]=$(awk -v i="$ir" -v n="${fig[$s.out_bytes]}" 'BEGIN {printf "%.2f", i / n}')
    done
done

for s in "${streams[@]}"; do
    log "booting $s on the board"
    BUILD=$build "$here/../image/build-image.sh" "$data/$s.elf" --stream "$data/$s.lzma" >/dev/null
    r=$("$bin/board-bench" "$data/$s.elf" "$data/$s.bin" "$build/target")
    take "$s" <<<"$r"
done

# --- the table -------------------------------------------------------------
row() {  # row LABEL KEY
    local label=$1 key=$2 s
    printf '| %-52s' "$label"
    for s in "${streams[@]}"; do printf ' | %14s' "${fig[$s.$key]:--}"; done
    printf ' |\n'
}
mb() { awk -v n="${fig[$1.out_bytes]}" 'BEGIN {printf "%.1f MB", n / 1e6}'; }

echo
printf '| %-52s' "figure"
for s in "${streams[@]}"; do printf ' | %14s' "$s"; done
printf ' |\n|%s' "$(printf -- '-%.0s' $(seq 54))"
for s in "${streams[@]}"; do printf '|%s' "$(printf -- '-%.0s' $(seq 16))"; done
printf '|\n'
printf '| %-52s' "output size"
for s in "${streams[@]}"; do printf ' | %14s' "$(mb "$s")"; done
printf ' |\n'
row "stream bytes" in_bytes
row "host MB/s, this decoder (median of $reps)" core_mbs
row "host MB/s, liblzma lzma_alone_decoder (median)" liblzma_mbs
row "host speed ratio, this decoder / liblzma" ratio
row "host instructions/byte, this decoder (callgrind)" core_ipb
row "host instructions/byte, liblzma (callgrind)" liblzma_ipb
row "board instructions, whole boot" board_total
row "board   relocation (startup)" board_relocation
row "board   header" board_header
row "board   decoding" board_decoding
row "board   cache write-back" board_write-back
row "board   console" board_console
row "board   main routine, rest" board_main
row "board instructions/byte, decoding" board_decoding_per_byte
row "board instructions/byte, whole boot" board_total_per_byte
row "loader code bytes, startup..code_end" code_bytes
row "of which the decoder (lzma_decode)" decoder_bytes
echo
echo "MB = 10^6 bytes of output. Instruction counts: whole streams, one decode each,"
echo "table set-up included; board counts from the emulated MIPS32 board."
