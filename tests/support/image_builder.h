// Test-side access to the image build: link the real loader around a chosen
// stream and read the boundaries the link gave it.
#ifndef TESTS_SUPPORT_IMAGE_BUILDER_H
#define TESTS_SUPPORT_IMAGE_BUILDER_H
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace test_image {

using bytes = std::vector<uint8_t>;

struct built {
    std::string elf;                          // the boot image file
    std::string linked;                       // the fully symbolled link beside it
    std::map<std::string, uint32_t> symbols;  // from the linked file
    std::string output;                       // what the build printed
    bool ok = false;
};

// Builds an image around stream, unchecked so that broken streams can be
// booted on purpose. name keeps parallel tests apart.
built from_stream(const bytes& stream, const std::string& name);
// Builds an image through the checked path, as make image does; env is put
// in front of the command (VAR=value words, quoted).
built from_kernel(const std::string& kernel_path, const std::string& name, const std::string& env = "");
built from_stream_checked(const std::string& stream_path, const std::string& name, const std::string& env = "");

bytes read_file(const std::string& path);
void write_file(const std::string& path, const bytes& data);
std::string run_command(const std::string& command, int* status = nullptr);
// s as one word of a shell command, whatever it holds.
std::string shell_quote(const std::string& s);
std::string scratch_dir();

// What the serial line carries for text: every LF followed by a CR.
std::string wire(const std::string& text);

// The 13-byte header of the loader's streams followed by coded data.
bytes stream_header(uint8_t properties, uint32_t dictionary, uint64_t unpacked_size);

}  // namespace test_image

#endif
