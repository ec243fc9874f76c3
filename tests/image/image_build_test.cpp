// The image build as a user drives it: what it refuses (one line naming the
// file and the reason, a failing exit, no image left, not even an earlier
// one, and every file the user gave as it was), what it accepts, and the
// summary it ends with.
#include <gtest/gtest.h>

#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "board/board.h"
#include "image/boot_image.h"
#include "loader/memory_map.h"
#include "lzma/lzma_core.h"
#include "lzma/stream_format.h"
#include "tests/support/carried_streams.h"
#include "tests/support/image_builder.h"

using namespace test_image;

namespace {

constexpr uint32_t max = mm::max_image_size;
// Between the load and the link address: the longest segment that boots.
constexpr uint32_t room = mm::link_address - mm::load_address;

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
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

bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Big-endian words, as the processor reads its instructions.
bytes words(std::initializer_list<uint32_t> ws) {
    bytes b;
    for (uint32_t w : ws)
        for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(w >> s));
    return b;
}

// Code and data from the cross toolchain's C library: what a kernel's body
// looks like to the coder.
bytes mips_code(size_t n) {
    bytes lib = read_file("/usr/mips-linux-gnu/lib/libc.so.6");
    if (lib.size() < 4096 + n)
        throw std::runtime_error("MIPS C library missing");
    return bytes(lib.begin() + 4096, lib.begin() + 4096 + std::ptrdiff_t(n));
}

// A kernel-like body: the demo kernel, then that code, so that the stream
// has matches of every kind.
bytes demo_kernel_with(size_t extra) {
    bytes k = read_file(LOADER_BUILD_DIR "/demo/demo_kernel.bin");
    if (k.empty())
        throw std::runtime_error("demo kernel missing");
    return k + mips_code(extra);
}

bytes carried(const bytes& kernel) {
    bytes s;
    std::string why = boot_image::compress_kernel(kernel, s);
    if (!why.empty())
        throw std::runtime_error(why);
    return s;
}

bytes with_declared_size(bytes s, uint64_t size) {
    boot_image::write_unpacked_size(s, size);
    return s;
}

// The legacy U-Boot header around data: 64 bytes, its CRC over itself.
bytes uimage(const bytes& data, uint8_t compression) {
    bytes h = words({0x27051956, 0, 0x5F000000, uint32_t(data.size()), 0x80060000, 0x80060000, 0});
    h.resize(28, 0);
    h.insert(h.end(), {5, 5, 2, compression});  // Linux, MIPS, kernel
    h.resize(64, 0);
    const uint32_t crc = lzma_crc32(h.data(), h.size(), 0);
    for (int i = 0; i < 4; i++) h[4 + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
    return h + data;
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

// build-image.sh as make image runs it; args follow the output's path.
run_result build_image(const std::string& out, const std::string& args, const std::string& cross = LOADER_CROSS_COMPILE,
                       const std::string& shell_prefix = "") {
    run_result r;
    r.output = run_command(shell_prefix + "BUILD=" + quote(LOADER_BUILD_DIR) + " CROSS_COMPILE=" + quote(cross) + " " +
                               quote(LOADER_SOURCE_DIR "/image/build-image.sh") + " " + quote(out) + " " + args +
                               " 2>&1",
                           &r.status);
    return r;
}

// make image itself, in a build folder of its own, with VAR=value words:
// a check that let CMake run would configure that folder, not the one the
// tests run from.
run_result make_image(const std::vector<std::string>& vars) {
    std::string cmd = "env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS make -s -C " + quote(LOADER_SOURCE_DIR) +
                      " image BUILD=" + quote(scratch_dir() + "/make-image-build");
    for (auto& v : vars) cmd += " " + quote(v);
    run_result r;
    r.output = run_command(cmd + " 2>&1", &r.status);
    // make's own closing "make: *** [...] Error 1" is not the build's report.
    std::istringstream in(r.output);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.rfind("make: *** ", 0) != 0)
            kept += line + "\n";
    r.output = kept;
    return r;
}

run_result mkimage(const std::string& args) {
    run_result r;
    r.output = run_command(quote(LOADER_BUILD_DIR "/bin/mkimage") + " " + args + " 2>&1", &r.status);
    return r;
}

std::string lines_of(const std::string& s) { return std::to_string(std::count(s.begin(), s.end(), '\n')); }

std::string summary_of(const built& b) {
    size_t at = b.output.rfind("wrote ");
    return at == std::string::npos ? "" : b.output.substr(at);
}

// What the build makes of a raw kernel's first words.
const struct {
    const char* name;
    bytes start;
} kernel_starts[] = {
    {"nop, j", words({0, 0x0801800C, 0})},
    {"nop, b", words({0, 0x10000003, 0})},
    {"nop, jal", words({0, 0x0C018010, 0})},
    {"nop, mfc0 Status", words({0, 0x40086000, 0})},
    {"nop, move", words({0, 0x03E02025, 0})},
    {"nop, lui/ori/jr", words({0, 0x3C1A8006, 0x375A0400, 0x03400008, 0})},
    {"b over zero words", words({0x10000100, 0}) + bytes(1024, 0)},
    {"nop, j, then zero words", words({0, 0x08018100, 0}) + bytes(2048, 0)},
    {"1 KiB of zero words", bytes(1024, 0)},
    {"the uImage magic with no header behind it", words({0x27051956, 0, 0})},
};

TEST(image_build, refuses_what_cannot_boot_in_one_line_and_leaves_no_image) {
    const bytes kernel = demo_kernel_with(60000);
    const bytes good = carried(kernel);
    const bytes raw_lui = kernel_starts[5].start + mips_code(20000);
    const bytes raw_j = kernel_starts[0].start + mips_code(20000);
    const bytes raw_j_zeros = kernel_starts[7].start + mips_code(20000);

    bytes cut(good.begin(), good.end() - 40);
    bytes flipped = good;
    flipped[good.size() / 2] ^= 0x40;
    // Coded against a history the loader does not have: its first match
    // reaches before the first output byte.
    const bytes history = random_bytes(4096, 7);
    bytes before_start = carried_stream_after(history, bytes(history.begin(), history.begin() + 2000));
    bytes no_end_marker = with_declared_size(carried_stream(kernel), ~0ull);
    bytes marker_first = stream_with_end_marker({}, 100);
    // An encoder's stream given a smaller size than it holds, as a hand-made
    // header can: the kernel would boot with its last 4 KiB missing.
    bytes lowered = with_declared_size(carried_stream(kernel), kernel.size() - 4096);
    // One byte more than fits below the loader, and no size in the header.
    bytes unknown_past_max = stream_with_end_marker(bytes(max + 1, 0), ~0ull);
    // Decodes, but with the padding behind it the segment is one byte longer
    // than the room between the load and the link address.
    built probe = from_stream(good, "refusals-probe");
    ASSERT_TRUE(probe.ok) << probe.output;
    const uint32_t code = probe.symbols.at("stream_start") - mm::link_address;
    bytes too_long = good;
    too_long.resize(room - code + 1, 0xFF);

    bytes elf = {0x7F, 'E', 'L', 'F', 1, 2, 1};
    elf.resize(4096, 0);
    const bytes xz = tool_output("xz --format=xz", kernel, "refusals-xz");
    const bytes gz = tool_output("gzip", kernel, "refusals-gz");
    const bytes alone = tool_output("xz --format=lzma", kernel, "refusals-lzma");
    const bytes fdt = words({0xD00DFEED, 0x00001000, 0x38}) + bytes(4084, 0);

    // The user's files live here; after every case each is as it was.
    const std::string user = scratch_dir() + "/refusals";
    run_command("rm -rf " + quote(user) + " && mkdir -p " + quote(user + "/dir"));
    std::map<std::string, bytes> files;
    auto given = [&](const std::string& name, const bytes& data) {
        std::string path = user + "/" + name;
        write_file(path, data);
        files[path] = data;
        return path;
    };
    const std::string k = given("kernel.bin", kernel), s = given("good.lzma", good);
    const std::string big = user + "/big.bin", huge = user + "/huge.bin";
    const std::string room_stream = user + "/room.lzma", under_room_stream = user + "/under-room.lzma";
    for (auto [path, size] : {std::pair{big, off_t(max) + 1}, std::pair{huge, off_t(2) << 30},
                              std::pair{room_stream, off_t(room)}, std::pair{under_room_stream, off_t(room) - 1}}) {
        write_file(path, {});
        ASSERT_EQ(::truncate(path.c_str(), size), 0);
    }
    given("dir/k.bin", kernel);
    given("image.elf.linked", kernel);
    const std::string fifo = user + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

    const std::string out = scratch_dir() + "/refused.elf";
    auto as_kernel = [&](const std::string& f) { return build_image(out, "--kernel " + quote(f)); };
    auto as_stream = [&](const std::string& f) { return build_image(out, "--stream " + quote(f)); };
    auto script = [&](const std::string& to, const std::string& args) { return build_image(to, args); };

    const struct {
        std::string file;  // the file the line names
        std::function<run_result()> run;
        std::string why;
        bool to_out = true;  // builds into out, so no image may be left there
    } cases[] = {
        // Kernels that are no raw image, or cannot fit.
        {given("empty.bin", {}), [&] { return as_kernel(user + "/empty.bin"); }, "kernel image is empty"},
        {big, [&] { return as_kernel(big); }, "kernel image of 24772609 bytes is larger than the 24772608 bytes"},
        // Refused from its size: read whole, it would need 2 GiB.
        {huge, [&] { return build_image(out, "--kernel " + quote(huge), LOADER_CROSS_COMPILE, "ulimit -v 1000000; "); },
         "kernel image of 2147483648 bytes is larger than"},
        {given("vmlinux", elf), [&] { return as_kernel(user + "/vmlinux"); },
         "an ELF file, not a raw image: give the raw image, e.g. "},
        {given("kernel.xz", xz), [&] { return as_kernel(user + "/kernel.xz"); }, "an .xz container, not a raw image"},
        {given("kernel.gz", gz), [&] { return as_kernel(user + "/kernel.gz"); }, "gzip data, not a raw image"},
        {given("uImage", uimage(good, 3)), [&] { return as_kernel(user + "/uImage"); },
         "a uImage (legacy U-Boot header) around LZMA data, not a raw image: an .lzma stream follows its 64-byte "
         "header: tail -c +65 uImage > kernel.lzma, then KERNEL_LZMA=kernel.lzma"},
        {given("uImage-plain", uimage(kernel, 0)), [&] { return as_kernel(user + "/uImage-plain"); },
         "around an uncompressed image, not a raw image: the raw image follows its 64-byte header"},
        {given("board.itb", fdt), [&] { return as_kernel(user + "/board.itb"); },
         "a flattened device tree or FIT image, not a raw image"},
        {user + "/no-such-kernel.bin", [&] { return as_kernel(user + "/no-such-kernel.bin"); }, "no such file"},
        {user + "/dir", [&] { return as_kernel(user + "/dir"); }, "not a regular file"},
        // Streams the loader could not boot.
        {given("short.lzma", bytes(12, 0)), [&] { return as_stream(user + "/short.lzma"); }, "shorter than the 13-byte"},
        {given("props225.lzma", with_data(stream_header(225, 1 << 23, 100))),
         [&] { return as_stream(user + "/props225.lzma"); }, "properties byte 225 is not valid LZMA"},
        {given("props255.lzma", with_data(stream_header(255, 1 << 23, 100))),
         [&] { return as_stream(user + "/props255.lzma"); }, "properties byte 255 is not valid LZMA"},
        {given("toobig.lzma", with_data(stream_header(0x6D, 1 << 23, max + 1ull))),
         [&] { return as_stream(user + "/toobig.lzma"); }, "unpacked size of 24772609 bytes is larger than"},
        {given("high.lzma", with_data(stream_header(0x6D, 1 << 23, 1ull << 32))),
         [&] { return as_stream(user + "/high.lzma"); }, "larger than"},
        {given("size0.lzma", with_data(stream_header(0x6D, 1 << 23, 0))),
         [&] { return as_stream(user + "/size0.lzma"); }, "declares an unpacked size of 0"},
        {given("nodata.lzma", stream_header(0x6D, 1 << 23, 100)), [&] { return as_stream(user + "/nodata.lzma"); },
         "no range-coded data"},
        {given("cut.lzma", cut), [&] { return as_stream(user + "/cut.lzma"); },
         "does not decode: data error at coded byte " + std::to_string(cut.size() - 13) + " of " +
             std::to_string(cut.size() - 13) + " (the coded data runs out: damaged or cut short)"},
        {given("flipped.lzma", flipped), [&] { return as_stream(user + "/flipped.lzma"); },
         "does not decode: data error at coded byte "},
        {given("before-start.lzma", before_start), [&] { return as_stream(user + "/before-start.lzma"); },
         "does not decode: data error at coded byte"},
        {given("marker-first.lzma", marker_first), [&] { return as_stream(user + "/marker-first.lzma"); },
         "decodes to nothing"},
        {given("lowered.lzma", lowered), [&] { return as_stream(user + "/lowered.lzma"); },
         "the header declares " + std::to_string(kernel.size() - 4096) + " bytes but the stream holds more"},
        {given("unknown-no-marker.lzma", no_end_marker), [&] { return as_stream(user + "/unknown-no-marker.lzma"); },
         "unpacked size is not recorded (all ones) and the coded data runs out after"},
        {given("unknown-past-max.lzma", unknown_past_max), [&] { return as_stream(user + "/unknown-past-max.lzma"); },
         "no end marker comes within the 24772608 bytes that fit below the loader: the kernel is too large"},
        // A stream as long as the room leaves none for the loader: refused
        // from its size; one byte shorter, it is read and judged.
        {room_stream, [&] { return as_stream(room_stream); }, "stream of 24772608 bytes does not fit"},
        {under_room_stream, [&] { return as_stream(under_room_stream); }, "does not look like an .lzma stream"},
        {given("too-long.lzma", too_long), [&] { return as_stream(user + "/too-long.lzma"); },
         "segment of " + std::to_string(room + 1) + " bytes is 1 bytes too long: placed at 0x80060000"},
        // Files of other kinds given as the stream, raw kernels among them.
        {user + "/kernel.xz", [&] { return as_stream(user + "/kernel.xz"); },
         "an .xz container, not .lzma: make it with xz --format=lzma"},
        {user + "/kernel.gz", [&] { return as_stream(user + "/kernel.gz"); }, "gzip data, not .lzma"},
        {user + "/vmlinux", [&] { return as_stream(user + "/vmlinux"); }, "an ELF file, not .lzma"},
        {user + "/uImage", [&] { return as_stream(user + "/uImage"); }, "a uImage (legacy U-Boot header)"},
        {given("raw-lui.bin", raw_lui), [&] { return as_stream(user + "/raw-lui.bin"); },
         "does not look like an .lzma stream (unpacked size "},
        {given("raw-j.bin", raw_j), [&] { return as_stream(user + "/raw-j.bin"); },
         "(damaged, or not an .lzma stream: a raw kernel goes in KERNEL=)"},
        {given("raw-j-zeros.bin", raw_j_zeros), [&] { return as_stream(user + "/raw-j-zeros.bin"); },
         "on the file holds data, not padding (0x00 or 0xFF): not a whole .lzma stream (a raw kernel goes in "
         "KERNEL=)"},
        // Outputs that are no place for the image, and arguments that make no build.
        {k, [&] { return script(k, "--kernel " + quote(k)); }, "the image would overwrite its own input", false},
        {user + "/image.elf.linked",
         [&] { return script(user + "/image.elf", "--kernel " + quote(user + "/image.elf.linked")); },
         "the image's linked copy would overwrite the input", false},
        {fifo, [&] { return script(fifo, "--kernel " + quote(k)); }, "exists and is not a regular file", false},
        {user + "/no-such-dir/image.elf", [&] { return script(user + "/no-such-dir/image.elf", "--kernel " + quote(k)); },
         "no folder " + user + "/no-such-dir to write it in", false},
        {k + ", " + s, [&] { return script(out, "--kernel " + quote(k) + " --stream " + quote(s)); },
         "both a kernel (KERNEL=, --kernel) and a stream (KERNEL_LZMA=, --stream) given"},
        {k, [&] { return script(out, "--kernel " + quote(k) + " --unchecked"); }, "--unchecked applies to a stream only"},
        {"extra", [&] { return script(out, "--stream " + quote(s) + " extra"); }, "unexpected argument"},
        // make image passes every value on as written, and refuses before CMake runs.
        {k, [&] { return make_image({"IMAGE=" + k, "KERNEL=" + k}); }, "the image would overwrite its own input",
         false},
        {user + "/dir/k$x.bin", [&] { return make_image({"IMAGE=" + out, "KERNEL=" + user + "/dir/k$x.bin"}); },
         "no such file"},
        {k + ", " + s, [&] { return make_image({"IMAGE=" + out, "KERNEL=" + k, "KERNEL_LZMA=" + s}); },
         "both a kernel"},
        {"mipsel-no-such-linux-gnu-gcc",
         [&] { return make_image({"IMAGE=" + out, "KERNEL=" + k, "CROSS_COMPILE=mipsel-no-such-linux-gnu-"}); },
         "not found (is CROSS_COMPILE=mipsel-no-such-linux-gnu- right?)"},
        {"gcc", [&] { return make_image({"IMAGE=" + out, "KERNEL=" + k, "CROSS_COMPILE="}); },
         "CROSS_COMPILE is empty, which names the host's own tools"},
        {"x86_64-linux-gnu-gcc",
         [&] { return build_image(out, "--kernel " + quote(k), "x86_64-linux-gnu-"); },
         "x86_64-linux-gnu-gcc: builds for x86_64"},
        // mkimage's own reads.
        {user + "/dir", [&] { return mkimage("compress " + quote(user + "/dir") + " " + quote(out)); },
         "not a regular file", false},
        {"/proc/self/mem", [&] { return mkimage("compress /proc/self/mem " + quote(out)); },
         "read error: Input/output error", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.file + ": " + c.why);
        if (c.file.rfind("x86_64", 0) == 0 && run_command("command -v x86_64-linux-gnu-gcc").empty())
            continue;
        // An earlier build's image, which the refusal must take away.
        write_file(out, bytes(16, 1));
        write_file(out + ".linked", bytes(16, 1));

        run_result r = c.run();
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.output.find(c.file + ": "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.why), std::string::npos) << r.output;
        EXPECT_EQ(lines_of(r.output), "1") << r.output;
        if (c.to_out) {
            EXPECT_FALSE(exists(out));
            EXPECT_FALSE(exists(out + ".linked"));
            EXPECT_FALSE(exists(out + ".tmp"));
        }
        for (auto& [path, data] : files)
            EXPECT_EQ(read_file(path), data) << path << " was changed";
        struct stat st;
        EXPECT_TRUE(::lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "the fifo was replaced";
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

// A raw kernel's first words can read as a valid .lzma header; only a file
// the loader would boot as a stream is refused as the kernel. Each start
// here builds and boots byte-exact; each real stream is refused.
TEST(image_build, raw_kernel_starts_build_and_boot_while_real_streams_are_refused) {
    const bytes body = mips_code(30000);
    for (auto& s : kernel_starts) {
        SCOPED_TRACE(s.name);
        const bytes kernel = s.start + body;
        built b = from_kernel(put("start.bin", kernel), "raw-start");
        ASSERT_TRUE(b.ok) << b.output;
        board::machine m;
        m.load(board::read_boot_image_file(b.elf));
        board::ending end = m.boot();
        ASSERT_EQ(end.kind, board::ending_kind::kernel_entered) << end.describe();
        EXPECT_EQ(m.read(mm::kernel_load_address, kernel.size()), kernel);
    }

    const bytes kernel = demo_kernel_with(30000);
    const struct {
        const char* name;
        bytes file;
    } streams[] = {
        {"xz --format=lzma", tool_output("xz --format=lzma", kernel, "as-kernel-xz")},
        {"liblzma, the carried coding", carried_stream(kernel)},
        {"this build's own", carried(kernel)},
        {"this build's own, padded with 0xFF", carried(kernel) + bytes(4096, 0xFF)},
        {"liblzma with an end marker, padded with 0x00", stream_with_end_marker(kernel, kernel.size()) + bytes(64, 0)},
    };
    for (auto& s : streams) {
        SCOPED_TRACE(s.name);
        built b = from_kernel(put("stream-as-kernel.bin", s.file), "stream-as-kernel");
        EXPECT_FALSE(b.ok);
        EXPECT_NE(b.output.find("an .lzma stream, not a raw image: give it as a ready stream (KERNEL_LZMA=)"),
                  std::string::npos)
            << b.output;
    }
}

// liblzma's .lzma decoder as the reference: does it take the whole stream?
bool liblzma_accepts(const bytes& s) {
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK)
        throw std::runtime_error("liblzma: no .lzma decoder");
    bytes out(1 << 20);
    strm.next_in = s.data();
    strm.avail_in = s.size();
    lzma_ret r;
    do {
        strm.next_out = out.data();
        strm.avail_out = out.size();
        r = lzma_code(&strm, LZMA_FINISH);
    } while (r == LZMA_OK);
    lzma_end(&strm);
    return r == LZMA_STREAM_END;
}

// The carried stream of a leading part of data whose decoder takes every
// coded byte, the last flush byte included, that byte being no padding:
// whatever follows it lies behind the stream.
bytes carried_whole(const bytes& data) {
    for (size_t n = data.size(); n + 500 > data.size(); n--) {
        const bytes s = carried_stream(bytes(data.begin(), data.begin() + std::ptrdiff_t(n)));
        boot_image::stream_header h;
        boot_image::read_header(s, h);
        std::vector<uint32_t> table(lzma::table_entries(h.lc, h.lp));
        bytes out(n);
        const lzma::decode_result r = lzma::decode_stream(s.data() + lzma::header_size, s.data() + s.size(),
                                                          out.data(), uint32_t(n), h.lc, h.lp, h.pb, table.data());
        if (r.in_used == s.size() - lzma::header_size && s.back() != 0x00 && s.back() != 0xFF)
            return s;
    }
    throw std::runtime_error("no such stream among 500 lengths");
}

// The declared size against what the coded data holds. Where the loader's
// way and liblzma's differ, the row says so: an end marker before the
// declared size ends decoding without error, and liblzma, asked for one
// stream, leaves what lies behind it to its caller.
TEST(image_build, the_declared_size_must_be_where_the_stream_ends) {
    const bytes kernel = demo_kernel_with(40000);
    const uint64_t n = kernel.size();
    const bytes plain = carried_stream(kernel), marked = stream_with_end_marker(kernel, n);
    const struct {
        const char* name;
        bytes stream;
        std::string refusal;  // empty: accepted
        bool liblzma;
    } cases[] = {
        {"equal, no marker", plain, "", true},
        {"equal, end marker", marked, "", true},
        {"unrecorded, end marker", with_declared_size(marked, ~0ull), "", true},
        {"equal, 0xFF padding", plain + bytes(1000, 0xFF), "", true},
        {"equal, 0x00 padding", plain + bytes(1000, 0x00), "", true},
        {"end marker, 0xFF padding", marked + bytes(17, 0xFF), "", true},
        {"larger, end marker (ends early)", with_declared_size(marked, n + 10), "", false},
        {"smaller by 4096, no marker", with_declared_size(plain, n - 4096), "holds more", false},
        {"smaller by 1, end marker", with_declared_size(marked, n - 1), "holds more", false},
        {"larger by 1, no marker", with_declared_size(plain, n + 1), "the coded data runs out", false},
        {"unrecorded, no marker", with_declared_size(plain, ~0ull), "without an end marker", false},
        {"equal, data behind it", plain + bytes{0xFF, 0x12, 0x34}, "not a whole .lzma stream", true},
        // The first byte behind the stream's last.
        {"equal, one data byte right behind its last", carried_whole(kernel) + bytes{0x12},
         "not a whole .lzma stream", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes s = c.stream;
        boot_image::stream_facts facts;
        const std::string why = boot_image::check_stream(s, facts);
        if (c.refusal.empty())
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        EXPECT_EQ(liblzma_accepts(c.stream), c.liblzma);
    }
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

    std::string max_kernel = scratch_dir() + "/max-kernel.bin";
    write_file(max_kernel, {});
    ASSERT_EQ(::truncate(max_kernel.c_str(), off_t(max)), 0);
    EXPECT_TRUE(from_kernel(max_kernel, "max-kernel").ok);
}

// What the loader accepts stays accepted, at each limit too, and the
// summary says what the build did about it.
TEST(image_build, accepts_what_the_loader_boots_and_says_so) {
    const bytes kernel = demo_kernel_with(20000);
    const bytes good = carried(kernel);
    built probe = from_stream(good, "accepted-probe");
    ASSERT_TRUE(probe.ok) << probe.output;
    bytes room_long = good;
    room_long.resize(room - (probe.symbols.at("stream_start") - mm::link_address), 0xFF);
    const std::string comma = scratch_dir() + "/tmp,with,commas";
    run_command("mkdir -p " + quote(comma));

    const struct {
        const char* name;
        bytes stream;
        std::string note;
        std::string env;
    } cases[] = {
        {"max.lzma", carried_stream(bytes(max, 0)), ""},
        {"unknown-max.lzma", stream_with_end_marker(bytes(max, 0), ~0ull),
         "; the header recorded no size: the 24772608 bytes up to the end marker were written into the carried copy"},
        {"room-long.lzma", room_long, "; warning: that is past 32 MiB"},
        {"early-marker.lzma", stream_with_end_marker(kernel, 30000),
         "; its end marker ends decoding at " + std::to_string(kernel.size()) + " of the 30000 declared bytes"},
        // The table for lc 8, lp 4 takes 12 MiB above the loader.
        {"lc8lp4.lzma", stream_header(224, 1 << 16, 1) + bytes(6, 0),  // a literal 0 from an all-zero code
         "; warning: that is past 32 MiB, more RAM than many AR7XXX/AR9XXX boards have"},
        {"tmpdir-comma.lzma", good, "", "TMPDIR=" + quote(comma)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        built b = from_stream_checked(put(c.name, c.stream), std::string("accepted-") + c.name, c.env);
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
