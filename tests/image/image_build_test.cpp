// The image build as a user drives it: what it refuses (one line naming the
// file and the reason, a failing exit and no image left, not even an earlier
// one), what it accepts, and the summary it ends with.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <sstream>

#include "board/board.h"
#include "image/boot_image.h"
#include "loader/memory_map.h"
#include "tests/support/carried_streams.h"
#include "tests/support/image_builder.h"

using namespace test_image;

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string quote(const std::string& s) { return shell_quote(s); }

std::string put(const std::string& name, const bytes& data) {
    std::string path = scratch_dir() + "/" + name;
    write_file(path, data);
    return path;
}

bytes with_data(bytes header, size_t data = 64) {
    header.resize(header.size() + data, 0);
    return header;
}

bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto& x : b) x = uint8_t(rng() >> 8);
    return b;
}

// A kernel-like body: the demo kernel, then code and data from the cross
// toolchain's C library, so that the stream has matches of every kind.
bytes demo_kernel_with(size_t extra) {
    bytes k = read_file(LOADER_BUILD_DIR "/demo/demo_kernel.bin");
    bytes lib = read_file("/usr/mips-linux-gnu/lib/libc.so.6");
    if (k.empty() || lib.size() < extra)
        throw std::runtime_error("demo kernel or MIPS C library missing");
    k.insert(k.end(), lib.begin(), lib.begin() + std::ptrdiff_t(extra));
    return k;
}

bytes carried(const bytes& kernel) {
    bytes s;
    std::string why = boot_image::compress_kernel(kernel, s);
    if (!why.empty())
        throw std::runtime_error(why);
    return s;
}

// What a standard tool writes from data: xz --format=lzma, xz, gzip.
bytes tool_output(const std::string& tool, const bytes& data, const std::string& name) {
    std::string in = put(name + ".in", data), out = scratch_dir() + "/" + name + ".out";
    int status = 0;
    std::string msg = run_command(tool + " -c " + quote(in) + " > " + quote(out) + " 2>&1", &status);
    if (status != 0)
        throw std::runtime_error(tool + " failed: " + msg);
    bytes b = read_file(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    return b;
}

struct run_result {
    int status = 0;
    std::string output;
};

// build-image.sh as make image runs it, from the user's file to out.
run_result build_image(const std::string& out, const std::string& args, const std::string& cross = LOADER_CROSS_COMPILE) {
    run_result r;
    r.output = run_command("BUILD=" + quote(LOADER_BUILD_DIR) + " CROSS_COMPILE=" + quote(cross) + " " +
                               quote(LOADER_SOURCE_DIR "/image/build-image.sh") + " " + quote(out) + " " + args +
                               " 2>&1",
                           &r.status);
    return r;
}

// make image itself, in a build folder of its own: a check that let CMake
// run would configure that folder, not the one the tests run from.
run_result make_image(const std::string& out, const std::string& kernel, const std::string& cross) {
    run_result r;
    r.output = run_command("env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS make -s -C " + quote(LOADER_SOURCE_DIR) +
                               " image BUILD=" + quote(scratch_dir() + "/make-image-build") + " IMAGE=" + quote(out) +
                               " KERNEL=" + quote(kernel) + " CROSS_COMPILE=" + quote(cross) + " 2>&1",
                           &r.status);
    // make's own closing "make: *** [...] Error 1" is not the build's report.
    std::istringstream in(r.output);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.rfind("make: *** ", 0) != 0)
            kept += line + "\n";
    r.output = kept;
    return r;
}

std::string lines_of(const std::string& s) { return std::to_string(std::count(s.begin(), s.end(), '\n')); }

TEST(image_build, refuses_what_cannot_boot_in_one_line_and_leaves_no_image) {
    const uint32_t max = mm::max_image_size;
    const bytes kernel = demo_kernel_with(60000);
    const bytes good = carried(kernel);

    bytes cut(good.begin(), good.end() - 40);
    bytes flipped = good;
    flipped[good.size() / 2] ^= 0x40;
    // Coded against a history the loader does not have: its first match
    // reaches before the first output byte.
    const bytes history = random_bytes(4096, 7);
    bytes before_start = carried_stream_after(history, bytes(history.begin(), history.begin() + 2000));
    bytes no_end_marker = carried_stream(kernel);
    std::fill(no_end_marker.begin() + 5, no_end_marker.begin() + 13, 0xFF);
    bytes marker_first = stream_with_end_marker({}, 100);
    // Decodes, but with the data behind it the segment outgrows the room
    // between the load and the link address.
    bytes too_long = good;
    too_long.resize(max - 4096, 0x5A);
    built probe = from_stream(good, "refusals-probe");
    ASSERT_TRUE(probe.ok) << probe.output;
    const uint32_t too_long_by = probe.symbols.at("stream_start") - mm::link_address + uint32_t(too_long.size()) - max;

    const std::string big = scratch_dir() + "/big.bin";
    write_file(big, {});
    ASSERT_EQ(::truncate(big.c_str(), off_t(max) + 1), 0);
    bytes elf = {0x7F, 'E', 'L', 'F', 1, 2, 1};
    elf.resize(4096, 0);
    const bytes xz = tool_output("xz --format=xz", kernel, "refusals-xz");
    const bytes gz = tool_output("gzip", kernel, "refusals-gz");
    const bytes alone = tool_output("xz --format=lzma", kernel, "refusals-lzma");

    enum how { kernel_file, stream_file, make_cross, host_cross };
    const struct {
        how kind;
        std::string name;  // file under the scratch folder, or a path as it is
        std::function<bytes()> data;
        std::string why;
    } cases[] = {
        {kernel_file, "empty.bin", [] { return bytes{}; }, "kernel image is empty"},
        {kernel_file, big, nullptr, "larger than the 24772608 bytes"},
        {kernel_file, "vmlinux", [&] { return elf; }, "an ELF file, not a raw image: give the raw image, e.g. "},
        {kernel_file, "kernel.xz", [&] { return xz; }, "an .xz container, not a raw image"},
        {kernel_file, "kernel.gz", [&] { return gz; }, "gzip data, not a raw image"},
        {kernel_file, "kernel.lzma", [&] { return alone; }, "an .lzma stream, not a raw image"},
        {kernel_file, scratch_dir() + "/no-such-kernel.bin", nullptr, "no such file"},
        {kernel_file, scratch_dir(), nullptr, "not a regular file"},
        {stream_file, "short.lzma", [] { return bytes(12, 0); }, "shorter than the 13-byte"},
        {stream_file, "props225.lzma", [] { return with_data(stream_header(225, 1 << 23, 100)); },
         "properties byte 225"},
        {stream_file, "props255.lzma", [] { return with_data(stream_header(255, 1 << 23, 100)); },
         "properties byte 255"},
        {stream_file, "toobig.lzma", [&] { return with_data(stream_header(0x6D, 1 << 23, max + 1ull)); },
         "larger than"},
        {stream_file, "high.lzma", [] { return with_data(stream_header(0x6D, 1 << 23, 1ull << 32)); },
         "larger than"},
        {stream_file, "size0.lzma", [] { return with_data(stream_header(0x6D, 1 << 23, 0)); },
         "declares an unpacked size of 0"},
        {stream_file, "nodata.lzma", [] { return stream_header(0x6D, 1 << 23, 100); }, "no range-coded data"},
        {stream_file, "cut.lzma", [&] { return cut; },
         "does not decode: data error at coded byte " + std::to_string(cut.size() - 13) + " of " +
             std::to_string(cut.size() - 13) + " (the coded data runs out)"},
        {stream_file, "flipped.lzma", [&] { return flipped; }, "does not decode: data error at coded byte "},
        {stream_file, "before-start.lzma", [&] { return before_start; }, "does not decode: data error at coded byte"},
        {stream_file, "marker-first.lzma", [&] { return marker_first; }, "decodes to nothing"},
        {stream_file, "unknown-no-marker.lzma", [&] { return no_end_marker; },
         "unpacked size is not recorded (all ones) and the coded data runs out after"},
        {stream_file, "kernel.xz", [&] { return xz; }, "an .xz container, not .lzma: make it with xz --format=lzma"},
        {stream_file, "kernel.gz", [&] { return gz; }, "gzip data, not .lzma"},
        {stream_file, "vmlinux", [&] { return elf; }, "an ELF file, not .lzma"},
        {stream_file, "too-long.lzma", [&] { return too_long; }, 
         std::to_string(too_long_by) + " bytes too long: placed at 0x80060000"},
        {make_cross, "mipsel-no-such-linux-gnu-", nullptr, "mipsel-no-such-linux-gnu-gcc: not found"},
        {host_cross, "x86_64-linux-gnu-", nullptr, "x86_64-linux-gnu-gcc: builds for x86_64"},
    };
    const std::string out = scratch_dir() + "/refused.elf";
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = c.name[0] == '/' ? c.name : scratch_dir() + "/" + c.name;
        if (c.data)
            write_file(file, c.data());
        // An earlier build's image, which the refusal must take away.
        write_file(out, bytes(16, 1));
        write_file(out + ".linked", bytes(16, 1));

        run_result r;
        switch (c.kind) {
        case kernel_file: r = build_image(out, "--kernel " + quote(file)); break;
        case stream_file: r = build_image(out, "--stream " + quote(file)); break;
        case make_cross: file = c.name + "gcc"; r = make_image(out, big, c.name); break;
        case host_cross:
            if (run_command("command -v " + c.name + "gcc").empty())
                continue;
            file = c.name + "gcc";
            r = build_image(out, "--kernel " + quote(big), c.name);
            break;
        }
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.output.find(file + ": "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.why), std::string::npos) << r.output;
        EXPECT_EQ(lines_of(r.output), "1") << r.output;
        EXPECT_FALSE(exists(out));
        EXPECT_FALSE(exists(out + ".linked"));
        EXPECT_FALSE(exists(out + ".tmp"));
    }
}

// Unreadable for whoever builds: as root, that takes root without the
// capabilities that pass over file permissions.
TEST(image_build, refuses_an_unreadable_file) {
    std::string path = put("unreadable.bin", bytes(2048, 0));
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    std::string prefix;
    if (::access(path.c_str(), R_OK) == 0) {
        prefix = "setpriv --inh-caps=-all --bounding-set=-dac_override,-dac_read_search -- ";
        std::string probe = run_command(prefix + "sh -c " +
                                        quote("test ! -r \"$0\" && test -x \"$1\" && echo ok") + " " + quote(path) +
                                        " " + quote(LOADER_SOURCE_DIR "/image/build-image.sh") + " 2>/dev/null");
        if (probe != "ok\n") {
            ::chmod(path.c_str(), 0644);
            GTEST_SKIP() << "cannot drop the capabilities that let this user read a mode-000 file";
        }
    }
    const std::string out = scratch_dir() + "/refused-unreadable.elf";
    write_file(out, bytes(16, 1));
    int status = 0;
    std::string msg = run_command(prefix + "env BUILD=" + quote(LOADER_BUILD_DIR) + " CROSS_COMPILE=" +
                                      quote(LOADER_CROSS_COMPILE) + " " +
                                      quote(LOADER_SOURCE_DIR "/image/build-image.sh") + " " + quote(out) +
                                      " --kernel " + quote(path) + " 2>&1",
                                  &status);
    ::chmod(path.c_str(), 0644);
    EXPECT_NE(status, 0);
    EXPECT_EQ(msg, "build-image: " + path + ": not readable\n");
    EXPECT_FALSE(exists(out));
}

std::string summary_of(const built& b) {
    size_t at = b.output.rfind("wrote ");
    return at == std::string::npos ? "" : b.output.substr(at);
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
    // One summary line; the table for lc 1, lp 2 ends 31,960 bytes above
    // the stack top.
    char ram[64];
    std::snprintf(ram, sizeof ram, "RAM used up to physical 0x%08x", b.symbols.at("prob_table_base") + 31960 - 0x80000000);
    EXPECT_EQ(lines_of(b.output), "1") << b.output;
    EXPECT_EQ(summary_of(b).rfind("wrote " + b.elf + ": kernel 3000 bytes, stream ", 0), 0u) << b.output;
    EXPECT_NE(b.output.find(ram), std::string::npos) << b.output;

    std::string max = scratch_dir() + "/max-kernel.bin";
    write_file(max, {});
    ASSERT_EQ(::truncate(max.c_str(), off_t(mm::max_image_size)), 0);
    EXPECT_TRUE(from_kernel(max, "max-kernel").ok);
}

// What the loader accepts stays accepted, and the summary says what the
// build did about it.
TEST(image_build, accepts_what_the_loader_boots_and_says_so) {
    const bytes kernel = demo_kernel_with(20000);
    const struct {
        const char* name;
        bytes stream;
        std::string note;
    } cases[] = {
        {"max.lzma", carried_stream(bytes(mm::max_image_size, 0)), ""},
        {"early-marker.lzma", stream_with_end_marker(kernel, 30000), "; its end marker ends decoding at " +
                                                                       std::to_string(kernel.size()) +
                                                                       " of the 30000 declared bytes"},
        {"lc8lp4.lzma", [] {
             bytes s = stream_header(224, 1 << 16, 1);
             s.insert(s.end(), {0, 0, 0, 0, 0, 0});  // a literal 0 from an all-zero code
             return s;
         }(), ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        built b = from_stream_checked(put(c.name, c.stream), std::string("accepted-") + c.name);
        ASSERT_TRUE(b.ok) << b.output;
        EXPECT_EQ(lines_of(b.output), "1") << b.output;
        if (!c.note.empty())
            EXPECT_NE(summary_of(b).find(c.note), std::string::npos) << b.output;
        else
            EXPECT_EQ(summary_of(b).find(';'), std::string::npos) << b.output;
    }
}

// xz --format=lzma records no size; the build takes it from the end
// marker, writes it into the carried copy only, and the kernel boots
// byte-exact on the board.
TEST(image_build, an_unrecorded_size_is_taken_from_the_end_marker_and_boots) {
    const bytes kernel = demo_kernel_with(200000);
    const bytes file = tool_output("xz --format=lzma", kernel, "xz-alone");
    ASSERT_EQ(bytes(file.begin() + 5, file.begin() + 13), bytes(8, 0xFF));
    const std::string path = put("xz-alone.lzma", file);
    built b = from_stream_checked(path, "xz-alone");
    ASSERT_TRUE(b.ok) << b.output;
    EXPECT_NE(summary_of(b).find("; the header recorded no size: the " + std::to_string(kernel.size()) +
                                 " bytes up to the end marker were written into the carried copy"),
              std::string::npos)
        << b.output;
    EXPECT_EQ(read_file(path), file);

    board::boot_segment seg = board::read_boot_image_file(b.elf);
    const size_t at = b.symbols.at("stream_start") - mm::link_address;
    bytes size(8, 0);
    for (int i = 0; i < 8; i++) size[size_t(i)] = uint8_t(uint64_t(kernel.size()) >> (8 * i));
    EXPECT_EQ(bytes(seg.bytes.begin() + std::ptrdiff_t(at) + 5, seg.bytes.begin() + std::ptrdiff_t(at) + 13), size);

    board::machine m;
    m.load(seg);
    board::ending end = m.boot();
    ASSERT_EQ(end.kind, board::ending_kind::kernel_entered) << end.describe();
    EXPECT_EQ(m.read(mm::kernel_load_address, kernel.size()), kernel);
    m.follow_kernel(200000);
    EXPECT_NE(m.console().find("Demo kernel running at 80060000"), std::string::npos) << m.console();
}

}  // namespace
