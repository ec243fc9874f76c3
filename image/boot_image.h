// Host side of the image build: the stream the loader carries and the
// one-segment ELF file the boot firmware loads.
#ifndef IMAGE_BOOT_IMAGE_H
#define IMAGE_BOOT_IMAGE_H
#include <cstdint>
#include <string>
#include <vector>

namespace boot_image {

using bytes = std::vector<uint8_t>;

// The carried stream's coding: lc 1, lp 2, pb 2, an 8 MiB dictionary.
constexpr uint32_t carried_lc = 1, carried_lp = 2, carried_pb = 2;
constexpr uint8_t carried_properties = (carried_pb * 5 + carried_lp) * 9 + carried_lc;
constexpr uint32_t carried_dictionary = 8u << 20;

// RAM many AR7XXX/AR9XXX boards have; a boot reaching past it gets a warning.
constexpr uint32_t common_ram_size = 32u << 20;

// The boot image file around a segment linked for the link address and
// placed at the load address.
bytes write_elf(const bytes& segment);

// The 13-byte header of a .lzma stream, its fields little-endian.
bytes lzma_alone_header(uint8_t properties, uint32_t dictionary, uint64_t unpacked_size);
// Rewrites the unpacked size in a stream's header.
void write_unpacked_size(bytes& stream, uint64_t unpacked_size);

// Compress a raw kernel as the carried stream, with the real size in the
// header and no end marker. Returns an empty string on success, else why
// the kernel cannot be booted.
std::string compress_kernel(const bytes& kernel, bytes& stream);

// What decoding a stream at build time showed, for the build's summary.
struct stream_facts {
    uint32_t declared = 0;       // image_size the loader will read
    uint32_t decoded = 0;        // bytes the stream yields before it ends
    uint32_t end = 0;            // file bytes the stream takes, header included
    bool size_recorded = false;  // the header held no size: decoded was written in
};

// Why the loader could not boot this stream, or "" if it can. The stream is
// decoded the way the loader will decode it and must end where its header
// says, at the declared size or at an end marker up to it, with nothing but
// padding behind. A header that does not record the unpacked size gets the
// size its end marker gives.
std::string check_stream(bytes& stream, stream_facts& facts);

// True when check_stream would take the file as it stands: such a file
// given as a raw kernel is a mistake. Nothing less proves it, since a raw
// kernel's first bytes can read as a valid header.
bool is_bootable_stream(const bytes& file);

// Why a file of this size cannot be the kernel, or the stream, or "" if
// it can be: checked from the file's size before it is read.
std::string check_kernel_size(uint64_t size);
std::string check_stream_size(uint64_t size);

// Why a segment of this length cannot be placed at the load address and
// copied to the link address, or "" if it can.
std::string check_segment(uint32_t length);

// The 13-byte LZMA-alone header as the loader reads it.
struct stream_header {
    uint32_t lc, lp, pb;
    uint64_t size;  // all ones: not recorded
};
// False when the stream is shorter than its header or the properties byte
// is 225 or more, which the loader refuses.
bool read_header(const bytes& stream, stream_header& h);

// The highest RAM address (kseg0, exclusive) a boot of this segment touches:
// the end of the probability table for the stream's lc and lp.
uint32_t ram_end(uint32_t segment_length, uint32_t stream_length, uint32_t lc, uint32_t lp);

}  // namespace boot_image

#endif
