// Damaged streams booted in the real image on the board: every single-byte
// change and every cut of a small stream's header and first coded bytes, and
// a sample over a larger stream. Each boot must end in the kernel, in the
// rejected-header halt or in the data-error halt, with the console saying
// which, and store nothing outside the decoded image, the relocated loader,
// its state, its stack and its probability table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "board/board.h"
#include "loader/memory_map.h"
#include "lzma/lzma_core.h"
#include "lzma/stream_format.h"
#include "tests/support/image_builder.h"

namespace {

using bytes = std::vector<uint8_t>;
using test_image::wire;

constexpr uint32_t kernel_base = mm::kernel_load_address;
constexpr uint32_t ram_base = 0x80000000;
// Far above a good boot of any stream here (the largest table alone takes
// about 12 million instructions to fill), far below a boot that runs away.
constexpr uint64_t budget = 150000000;
// The small stream's bytes that are changed and cut: the header and the
// first coded bytes behind it.
using lzma::header_size;
constexpr uint32_t small_span = header_size + 20;

const std::string banner = wire("\n\nTamrisk kernel loader for AR7XXX/AR9XXX\n");
const std::string rejected_tail = wire("Incorrect LZMA stream properties!\n\nSystem halted!\n");
const std::string data_error_tail = wire("Decompressing kernel... failed, data error!\n\nSystem halted!\n");
const std::string kernel_tail = wire("Decompressing kernel... done!\nStarting kernel at 80060000...\n\n");

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string unique(const std::string& tag) { return "faults-" + tag + "-" + std::to_string(getpid()); }

// A built image, read back as the boot firmware and the tests need it.
struct image {
    board::boot_segment segment;
    uint32_t stream_offset = 0;  // of the stream in the segment
    uint32_t stream_length = 0;
    uint32_t state_start = 0, state_end = 0, stack_top = 0, table_base = 0;
};

image finish(const test_image::built& b) {
    if (!b.ok)
        throw std::runtime_error("image build failed: " + b.output);
    image img;
    img.segment = board::read_boot_image_file(b.elf);
    const uint32_t start = b.symbols.at("stream_start"), end = b.symbols.at("stream_end");
    img.stream_offset = start - mm::link_address;
    img.stream_length = end - start;
    img.state_start = b.symbols.at("state_area_start");
    img.state_end = b.symbols.at("state_area_end");
    img.stack_top = b.symbols.at("stack_top");
    img.table_base = b.symbols.at("prob_table_base");
    std::remove(b.elf.c_str());
    std::remove(b.linked.c_str());
    return img;
}

image image_around(const bytes& stream, const std::string& tag) {
    const std::string name = unique(tag);
    image img = finish(test_image::from_stream(stream, name));
    std::remove((test_image::scratch_dir() + "/" + name + ".lzma").c_str());
    return img;
}

// A kernel as the image build would be given it, compressed by the build's
// own compressor, and the stream that came out.
struct kernel_image {
    bytes kernel;
    image img;
    bytes stream() const {
        auto at = img.segment.bytes.begin() + img.stream_offset;
        return bytes(at, at + img.stream_length);
    }
};

kernel_image build_kernel_image(const bytes& kernel, const std::string& tag) {
    const std::string path = test_image::scratch_dir() + "/" + unique(tag) + ".bin";
    test_image::write_file(path, kernel);
    kernel_image k{kernel, finish(test_image::from_kernel(path, unique(tag)))};
    std::remove(path.c_str());
    return k;
}

bytes read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The demo kernel: a few hundred bytes of code behind its 1,024 zero bytes.
const kernel_image& small() {
    static const kernel_image k = build_kernel_image(read_all(LOADER_DEMO_KERNEL), "small");
    return k;
}

// 64 KiB of kernel-like content: the zero start, then MIPS code and data
// from the cross toolchain's C library.
const kernel_image& large() {
    static const kernel_image k = [] {
        const bytes lib = read_all(LOADER_MIPS_LIBRARY);
        constexpr size_t size = 64 * 1024, zeros = 1024, from = 0x20000;
        if (lib.size() < from + size)
            throw std::runtime_error("MIPS C library missing or short: " LOADER_MIPS_LIBRARY);
        bytes kernel(size, 0);
        std::copy_n(lib.begin() + long(from), size - zeros, kernel.begin() + long(zeros));
        return build_kernel_image(kernel, "large");
    }();
    return k;
}

// What the loader makes of a header, worked out from its bytes alone.
struct header_view {
    bool accepted = false;
    uint32_t image_size = 0, lc = 0, lp = 0;
};

header_view view_of(const bytes& stream) {
    header_view h;
    if (stream.size() < header_size)
        return h;
    h.image_size = le32(&stream[5]);
    h.accepted = stream[0] < lzma::properties_limit && h.image_size <= mm::max_image_size;
    h.lc = stream[0] % 9;
    h.lp = stream[0] % 45 / 9;
    return h;
}

enum class outcome { kernel, rejected, data_error };

const char* name_of(outcome o) {
    return o == outcome::kernel ? "kernel entered" : o == outcome::rejected ? "header rejected" : "data error";
}

struct result {
    outcome how;
    bytes decoded;  // the first bytes at the kernel load address, as asked
};

// How a shard's boots ended, printed at its end for the record.
struct tally {
    uint32_t counts[3] = {};
    void add(outcome o) { counts[int(o)]++; }
    ~tally() {
        std::printf("%u boots: %u kernel entered, %u header rejected, %u data error\n",
                    counts[0] + counts[1] + counts[2], counts[0], counts[1], counts[2]);
    }
};

// Boots img with the stream bytes replaced by stream (same length), checks
// every rule that holds whatever the damage, and says how the boot ended.
result boot(const image& img, const bytes& stream, size_t decoded_wanted = 0) {
    EXPECT_EQ(stream.size(), img.stream_length);
    board::boot_segment seg = img.segment;
    std::copy(stream.begin(), stream.end(), seg.bytes.begin() + img.stream_offset);

    // RAM ends with the last region the loader may use, rounded up to a
    // page, so a store beyond it is a fault; the rest of the page is
    // checked below.
    const header_view h = view_of(stream);
    const uint32_t table_end = img.table_base + 4 * lzma::table_entries(h.lc, h.lp);
    const uint32_t loader_end = h.accepted ? table_end : img.stack_top;
    board::options opts;
    opts.ram_size = (loader_end - ram_base + 4095) & ~4095u;
    opts.max_instructions = budget;
    board::machine m(opts);
    m.load(seg);
    const board::ending e = m.boot();

    result r{outcome::data_error, {}};
    const std::string& console = m.console();
    const size_t notice_end = console.find("\n\r", banner.size());
    const std::string tail = notice_end == std::string::npos ? console : console.substr(notice_end + 2);
    if (e.kind == board::ending_kind::kernel_entered) {
        r.how = outcome::kernel;
        EXPECT_EQ(tail, kernel_tail);
        EXPECT_TRUE(m.violations().empty()) << "stale line fetched at the kernel's entry";
    } else if (e.kind == board::ending_kind::halted) {
        r.how = tail == rejected_tail ? outcome::rejected : outcome::data_error;
        if (r.how == outcome::data_error)
            EXPECT_EQ(tail, data_error_tail);
        EXPECT_GE(e.pc, mm::link_address) << "halted outside the loader";
    } else {
        ADD_FAILURE() << "boot ended otherwise: " << e.describe();
    }
    EXPECT_EQ(console.compare(0, banner.size(), banner), 0) << "no banner first";
    EXPECT_EQ(r.how == outcome::rejected, !h.accepted) << "ended in: " << name_of(r.how);

    // Stores: below the load address none; on the load side only the
    // declared image; on the link side the copy of the loader, its state and
    // stack, and the table its header asks for.
    EXPECT_FALSE(m.stored_in(ram_base, kernel_base)) << "stored below the kernel load address";
    const uint32_t image_end = kernel_base + (h.accepted ? h.image_size : 0);
    EXPECT_FALSE(m.stored_in(image_end, mm::link_address)) << "stored beyond the declared image";
    const auto copy = m.stored_spans(mm::link_address, img.state_start);
    EXPECT_TRUE(copy.size() == 1 && copy[0].first == mm::link_address && copy[0].second == img.state_start)
        << "the loader's own image was stored to outside its copy";
    EXPECT_TRUE(m.read(mm::link_address, seg.bytes.size()) == seg.bytes) << "the relocated loader changed";
    EXPECT_FALSE(m.stored_in(loader_end, ram_base + opts.ram_size))
        << "stored above the loader's " << (h.accepted ? "table" : "stack");
    EXPECT_TRUE(m.uart_strays().empty());

    if (decoded_wanted)
        r.decoded = m.read(kernel_base, decoded_wanted);
    return r;
}

std::string where(const char* what, uint32_t offset, uint32_t value) {
    return std::string(what) + " at stream offset " + std::to_string(offset) + " := " + std::to_string(value);
}

// The dictionary size and the high size word are not looked at, and the
// first coded byte is shifted out unread: a change there boots the very same
// kernel. The properties byte and the size's low word are judged by the
// header rules; anything else may end either way, but a kernel it boots is
// the original one wherever the damage cannot reach.
void single_byte_changes(const kernel_image& k, uint32_t from, uint32_t to) {
    tally t;
    const bytes original = k.stream();
    const uint32_t kernel_size = uint32_t(k.kernel.size());
    for (uint32_t at = from; at < to && at < original.size(); at++) {
        for (uint32_t v = 0; v < 256; v++) {
            if (v == original[at])
                continue;
            SCOPED_TRACE(where("byte", at, v));
            bytes s = original;
            s[at] = uint8_t(v);
            // Dictionary size, high size word, first coded byte.
            const bool ignored = (at >= 1 && at <= 4) || (at >= 9 && at <= header_size);
            const bool in_size = at >= 5 && at <= 8;
            const uint32_t size = le32(&s[5]);
            const size_t check = ignored ? kernel_size : in_size ? std::min(size, kernel_size) : 0;
            result r = boot(k.img, s, check);
            t.add(r.how);
            if (ignored || (in_size && size <= kernel_size)) {
                ASSERT_EQ(r.how, outcome::kernel);
                ASSERT_TRUE(std::equal(r.decoded.begin(), r.decoded.end(), k.kernel.begin()));
            } else if (in_size && size > mm::max_image_size) {
                ASSERT_EQ(r.how, outcome::rejected);
            } else if (in_size && r.how == outcome::kernel) {
                ASSERT_TRUE(std::equal(r.decoded.begin(), r.decoded.end(), k.kernel.begin()));
            }
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

// A stream cut anywhere before its end: under 13 bytes the header is
// rejected, else the input runs out before the declared size is reached.
void truncations(const kernel_image& k, const std::vector<uint32_t>& lengths) {
    tally t;
    const bytes original = k.stream();
    for (uint32_t n : lengths) {
        SCOPED_TRACE("stream cut to " + std::to_string(n) + " of " + std::to_string(original.size()) + " bytes");
        const bytes cut(original.begin(), original.begin() + n);
        const image img = image_around(cut, "cut" + std::to_string(n));
        result r = boot(img, cut, k.kernel.size());
        t.add(r.how);
        if (n < header_size)
            EXPECT_EQ(r.how, outcome::rejected);
        else if (n + 1 < original.size())  // all but the last byte are needed
            EXPECT_EQ(r.how, outcome::data_error) << name_of(r.how);
        else if (r.how == outcome::kernel)
            EXPECT_TRUE(r.decoded == k.kernel);
        if (::testing::Test::HasFailure())
            return;
    }
}

TEST(small_stream, is_small) {
    // What "small" buys: every boot below decodes only this much.
    EXPECT_LE(small().img.stream_length, 600u);
    EXPECT_GT(small().img.stream_length, small_span + 20);
    result r = boot(small().img, small().stream(), small().kernel.size());
    EXPECT_EQ(r.how, outcome::kernel);
    EXPECT_TRUE(r.decoded == small().kernel);
}

// One shard per header field, and the coded bytes in three (a boot costs
// about 5 ms, nearly all of it the emulator's set-up and translation).
struct span {
    const char* name;
    uint32_t from, to;
};
void PrintTo(const span& s, std::ostream* os) { *os << s.name << " [" << s.from << ", " << s.to << ")"; }
class small_stream_bytes : public ::testing::TestWithParam<span> {};

TEST_P(small_stream_bytes, every_value_of_every_byte) { single_byte_changes(small(), GetParam().from, GetParam().to); }

INSTANTIATE_TEST_SUITE_P(faults, small_stream_bytes,
                         ::testing::Values(span{"properties", 0, 1}, span{"dictionary", 1, 5},
                                           span{"size_low", 5, 9}, span{"size_high", 9, 13},
                                           span{"coded_13_to_19", 13, 20}, span{"coded_20_to_26", 20, 27},
                                           span{"coded_27_to_32", 27, small_span}),
                         [](const ::testing::TestParamInfo<span>& i) { return std::string(i.param.name); });

TEST(small_stream, every_cut_of_the_header_and_first_coded_bytes) {
    std::vector<uint32_t> lengths;
    for (uint32_t n = 0; n <= small_span; n++) lengths.push_back(n);
    // And the last few, where what is cut may or may not still be needed.
    const uint32_t full = small().img.stream_length;
    for (uint32_t n = full - 6; n < full; n++) lengths.push_back(n);
    truncations(small(), lengths);
}

// A sample over the larger stream: changed bytes at random offsets with
// random values (fixed seeds, so a failure repeats), in shards.
class large_stream_sample : public ::testing::TestWithParam<uint32_t> {};

TEST_P(large_stream_sample, single_byte_changes) {
    const kernel_image& k = large();
    const bytes original = k.stream();
    std::mt19937 rng(1000 + GetParam());
    tally t;
    for (int i = 0; i < 40; i++) {
        const uint32_t at = header_size + 1 + rng() % (uint32_t(original.size()) - header_size - 1);
        const uint32_t v = (original[at] + 1 + rng() % 255) & 0xFF;
        SCOPED_TRACE(where("byte", at, v));
        bytes s = original;
        s[at] = uint8_t(v);
        t.add(boot(k.img, s).how);
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(faults, large_stream_sample, ::testing::Range(0u, 4u));

TEST(large_stream, cuts) {
    const kernel_image& k = large();
    std::mt19937 rng(77);
    std::vector<uint32_t> lengths{header_size + 5};
    for (int i = 0; i < 6; i++) lengths.push_back(header_size + 6 + rng() % (k.img.stream_length - header_size - 8));
    lengths.push_back(k.img.stream_length - 1);
    truncations(k, lengths);
}

}  // namespace
