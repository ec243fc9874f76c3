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

// Why the loader could not boot this stream's header, or "" if it can.
std::string check_stream(const bytes& stream);

}  // namespace boot_image

#endif
