// Real loader images for board tests: the image, its segment as the boot
// firmware sees it, and the symbols of the link behind it.
#ifndef TESTS_BOOT_BOOT_SUPPORT_H
#define TESTS_BOOT_BOOT_SUPPORT_H
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "board/board.h"

namespace boot_test {

struct loader_image {
    board::boot_segment segment;
    std::map<std::string, uint32_t> symbols;
    uint32_t sym(const std::string& name) const;  // throws when missing
};

// The bundled image (the loader around the demo kernel), built with the tree.
const loader_image& demo_image();
// The demo kernel as raw bytes, and compressed as the image build does.
const std::vector<uint8_t>& demo_kernel();
std::vector<uint8_t> demo_stream();

// The loader around a bootable stream padded with filler (input left over
// after decoding is ignored) so that the copy runs from the link address to
// link + copy_length and the segment ends fill_behind bytes before that.
loader_image padded_image(uint32_t copy_length, uint32_t fill_behind);

}  // namespace boot_test

#endif
