// The image build's refusals: each bad input gets one line naming the file
// and the reason, a failing exit and no image file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "loader/memory_map.h"
#include "tests/support/image_builder.h"

using namespace test_image;

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string put(const std::string& name, const bytes& data) {
    std::string path = scratch_dir() + "/" + name;
    write_file(path, data);
    return path;
}

bytes with_data(bytes header, size_t data = 64) {
    header.resize(header.size() + data, 0);
    return header;
}

void expect_refused(const built& b, const std::string& file, const std::string& why) {
    EXPECT_FALSE(b.ok);
    EXPECT_NE(b.output.find(file), std::string::npos) << b.output;
    EXPECT_NE(b.output.find(why), std::string::npos) << b.output;
    EXPECT_EQ(std::count(b.output.begin(), b.output.end(), '\n'), 1) << b.output;
    EXPECT_FALSE(exists(b.elf)) << b.elf;
    EXPECT_FALSE(exists(b.elf + ".tmp"));
}

TEST(image_build, refuses_streams_the_loader_could_not_boot) {
    const uint32_t max = mm::max_image_size;
    const struct {
        const char* name;
        bytes stream;
        const char* why;
    } cases[] = {
        {"short.lzma", bytes(12, 0), "shorter than the 13-byte"},
        {"props225.lzma", with_data(stream_header(225, 1 << 23, 100)), "properties byte 225"},
        {"props255.lzma", with_data(stream_header(255, 1 << 23, 100)), "properties byte 255"},
        {"unknown.lzma", with_data(stream_header(0x5D, 1 << 23, ~0ull)), "not recorded"},
        {"toobig.lzma", with_data(stream_header(0x6D, 1 << 23, max + 1ull)), "larger than"},
        {"high.lzma", with_data(stream_header(0x6D, 1 << 23, 1ull << 32)), "larger than"},
        {"nodata.lzma", stream_header(0x6D, 1 << 23, 100), "no range-coded data"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = put(c.name, c.stream);
        expect_refused(from_stream_checked(path, std::string("refused-") + c.name), path, c.why);
    }
    // The largest size that fits is accepted.
    std::string path = put("max.lzma", with_data(stream_header(0x6D, 1 << 23, max)));
    EXPECT_TRUE(from_stream_checked(path, "accepted-max").ok);
}

TEST(image_build, refuses_kernels_it_cannot_carry) {
    std::string empty = put("empty.bin", {});
    expect_refused(from_kernel(empty, "refused-empty"), empty, "empty");

    std::string big = scratch_dir() + "/big.bin";
    write_file(big, {});
    ASSERT_EQ(::truncate(big.c_str(), off_t(mm::max_image_size) + 1), 0);
    expect_refused(from_kernel(big, "refused-big"), big, "larger than");

    std::string missing = scratch_dir() + "/no-such-kernel.bin";
    expect_refused(from_kernel(missing, "refused-missing"), missing, "no such file");
    expect_refused(from_kernel(scratch_dir(), "refused-dir"), scratch_dir(), "not a regular file");
}

TEST(image_build, refuses_a_wrong_toolchain_prefix) {
    std::string kernel = put("tiny.bin", bytes(2048, 0));
    std::string out = scratch_dir() + "/wrong-cross.elf";
    std::remove(out.c_str());
    int status = 0;
    std::string msg = run_command("BUILD='" LOADER_BUILD_DIR "' CROSS_COMPILE=no-such-prefix- '" LOADER_SOURCE_DIR
                                  "/image/build-image.sh' '" + out + "' --kernel '" + kernel + "' 2>&1",
                                  &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(msg.find("no-such-prefix-gcc: not found"), std::string::npos) << msg;
    EXPECT_FALSE(exists(out));
}

// A compressed kernel carries its real size, the carried properties and no
// end marker; the largest kernel that fits is accepted.
TEST(image_build, compresses_with_the_real_size_in_the_header) {
    bytes kernel(3000);
    for (size_t i = 0; i < kernel.size(); i++) kernel[i] = uint8_t(i * 7 / 3);
    std::string path = put("kernel3000.bin", kernel);
    built b = from_kernel(path, "compressed");
    ASSERT_TRUE(b.ok) << b.output;
    bytes file = read_file(b.elf);
    const size_t at = 0x1000 + (b.symbols.at("stream_start") - mm::link_address);
    EXPECT_EQ(file[at], 0x6D);
    EXPECT_EQ(bytes(file.begin() + at + 1, file.begin() + at + 13),
              bytes({0x00, 0x00, 0x80, 0x00, 0xB8, 0x0B, 0, 0, 0, 0, 0, 0}));

    std::string max = scratch_dir() + "/max-kernel.bin";
    write_file(max, {});
    ASSERT_EQ(::truncate(max.c_str(), off_t(mm::max_image_size)), 0);
    EXPECT_TRUE(from_kernel(max, "max-kernel").ok);
}

TEST(image_build, refuses_an_unreadable_file) {
    std::string path = put("unreadable.bin", bytes(2048, 0));
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    if (::access(path.c_str(), R_OK) != 0) {
        expect_refused(from_kernel(path, "refused-unreadable"), path, "not readable");
    } else {
        // Root reads a file of mode 000 all the same: build as an ordinary
        // user instead, so the refusal is still shown.
        if (run_command("command -v setpriv").empty()) {
            ::chmod(path.c_str(), 0644);
            GTEST_SKIP() << "running as root without setpriv to drop privileges";
        }
        built b;
        b.elf = scratch_dir() + "/refused-unreadable.elf";
        std::remove(b.elf.c_str());
        int status = 0;
        b.output = run_command("setpriv --reuid=65534 --regid=65534 --clear-groups env BUILD='" LOADER_BUILD_DIR
                               "' CROSS_COMPILE='" LOADER_CROSS_COMPILE "' '" LOADER_SOURCE_DIR
                               "/image/build-image.sh' '" + b.elf + "' --kernel '" + path + "' 2>&1",
                               &status);
        b.ok = status == 0;
        expect_refused(b, path, "not readable");
    }
    ::chmod(path.c_str(), 0644);
}

// A prefix whose tools exist but build for another processor.
TEST(image_build, refuses_a_toolchain_for_another_processor) {
    const std::string host_prefix = "x86_64-linux-gnu-";
    if (run_command("command -v " + host_prefix + "gcc").empty())
        GTEST_SKIP() << "no " << host_prefix << "gcc here";
    std::string kernel = put("tiny-host.bin", bytes(2048, 0));
    std::string out = scratch_dir() + "/host-cross.elf";
    std::remove(out.c_str());
    int status = 0;
    std::string msg = run_command("BUILD='" LOADER_BUILD_DIR "' CROSS_COMPILE=" + host_prefix + " '" LOADER_SOURCE_DIR
                                  "/image/build-image.sh' '" + out + "' --kernel '" + kernel + "' 2>&1",
                                  &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(msg.find(host_prefix + "gcc: builds for x86_64"), std::string::npos) << msg;
    EXPECT_NE(msg.find("not MIPS"), std::string::npos) << msg;
    EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 1) << msg;
    EXPECT_FALSE(exists(out));
    EXPECT_FALSE(exists(out + ".linked"));
}

}  // namespace
