// Host side of the image build: the stream the loader carries and the
// one-segment ELF file the boot firmware loads.
#ifndef IMAGE_BOOT_IMAGE_H
#define IMAGE_BOOT_IMAGE_H
#include <cstdint>
#include <string>
#include <vector>

namespace boot_image {

using bytes = std::vector<uint8_t>;

// The boot image file around a segment linked for the link address and
// placed at the load address.
bytes write_elf(const bytes& segment);

// Compress a raw kernel as the carried stream: properties lc 1, lp 2, pb 2,
// 8 MiB dictionary, the real size in the header and no end marker. Returns
// an empty string on success, else why the kernel cannot be booted.
std::string compress_kernel(const bytes& kernel, bytes& stream);

// What decoding a stream at build time showed, for the build's summary.
struct stream_facts {
    uint32_t declared = 0;    // image_size the loader will read
    uint32_t decoded = 0;     // bytes the stream yields before it ends
    bool size_recorded = false;  // the header held no size: decoded was written in
};

// Why the loader could not boot this stream, or "" if it can. The stream is
// decoded the way the loader will decode it; a header that does not record
// the unpacked size gets the size its end marker gives.
std::string check_stream(bytes& stream, stream_facts& facts);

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
