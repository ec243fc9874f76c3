// Writes the boot image file field by field; every multi-byte field is
// big-endian, whatever the host.
#include "image/boot_image.h"

#include <lzma.h>

#include <algorithm>
#include <initializer_list>

#include "loader/memory_map.h"
#include "lzma/lzma_core.h"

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
    const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 2, 1, 0};
    bytes head(ident, ident + 16);
    be_writer h{head};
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

namespace {

constexpr uint32_t header_size = 13;
constexpr uint32_t properties_limit = 9 * 5 * 5;

uint64_t le64(const bytes& b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | b[at + size_t(i)];
    return v;
}

bool starts_with(const bytes& b, std::initializer_list<uint8_t> magic) {
    return b.size() >= magic.size() && std::equal(magic.begin(), magic.end(), b.begin());
}

// An LZMA-alone header has no magic; liblzma and xz write a dictionary size
// of 2^n or 2^n + 2^(n-1) and an unknown or plausible size, which the first
// bytes of a raw kernel (zeros, or code) do not give.
bool looks_like_lzma_alone(const bytes& b) {
    stream_header h;
    if (!read_header(b, h))
        return false;
    uint32_t dict = uint32_t(b[1]) | uint32_t(b[2]) << 8 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 24;
    bool dict_ok = false;
    for (uint32_t n = 12; n < 32 && !dict_ok; n++)
        dict_ok = dict == 1u << n || (n < 31 && dict == (1u << n) + (1u << (n - 1)));
    return dict_ok && (h.size == ~0ull || h.size < (1ull << 38));
}

constexpr const char* xz_container = "an .xz container";

// What kind of file this is when it is plainly not raw data.
const char* compressed_kind(const bytes& b) {
    if (starts_with(b, {0xFD, '7', 'z', 'X', 'Z', 0x00}))
        return xz_container;
    if (starts_with(b, {0x1F, 0x8B}))
        return "gzip data";
    if (starts_with(b, {'B', 'Z', 'h'}) && b.size() > 3 && b[3] >= '1' && b[3] <= '9')
        return "bzip2 data";
    if (starts_with(b, {0x28, 0xB5, 0x2F, 0xFD}))
        return "zstd data";
    return nullptr;
}

bool is_elf(const bytes& b) { return starts_with(b, {0x7F, 'E', 'L', 'F'}); }

std::string str(uint64_t v) { return std::to_string(v); }

// Decodes the coded data behind the header as the loader will: the core the
// loader runs, with capacity bytes of output.
lzma::decode_result decode(const bytes& stream, const stream_header& h, uint32_t capacity, bytes& out) {
    std::vector<uint32_t> table(lzma::table_entries(h.lc, h.lp));
    out.assign(capacity, 0);
    const uint8_t* in = stream.data() + header_size;
    return lzma::decode_stream(in, stream.data() + stream.size(), out.data(), capacity, h.lc, h.lp, h.pb,
                               table.data());
}

std::string data_error(const lzma::decode_result& r, const bytes& stream, const std::string& of) {
    const size_t coded = stream.size() - header_size;
    return "data error at coded byte " + str(r.in_used) + " of " + str(coded) +
           (r.in_used == coded ? " (the coded data runs out)" : "") + ", after " + str(r.out_written) + of;
}

constexpr const char* remake = "make the stream from the raw image instead: make image KERNEL=raw.bin";

std::string refuse_as_kernel(const bytes& file) {
    if (is_elf(file))
        return "an ELF file, not a raw image: give the raw image, e.g. mips-linux-gnu-objcopy -O binary vmlinux vmlinux.bin";
    if (const char* kind = compressed_kind(file))
        return std::string(kind) + ", not a raw image: give the kernel uncompressed";
    if (looks_like_lzma_alone(file))
        return "an .lzma stream, not a raw image: give it as a ready stream (KERNEL_LZMA=)";
    return "";
}

std::string refuse_as_stream(const bytes& file) {
    if (is_elf(file))
        return "an ELF file, not .lzma: give the raw image (mips-linux-gnu-objcopy -O binary) as KERNEL=";
    if (const char* kind = compressed_kind(file))
        return std::string(kind) + ", not .lzma: " +
               (kind == xz_container ? "make it with xz --format=lzma, or give the raw image as KERNEL="
                                     : "give the raw image as KERNEL=");
    return "";
}

}  // namespace

bool read_header(const bytes& stream, stream_header& h) {
    if (stream.size() < header_size || stream[0] >= properties_limit)
        return false;
    const uint32_t d = stream[0];
    h = {d % 9, d / 9 % 5, d / 45, le64(stream, 5)};
    return true;
}

std::string check_stream(bytes& stream, stream_facts& facts) {
    std::string kind = refuse_as_stream(stream);
    if (!kind.empty())
        return kind;
    if (stream.size() < header_size)
        return "shorter than the 13-byte LZMA header";
    stream_header h;
    if (!read_header(stream, h))
        return "properties byte " + str(stream[0]) + " is not valid LZMA (must be below 225)";
    const uint64_t size = h.size;
    const bool unknown = size == ~0ull;
    if (!unknown && size > mm::max_image_size)
        return "unpacked size of " + str(size) + " bytes is larger than the " + str(mm::max_image_size) +
               " bytes that fit below the loader";
    if (size == 0)
        return "declares an unpacked size of 0: there is no kernel to start";
    if (stream.size() < header_size + lzma::range_init_bytes)
        return "no range-coded data behind the header";

    bytes out;
    if (unknown) {
        // One byte more than fits: an end marker right at the limit still shows.
        lzma::decode_result r = decode(stream, h, mm::max_image_size + 1, out);
        if (!r.ok && r.in_used == stream.size() - header_size)
            return "unpacked size is not recorded (all ones) and the coded data runs out after " +
                   str(r.out_written) + " bytes without an end marker (cut short, or made without one): " + remake;
        if (!r.ok)
            return "does not decode: " + data_error(r, stream, " bytes");
        if (r.out_written > mm::max_image_size)
            return "unpacked size is not recorded (all ones), and no end marker comes within the " +
                   str(mm::max_image_size) + " bytes that fit below the loader: " + remake;
        facts.size_recorded = true;
        facts.declared = facts.decoded = r.out_written;
        for (int i = 0; i < 8; i++)
            stream[5 + size_t(i)] = uint8_t(uint64_t(r.out_written) >> (8 * i));
    } else {
        facts.declared = uint32_t(size);
        lzma::decode_result r = decode(stream, h, facts.declared, out);
        if (!r.ok)
            return "does not decode: " + data_error(r, stream, " of " + str(size) + " bytes");
        facts.decoded = r.out_written;
    }
    // The loader would start its own old copy, left where it was loaded.
    if (facts.decoded == 0)
        return "decodes to nothing: the stream's end marker comes first";
    return "";
}

std::string check_segment(uint32_t length) {
    // The room is a whole number of lines, so the copy, which rounds the
    // segment up to the state area, fits exactly when the segment does.
    constexpr uint32_t room = mm::link_address - mm::load_address;
    static_assert(room % mm::state_align == 0, "copy rounding");
    if (length <= room)
        return "";
    return "segment of " + str(length) + " bytes is " + str(length - room) +
           " bytes too long: placed at 0x80060000, start-up's copy of it to 0x81800000 would overlap its own "
           "source (" + str(room) + " bytes fit)";
}

uint32_t ram_end(uint32_t segment_length, uint32_t stream_length, uint32_t lc, uint32_t lp) {
    const mm::link_layout l = mm::layout_for(mm::link_address + segment_length - stream_length, stream_length);
    return l.prob_table + lzma::table_entries(lc, lp) * 4;
}

std::string compress_kernel(const bytes& kernel, bytes& stream) {
    if (kernel.empty())
        return "kernel image is empty";
    std::string kind = refuse_as_kernel(kernel);
    if (!kind.empty())
        return kind;
    if (kernel.size() > mm::max_image_size)
        return "kernel image of " + str(kernel.size()) + " bytes is larger than the " + str(mm::max_image_size) +
               " bytes that fit below the loader";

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
        return "liblzma failed to compress the kernel (error " + str(unsigned(ret)) + ")";

    stream.clear();
    be_writer w{stream};
    w.u8(properties_byte);
    for (int i = 0; i < 4; i++) w.u8(dictionary_size >> (8 * i));
    uint64_t size = kernel.size();
    for (int i = 0; i < 8; i++) w.u8(uint32_t(size >> (8 * i)));
    stream.insert(stream.end(), coded.begin(), coded.begin() + coded_size);

    // The loader's own decoder must give the kernel back, byte for byte.
    bytes out;
    stream_header h;
    read_header(stream, h);
    lzma::decode_result r = decode(stream, h, uint32_t(kernel.size()), out);
    if (!r.ok || out != kernel)
        return "liblzma's stream does not decode back to the kernel";
    return "";
}

}  // namespace boot_image
