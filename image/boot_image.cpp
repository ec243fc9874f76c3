// The image build's host side: the boot image file, written field by field
// (every ELF field big-endian, whatever the host), and the checks that make
// sure the stream it carries boots.
#include "image/boot_image.h"

#include <lzma.h>

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "loader/memory_map.h"
#include "lzma/lzma_core.h"
#include "lzma/stream_format.h"

namespace boot_image {
namespace {

constexpr uint32_t segment_offset = 0x1000;

// The ELF file's fields, most significant byte first.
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

using lzma::header_size;

// The room between the load and the link address, a whole number of lines:
// the copy, which rounds the segment up to the state area, fits exactly
// when the segment does.
constexpr uint32_t link_room = mm::link_address - mm::load_address;
static_assert(link_room % mm::state_align == 0, "copy rounding");

uint32_t le32(const bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

uint64_t le64(const bytes& b, size_t at) { return le32(b, at) | uint64_t(le32(b, at + 4)) << 32; }

uint32_t be32(const bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

bool starts_with(const bytes& b, std::initializer_list<uint8_t> magic) {
    return b.size() >= magic.size() && std::equal(magic.begin(), magic.end(), b.begin());
}

std::string str(uint64_t v) { return std::to_string(v); }

std::string hex(uint32_t v, int digits = 8) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%0*x", digits, v);
    return s;
}

// A file of another kind, named for the user with what to give instead.
struct other_kind {
    std::string what;
    std::string as_kernel;  // advice when it was given as the raw kernel
    std::string as_stream;  // advice when it was given as the .lzma stream
};

constexpr const char* from_vmlinux = "mips-linux-gnu-objcopy -O binary vmlinux kernel.bin";

// The legacy U-Boot header: 64 bytes, big-endian, magic first, then its own
// CRC-32 taken with that field zero. Only a CRC that checks makes the file a
// uImage: a raw kernel may start with the magic word and still boot.
constexpr uint32_t uimage_magic = 0x27051956;
constexpr size_t uimage_header_size = 64;
constexpr size_t uimage_type = 30, uimage_compression = 31;
constexpr uint8_t uimage_kernel = 2;

bool is_uimage(const bytes& b) {
    if (b.size() < uimage_header_size || be32(b, 0) != uimage_magic)
        return false;
    bytes h(b.begin(), b.begin() + uimage_header_size);
    std::fill(h.begin() + 4, h.begin() + 8, 0);
    return lzma_crc32(h.data(), h.size(), 0) == be32(b, 4);
}

other_kind uimage_kind(const bytes& b) {
    const std::string name = "a uImage (legacy U-Boot header) around ";
    std::string what, advice;
    const uint8_t compression = b[uimage_type] == uimage_kernel ? b[uimage_compression] : 0xFF;
    switch (compression) {
    case 0:
        what = name + "an uncompressed image";
        advice = "the raw image follows its 64-byte header: tail -c +65 uImage > kernel.bin, then KERNEL=kernel.bin";
        break;
    case 1:
    case 2: {
        const char* tool = compression == 1 ? "gunzip" : "bunzip2";
        what = name + (compression == 1 ? "gzip data" : "bzip2 data");
        advice = std::string("the kernel follows its 64-byte header: tail -c +65 uImage | ") + tool +
                 " > kernel.bin, then KERNEL=kernel.bin";
        break;
    }
    case 3:
        what = name + "LZMA data";
        advice = "an .lzma stream follows its 64-byte header: tail -c +65 uImage > kernel.lzma, then "
                 "KERNEL_LZMA=kernel.lzma";
        break;
    default:
        what = name + "a kernel";
        advice = std::string("give the raw image instead, e.g. ") + from_vmlinux;
    }
    return {what, advice, advice};
}

// What kind of file this is when it is plainly not a raw MIPS image or a
// .lzma stream: a container or compressor's magic, or a word no MIPS32
// processor executes (0xd00dfeed).
std::optional<other_kind> kind_of(const bytes& b) {
    const std::string uncompressed = "give the kernel uncompressed", raw = "give the raw image as KERNEL=";
    if (starts_with(b, {0x7F, 'E', 'L', 'F'}))
        return other_kind{"an ELF file", std::string("give the raw image, e.g. ") + from_vmlinux,
                          "give the raw image (mips-linux-gnu-objcopy -O binary) as KERNEL="};
    if (is_uimage(b))
        return uimage_kind(b);
    if (starts_with(b, {0xD0, 0x0D, 0xFE, 0xED}))
        return other_kind{"a flattened device tree or FIT image",
                          "give the kernel's raw image (a FIT holds it as one of its images: dumpimage -l lists them)",
                          "give the kernel's raw image as KERNEL= (a FIT holds it as one of its images: dumpimage -l "
                          "lists them)"};
    if (starts_with(b, {0xFD, '7', 'z', 'X', 'Z', 0x00}))
        return other_kind{"an .xz container", uncompressed,
                          "make it with xz --format=lzma, or give the raw image as KERNEL="};
    if (starts_with(b, {0x1F, 0x8B}))
        return other_kind{"gzip data", uncompressed, raw};
    if (starts_with(b, {'B', 'Z', 'h'}) && b.size() > 3 && b[3] >= '1' && b[3] <= '9')
        return other_kind{"bzip2 data", uncompressed, raw};
    if (starts_with(b, {0x28, 0xB5, 0x2F, 0xFD}))
        return other_kind{"zstd data", uncompressed, raw};
    return std::nullopt;
}

// Header fields no LZMA encoder writes, for telling a raw kernel given as a
// stream from a damaged stream. liblzma, xz and the LZMA SDK write a
// dictionary size of 2^n or 2^n + 2^(n-1) from 4 KiB on, the SDK a multiple
// of 1 MiB from 4 MiB on; every encoder's coded data starts with a zero
// byte; and no kernel is 2^38 bytes long. Empty when nothing is amiss.
std::string unlike_an_encoder(const bytes& b) {
    const uint32_t dict = le32(b, lzma::dictionary_offset);
    bool dict_ok = dict >= (4u << 20) && dict % (1u << 20) == 0;
    for (uint32_t n = 12; n < 32 && !dict_ok; n++)
        dict_ok = dict == 1u << n || dict == (1u << n) + (1u << (n - 1));
    const uint64_t size = le64(b, lzma::unpacked_size_offset);
    std::string off;
    auto add = [&](const std::string& s) { off += (off.empty() ? "" : ", ") + s; };
    if (!dict_ok)
        add("dictionary size " + hex(dict));
    if (size != ~0ull && size >> 38)
        add("unpacked size " + str(size));
    if (b.size() > header_size && b[header_size] != 0)
        add("first coded byte " + hex(b[header_size], 2) + " where encoders write 0");
    if (!off.empty() && b[0] >= lzma::properties_limit)
        off = "properties byte " + str(b[0]) + ", " + off;
    return off;
}

std::string too_large(const std::string& what, uint64_t size) {
    return what + " of " + str(size) + " bytes is larger than the " + str(mm::max_image_size) +
           " bytes that fit below the loader";
}

// Decodes the coded data behind the header as the loader will: the core the
// loader runs, with capacity bytes of output.
lzma::decode_result decode(const bytes& stream, const stream_header& h, uint32_t capacity, bytes& out) {
    std::vector<uint32_t> table(lzma::table_entries(h.lc, h.lp));
    out.assign(capacity, 0);
    const uint8_t* in = stream.data() + header_size;
    return lzma::decode_stream(in, stream.data() + stream.size(), out.data(), capacity, h.lc, h.lp, h.pb,
                               table.data());
}

bool runs_out(const lzma::decode_result& r, const bytes& stream) { return r.in_used == stream.size() - header_size; }

// Where the stream's bytes end in the file. A last renormalisation, never
// done, may leave one flush byte unread; an encoder writes it as 0, so it
// reads as padding.
uint32_t end_of(const lzma::decode_result& r) { return header_size + r.in_used; }

// Damage and a file that never was a stream look the same to the decoder
// once the header passes: the message names both.
std::string data_error(const lzma::decode_result& r, const bytes& stream, const std::string& of) {
    return "does not decode: data error at coded byte " + str(r.in_used) + " of " + str(stream.size() - header_size) +
           (runs_out(r, stream) ? " (the coded data runs out: damaged or cut short)" : "") + ", after " +
           str(r.out_written) + of +
           (runs_out(r, stream) ? "" : " (damaged, or not an .lzma stream: a raw kernel goes in KERNEL=)");
}

constexpr const char* remake = "make the stream from the raw image instead: make image KERNEL=raw.bin";

// Everything behind the header: the size it declares and whether the coded
// data decodes to it and ends there.
std::string check_coded(bytes& stream, stream_facts& facts) {
    stream_header h;
    if (!read_header(stream, h))
        return "properties byte " + str(stream[0]) + " is not valid LZMA (must be below 225)";
    const uint64_t size = h.size;
    const bool unknown = size == ~0ull;
    if (!unknown && size > mm::max_image_size)
        return too_large("unpacked size", size);
    if (size == 0)
        return "declares an unpacked size of 0: there is no kernel to start";
    if (stream.size() < header_size + lzma::range_init_bytes)
        return "no range-coded data behind the header";

    bytes out;
    if (unknown) {
        // One byte more than fits: an end marker right at the limit still shows.
        lzma::decode_result r = decode(stream, h, mm::max_image_size + 1, out);
        if (!r.ok && runs_out(r, stream))
            return "unpacked size is not recorded (all ones) and the coded data runs out after " +
                   str(r.out_written) + " bytes without an end marker (damaged, cut short, or made without one): " +
                   remake;
        if (!r.ok)
            return data_error(r, stream, " bytes");
        if (r.out_written > mm::max_image_size)
            return "unpacked size is not recorded (all ones) and no end marker comes within the " +
                   str(mm::max_image_size) + " bytes that fit below the loader: the kernel is too large";
        facts.size_recorded = true;
        facts.declared = facts.decoded = r.out_written;
        facts.end = end_of(r);
        write_unpacked_size(stream, r.out_written);
    } else {
        facts.declared = uint32_t(size);
        lzma::decode_result r = decode(stream, h, facts.declared, out);
        if (!r.ok)
            return data_error(r, stream, " of " + str(size) + " bytes");
        facts.decoded = r.out_written;
        facts.end = end_of(r);
        // At the declared size the data must be over: the code back at 0, as
        // an encoder's flush leaves it, or an end marker next. Anything else
        // is a longer stream given a smaller size, whose kernel would boot
        // with its end missing.
        if (r.out_written == facts.declared && r.code != 0) {
            lzma::decode_result next = decode(stream, h, facts.declared + 1, out);
            if (!next.ok || next.out_written != facts.declared)
                return "the header declares " + str(size) +
                       " bytes but the stream holds more: its coded data does not end there";
            facts.end = end_of(next);
        }
    }
    // The loader would start its own old copy, left where it was loaded.
    if (facts.decoded == 0)
        return "decodes to nothing: the stream's end marker comes first";
    // Flash images pad a stream with erased (0xFF) or zero bytes. Anything
    // else behind its end means it is no whole stream: the start of a raw
    // kernel can decode to a few kilobytes and stop there.
    const size_t end = std::min(stream.size(), size_t(facts.end));
    const auto junk = std::find_if(stream.begin() + std::ptrdiff_t(end), stream.end(),
                                   [](uint8_t b) { return b != 0x00 && b != 0xFF; });
    if (junk != stream.end())
        return "the stream ends at byte " + str(facts.end) + " of " + str(stream.size()) +
               ", but from byte " + str(uint64_t(junk - stream.begin())) +
               " on the file holds data, not padding (0x00 or 0xFF): not a whole .lzma stream (a raw kernel goes "
               "in KERNEL=)";
    return "";
}

}  // namespace

bytes lzma_alone_header(uint8_t properties, uint32_t dictionary, uint64_t unpacked_size) {
    bytes h{properties};
    for (int i = 0; i < 4; i++) h.push_back(uint8_t(dictionary >> (8 * i)));
    for (int i = 0; i < 8; i++) h.push_back(uint8_t(unpacked_size >> (8 * i)));
    return h;
}

void write_unpacked_size(bytes& stream, uint64_t unpacked_size) {
    for (int i = 0; i < 8; i++)
        stream[lzma::unpacked_size_offset + size_t(i)] = uint8_t(unpacked_size >> (8 * i));
}

bool read_header(const bytes& stream, stream_header& h) {
    if (stream.size() < header_size || stream[0] >= lzma::properties_limit)
        return false;
    const uint32_t d = stream[0];
    h = {d % 9, d / 9 % 5, d / 45, le64(stream, lzma::unpacked_size_offset)};
    return true;
}

std::string check_stream(bytes& stream, stream_facts& facts) {
    if (auto kind = kind_of(stream))
        return kind->what + ", not .lzma: " + kind->as_stream;
    if (stream.size() < header_size)
        return "shorter than the 13-byte LZMA header";
    std::string why = check_coded(stream, facts);
    if (!why.empty()) {
        std::string off = unlike_an_encoder(stream);
        if (!off.empty())
            return "does not look like an .lzma stream (" + off + "): a raw kernel goes in KERNEL=";
    }
    return why;
}

bool is_bootable_stream(const bytes& file) {
    if (file.size() < header_size || kind_of(file))
        return false;
    bytes stream = file;
    stream_facts facts;
    return check_coded(stream, facts).empty();
}

std::string check_kernel_size(uint64_t size) {
    if (size == 0)
        return "kernel image is empty";
    return size > mm::max_image_size ? too_large("kernel image", size) : "";
}

std::string check_stream_size(uint64_t size) {
    // The loader's code comes in front of it in the same room.
    if (size < link_room)
        return "";
    return "stream of " + str(size) + " bytes does not fit: the segment, the loader and the stream behind it, "
           "holds at most " + str(link_room) + " bytes";
}

std::string check_segment(uint32_t length) {
    if (length <= link_room)
        return "";
    return "segment of " + str(length) + " bytes is " + str(length - link_room) +
           " bytes too long: placed at 0x80060000, start-up's copy of it to 0x81800000 would overlap its own "
           "source (" + str(link_room) + " bytes fit)";
}

uint32_t ram_end(uint32_t segment_length, uint32_t stream_length, uint32_t lc, uint32_t lp) {
    const mm::link_layout l = mm::layout_for(mm::link_address + segment_length - stream_length, stream_length);
    return l.prob_table + lzma::table_entries(lc, lp) * 4;
}

std::string compress_kernel(const bytes& kernel, bytes& stream) {
    std::string why = check_kernel_size(kernel.size());
    if (!why.empty())
        return why;
    if (auto kind = kind_of(kernel))
        return kind->what + ", not a raw image: " + kind->as_kernel;
    if (is_bootable_stream(kernel))
        return "an .lzma stream, not a raw image: give it as a ready stream (KERNEL_LZMA=)";

    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, 6))
        return "liblzma rejected the preset";
    opt.dict_size = carried_dictionary;
    opt.lc = carried_lc;
    opt.lp = carried_lp;
    opt.pb = carried_pb;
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

    stream = lzma_alone_header(carried_properties, carried_dictionary, kernel.size());
    stream.insert(stream.end(), coded.begin(), coded.begin() + std::ptrdiff_t(coded_size));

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
