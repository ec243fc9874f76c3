// Builds and reads the loader images the board tests boot.
#include "tests/boot/boot_support.h"

#include <unistd.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <stdexcept>

#include "image/boot_image.h"
#include "loader/memory_map.h"
#include "tests/support/image_builder.h"

namespace boot_test {
namespace {

// Runs the cross nm on the linked file and maps each name to its address. If a name is listed
// twice, the last line wins.
std::map<std::string, uint32_t> read_symbols(const std::string& linked) {
    std::map<std::string, uint32_t> out;
    std::istringstream nm(test_image::run_command("'" LOADER_CROSS_COMPILE "nm' '" + linked + "'"));
    std::string line;
    while (std::getline(nm, line)) {
        std::istringstream f(line);
        std::string value, type, name;
        // An undefined symbol has no value column, so the third read fails and the line is
        // skipped. A value such as ffffffff80060000 is parsed as 64 bits and cut to 0x80060000.
        if (f >> value >> type >> name)
            out[name] = uint32_t(std::stoull(value, nullptr, 16));  // nm shows kseg0 sign-extended
    }
    return out;
}

// Both files must come from the same build, or the symbols would not match the bytes in the
// segment.
loader_image read_image(const std::string& elf, const std::string& linked) {
    loader_image img;
    img.segment = board::read_boot_image_file(elf);
    img.symbols = read_symbols(linked);
    return img;
}

}  // namespace

uint32_t loader_image::sym(const std::string& name) const {
    auto it = symbols.find(name);
    if (it == symbols.end())
        throw std::runtime_error("no symbol " + name + " in the loader's link");
    return it->second;
}

// Read once, on the first call; later calls share the same object.
const loader_image& demo_image() {
    static const loader_image img = read_image(LOADER_BUILD_DIR "/target/demo-loader.elf",
                                               LOADER_BUILD_DIR "/target/demo-loader.elf.linked");
    return img;
}

const std::vector<uint8_t>& demo_kernel() {
    static const std::vector<uint8_t> k = test_image::read_file(LOADER_BUILD_DIR "/demo/demo_kernel.bin");
    return k;
}

// Compressed anew on each call and returned by value, so padded_image can append to its own copy.
std::vector<uint8_t> demo_stream() {
    std::vector<uint8_t> stream;
    std::string why = boot_image::compress_kernel(demo_kernel(), stream);
    if (!why.empty())
        throw std::runtime_error("compressing the demo kernel: " + why);
    return stream;
}

loader_image padded_image(uint32_t copy_length, uint32_t fill_behind) {
    // The stream starts where the loader's messages end, the same in every
    // link of this loader.
    const uint32_t stream_start = demo_image().sym("stream_start");
    // With a copy length of 5,033,344 and 15 bytes behind, the image ends 5,033,329 bytes past the
    // link address.
    const uint32_t image_end = mm::link_address + copy_length - fill_behind;
    std::vector<uint8_t> stream = demo_stream();
    // Also keeps the unsigned subtraction below from wrapping. An exact fit passes and gets no
    // padding.
    if (image_end < stream_start + stream.size())
        throw std::runtime_error("copy length too small for the demo stream");
    // Seeded with the length, so the same length always gets the same filler.
    std::mt19937 rng(copy_length);
    while (stream.size() < image_end - stream_start)
        stream.push_back(uint8_t(rng()));

    // Per process: ctest runs the tests of one binary side by side.
    std::string name = "boot-padded-" + std::to_string(copy_length) + "-" + std::to_string(getpid());
    test_image::built b = test_image::from_stream(stream, name);
    if (!b.ok)
        throw std::runtime_error("image build failed: " + b.output);
    loader_image img = read_image(b.elf, b.linked);
    // The segment and symbols are in memory by now, so the files can go.
    for (const std::string& f : {b.elf, b.linked, test_image::scratch_dir() + "/" + name + ".lzma"})
        std::remove(f.c_str());
    return img;
}

}  // namespace boot_test
