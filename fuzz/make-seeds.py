#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

Small files only: libFuzzer grows its own corpus from these in the build
folder. Run again after changing the list; the files are committed.
"""
import lzma
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))

TEXT = (b"the kernel loader decodes the stream into memory at boot and jumps to its first byte\n"
        b"with cache lines written back, the serial console prints the banner first\n")
CODE = bytes.fromhex("27bdffe0afbf001cafb00018" "3c108180" "26100000" "0c060010" "00000000"
                     "8fbf001c8fb00018" "03e00008" "27bd0020") * 3
RUNS = b"\x00" * 300 + b"\xff" * 40 + bytes(range(64)) * 2 + b"\x00" * 100


def props(lc, lp, pb):
    return (pb * 5 + lp) * 9 + lc


def header(properties, size, dictionary=1 << 23):
    return bytes([properties]) + struct.pack("<IQ", dictionary, size)


def alone(data, lc, lp, pb, size=None):
    """A .lzma file with the real size in place of python's "unknown"."""
    f = lzma.compress(data, format=lzma.FORMAT_ALONE,
                      filters=[{"id": lzma.FILTER_LZMA1, "lc": lc, "lp": lp, "pb": pb, "dict_size": 1 << 16}])
    return header(f[0], len(data) if size is None else size) + f[13:]


def raw(data, lc, lp, pb):
    """Range-coded data alone, closed by an end marker."""
    return lzma.compress(data, format=lzma.FORMAT_RAW,
                         filters=[{"id": lzma.FILTER_LZMA1, "lc": lc, "lp": lp, "pb": pb, "dict_size": 1 << 16}])


def write(target, name, data):
    d = os.path.join(here, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# Whole streams, header included.
write("decode_stream", "text-6d", alone(TEXT, 1, 2, 2))
write("decode_stream", "code-5d", alone(CODE, 3, 0, 2))
write("decode_stream", "runs-00", alone(RUNS, 0, 0, 0))
write("decode_stream", "text-lc4", alone(TEXT, 4, 0, 4))
write("decode_stream", "code-lp4", alone(CODE, 0, 4, 0))
write("decode_stream", "end-marker-early", header(0x5D, 4000) + raw(TEXT, 3, 0, 2))
write("decode_stream", "size-cut", alone(RUNS, 1, 2, 2, size=333))
write("decode_stream", "size-zero", header(0x6D, 0) + b"\x00" * 5)
write("decode_stream", "header-only", header(0x6D, 100))
write("decode_stream", "short", header(0x6D, 100)[:12])
write("decode_stream", "props-225", header(225, 100) + b"\x00" * 8)
write("decode_stream", "size-too-big", header(0x6D, 0x17A0001) + b"\x00" * 8)
write("decode_stream", "lc8-lp4", header(224, 64) + bytes(range(40)))

# Control bytes (lc/lp, pb and flags, encoder tuning, extra), then data.
write("against_liblzma", "text", bytes([7, 2, 6, 0x80]) + TEXT)
write("against_liblzma", "code-end-marker", bytes([3, 0x0A, 0x25, 0x40]) + CODE)
write("against_liblzma", "runs-repeat", bytes([0, 0x40, 0x01, 0xC0]) + RUNS[:200])
write("against_liblzma", "pairs", bytes([15, 0x61, 0x09, 0x10]) + bytes([200, 1, 3, 2, 255, 0, 0, 9] * 4))
write("against_liblzma", "near-repeats", bytes([4, 0x83, 0x16, 0x33]) + TEXT[:90])
write("against_liblzma", "words", bytes([20, 0xA4, 0x06, 0x77]) + bytes(range(0, 256, 3)))
write("against_liblzma", "greedy-lc8-lp4", bytes([44, 0x14, 0, 0x90]) + TEXT)
write("against_liblzma", "greedy-end-marker", bytes([9 * 2 + 5, 0x1B, 0, 0x20]) + CODE)
write("against_liblzma", "empty", bytes([0, 0x08, 0, 0]))

# Door byte (bit 0: console_printf), format, NUL, argument bytes.
formats = [
    (b"Starting kernel at %08x...\n\n", b"\x80\x06\x00\x00"),
    (b"[%ld][%lx][%l-5d]%08lx[%-ld]", b"\x00\x00\x00\x07\x00\x00\x00\xab"),
    (b"[%5d][%05d][%-5d][%-05d][%005d]", b"\xff\xff\xff\xfb"),
    (b"%d %u %D %o %O %U %x %X %b", b"\x80\x00\x00\x00\xde\xad\xbe\xef"),
    (b"[%3c][%-3c][%03c][%c][%5.3c][%2c]", b"\x00\x00\x01\x41\x00\x00\x00\x00"),
    (b"[%10s][%-10s][%05s][%.3s][%s]", b"\x00\x00\x00\x02\x00\x00\x00\x06"),
    (b"100%% done %y%d [%#x][%+d] %0-5d end%", b"\x00\x00\x00\x10"),
    (b"a%-5.2d;%5.d;%.d;%l;%ll;%lld", b"\x00\x00\x00\x03\x00\x00\x00\x04\x00\x00\x00\x05"),
    (b"[%4294967306d][%4294967296d][%4294967295c]", b"\x00\x00\x00\x41"),
    (b"[%256c][%257d]", b"\x00\x00\x00\x41"),
    (b"[%s]", b"\x00\x00\x00\x07"),
    (b"[%s]", b"\x00\x00\x00\x08"),
    (b"x" * 256 + b"%d" + b"y" * 256 + b"%d", b"\x00\x00\x00\x05"),
    (b"x" * 257, b""),
    (b"%\n\xe9%5\xe9%d", b"\x00\x00\x00\x03"),
]
for i, (fmt, args) in enumerate(formats):
    write("lp_print", "format-%02d" % i, bytes([i & 1]) + fmt + b"\x00" + args)
