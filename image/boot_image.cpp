// Writes the boot image file field by field; every multi-byte field is
// big-endian, whatever the host.
#include "image/boot_image.h"

#include <lzma.h>

#include "loader/memory_map.h"

namespace boot_image {
namespace {

constexpr uint32_t segment_offset = 0x1000;
constexpr uint8_t properties_byte = (2 * 5 + 2) * 9 + 1;  // pb 2, lp 2, lc 1
constexpr uint32_t dictionary_size = 8u << 20;

struct be_writer {
    bytes& out;
    void u8(uint32_t v) { out.push_back(uint8_t(v)); }
    void u16(uint32_t v) { u8(v >> 8); u8(v); }
    void u32(uint32_t v) { u16(v >> 16); u16(v); }
    void text(const char* s) { do u8(*s); while (*s++); }
    void pad_to(size_t offset) { out.resize(offset, 0); }
    void align4() { pad_to((out.size() + 3) & ~size_t(3)); }
};

struct section {
    uint32_t name, type, flags, addr, offset, size, link, info, align, entsize;
};

}  // namespace

bytes write_elf(const bytes& segment) {
    const uint32_t length = uint32_t(segment.size());
    const uint32_t load = mm::load_address;

    // .strtab and .shstrtab offsets follow from the names' lengths.
    const char* sym_names[] = {"startup", "_binary_loader_bin_size", "_binary_loader_bin_start",
                               "_binary_loader_bin_end"};
    const char* sec_names[] = {".symtab", ".strtab", ".shstrtab", ".text"};

    bytes out;
    be_writer w{out};
    w.pad_to(segment_offset);
    out.insert(out.end(), segment.begin(), segment.end());
    w.align4();

    const uint32_t symtab_off = uint32_t(out.size());
    uint32_t name_off[4], name = 1;
    for (int i = 0; i < 4; i++) {
        name_off[i] = name;
        name += uint32_t(std::char_traits<char>::length(sym_names[i])) + 1;
    }
    struct { uint32_t name, value, info, shndx; } syms[] = {
        {0, 0, 0x00, 0},                           // null
        {0, load, 0x03, 1},                        // local section symbol of .text
        {name_off[0], load, 0x10, 1},              // startup
        {name_off[1], length, 0x10, 0xFFF1},       // size, absolute
        {name_off[2], load, 0x10, 1},              // start
        {name_off[3], load + length, 0x10, 1},     // end
    };
    for (auto& s : syms) {
        w.u32(s.name); w.u32(s.value); w.u32(0); w.u8(s.info); w.u8(0); w.u16(s.shndx);
    }

    const uint32_t strtab_off = uint32_t(out.size());
    w.u8(0);
    for (auto* n : sym_names) w.text(n);
    const uint32_t shstrtab_off = uint32_t(out.size());
    uint32_t sec_name_off[4];
    w.u8(0);
    for (int i = 0; i < 4; i++) {
        sec_name_off[i] = uint32_t(out.size()) - shstrtab_off;
        w.text(sec_names[i]);
    }
    const uint32_t shstrtab_end = uint32_t(out.size());
    w.align4();

    const uint32_t shoff = uint32_t(out.size());
    const section sections[] = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {sec_name_off[3], 1, 6, load, segment_offset, length, 0, 0, 1, 0},
        {sec_name_off[0], 2, 0, 0, symtab_off, strtab_off - symtab_off, 3, 2, 4, 16},
        {sec_name_off[1], 3, 0, 0, strtab_off, shstrtab_off - strtab_off, 0, 0, 1, 0},
        {sec_name_off[2], 3, 0, 0, shstrtab_off, shstrtab_end - shstrtab_off, 0, 0, 1, 0},
    };
    for (auto& s : sections) {
        w.u32(s.name); w.u32(s.type); w.u32(s.flags); w.u32(s.addr); w.u32(s.offset);
        w.u32(s.size); w.u32(s.link); w.u32(s.info); w.u32(s.align); w.u32(s.entsize);
    }

    // The two headers go in front, now that every offset is known.
    bytes head;
    be_writer h{head};
    const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 2, 1, 0};
    head.insert(head.end(), ident, ident + 16);
    h.u16(2);              // executable
    h.u16(8);              // MIPS
    h.u32(1);
    h.u32(load);           // entry: the segment's first byte
    h.u32(52);             // program headers right behind this one
    h.u32(shoff);
    h.u32(0);              // flags
    h.u16(52); h.u16(32); h.u16(1); h.u16(40); h.u16(5); h.u16(4);
    h.u32(1);              // loadable
    h.u32(segment_offset);
    h.u32(load); h.u32(load);
    h.u32(length); h.u32(length);
    h.u32(5);              // read, execute
    h.u32(segment_offset);
    std::copy(head.begin(), head.end(), out.begin());
    return out;
}

std::string check_stream(const bytes& stream) {
    if (stream.size() < 13)
        return "shorter than the 13-byte LZMA header";
    if (stream[0] >= 9 * 5 * 5)
        return "properties byte " + std::to_string(stream[0]) + " is not valid LZMA (must be below 225)";
    uint32_t low = 0, high = 0;
    for (int i = 3; i >= 0; i--) {
        low = low << 8 | stream[5 + i];
        high = high << 8 | stream[9 + i];
    }
    if (low == 0xFFFFFFFF && high == 0xFFFFFFFF)
        return "unpacked size is not recorded in the header (all ones)";
    if (high != 0 || low > mm::max_image_size)
        return "unpacked size is larger than the " + std::to_string(mm::max_image_size) +
               " bytes that fit below the loader";
    if (stream.size() < 13 + 5)
        return "no range-coded data behind the header";
    return "";
}

std::string compress_kernel(const bytes& kernel, bytes& stream) {
    if (kernel.empty())
        return "kernel image is empty";
    if (kernel.size() > mm::max_image_size)
        return "kernel image of " + std::to_string(kernel.size()) + " bytes is larger than the " +
               std::to_string(mm::max_image_size) + " bytes that fit below the loader";

    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, 6))
        return "liblzma rejected the preset";
    opt.dict_size = dictionary_size;
    opt.lc = 1;
    opt.lp = 2;
    opt.pb = 2;
    opt.ext_flags = 0;  // no end marker: the size in the header ends decoding
    opt.ext_size_low = uint32_t(kernel.size());
    opt.ext_size_high = 0;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};

    bytes coded(kernel.size() + kernel.size() / 8 + 4096);
    size_t coded_size = 0;
    lzma_ret ret = lzma_raw_buffer_encode(filters, nullptr, kernel.data(), kernel.size(), coded.data(),
                                          &coded_size, coded.size());
    if (ret != LZMA_OK)
        return "liblzma failed to compress the kernel (error " + std::to_string(int(ret)) + ")";

    stream.clear();
    be_writer w{stream};
    w.u8(properties_byte);
    for (int i = 0; i < 4; i++) w.u8(dictionary_size >> (8 * i));
    uint64_t size = kernel.size();
    for (int i = 0; i < 8; i++) w.u8(uint32_t(size >> (8 * i)));
    stream.insert(stream.end(), coded.begin(), coded.begin() + coded_size);
    return "";
}

}  // namespace boot_image
