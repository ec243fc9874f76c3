// Reads a boot image the way the boot firmware does: ELF32, big-endian, MIPS,
// one loadable segment.
#include "board/board.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace board {
namespace {

constexpr uint32_t pt_load = 1;

// The caller must have checked that at + 3 lies inside f, since nothing here does. The casts keep
// a top byte of 0x80 or more from being shifted into the sign of an int.
uint32_t be32(const std::vector<uint8_t>& f, size_t at) {
    return uint32_t(f[at]) << 24 | uint32_t(f[at + 1]) << 16 | uint32_t(f[at + 2]) << 8 | f[at + 3];
}
uint32_t be16(const std::vector<uint8_t>& f, size_t at) { return uint32_t(f[at]) << 8 | f[at + 1]; }

std::string hex(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08x", v);
    return s;
}

}  // namespace

boot_segment read_boot_image(const std::vector<uint8_t>& f) {
    // The 52-byte minimum covers every fixed-offset header read below, the last of which ends at
    // byte 45.
    if (f.size() < 52 || f[0] != 0x7F || f[1] != 'E' || f[2] != 'L' || f[3] != 'F')
        throw error("not an ELF file");
    if (f[4] != 1)
        throw error("not a 32-bit ELF file (class " + std::to_string(f[4]) + ")");
    if (f[5] != 2)
        throw error("not a big-endian ELF file (data encoding " + std::to_string(f[5]) + ")");
    if (be16(f, 18) != 8)
        throw error("not a MIPS ELF file (machine " + std::to_string(be16(f, 18)) + ")");
    if (be16(f, 16) != 2)
        throw error("not an executable ELF file (type " + std::to_string(be16(f, 16)) + ")");

    uint32_t entry = be32(f, 24), phoff = be32(f, 28);
    uint32_t phentsize = be16(f, 42), phnum = be16(f, 44);
    if (phnum == 0)
        throw error("no program headers");
    // Summed in 64 bits because phoff 0xFFFFFFF0 plus one 32-byte entry would wrap to 0x10 and
    // pass. The 32-byte minimum keeps each field read in the loop inside its entry.
    if (phentsize < 32 || uint64_t(phoff) + uint64_t(phentsize) * phnum > f.size())
        throw error("program header table lies outside the file");

    int loads = 0;
    boot_segment s;
    for (uint32_t i = 0; i < phnum; ++i) {
        size_t ph = size_t(phoff) + size_t(i) * phentsize;
        if (be32(f, ph) != pt_load)
            continue;
        // Further loadable segments are counted but not read, so the error after the loop can give
        // the full number.
        if (++loads > 1)
            continue;
        uint32_t offset = be32(f, ph + 4), filesz = be32(f, ph + 16);
        if (uint64_t(offset) + filesz > f.size())
            throw error("loadable segment lies outside the file");
        if (filesz == 0)
            throw error("loadable segment is empty");
        s.vaddr = be32(f, ph + 8);
        s.bytes.assign(f.begin() + offset, f.begin() + offset + filesz);
    }
    if (loads != 1)
        throw error("expected one loadable segment, found " + std::to_string(loads));
    // One unsigned compare covers both ends: with vaddr 0x80001000, an entry of 0x80000FFC wraps
    // to 0xFFFFFFFC and is refused.
    if (entry - s.vaddr >= s.bytes.size())
        throw error("entry point " + hex(entry) + " lies outside the segment at " + hex(s.vaddr));
    s.entry = entry;
    return s;
}

boot_segment read_boot_image_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw error("cannot open " + path);
    // The parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        return read_boot_image(file);
    } catch (const error& e) {
        // Parse errors don't know the file, so the path is added here; the open failure above
        // names it already and is thrown outside this try.
        throw error(path + ": " + e.what());
    }
}

}  // namespace board
