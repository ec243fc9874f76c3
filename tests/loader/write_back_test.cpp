// The cache write-back over the decoded image, read from the board's CACHE
// trace, and the coherence the kernel relies on when it is entered.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/loader/boot_support.h"

using namespace boot_test;

namespace {

struct size_case {
    uint32_t image_size;
    std::vector<uint32_t> lines;
};
void PrintTo(const size_case& c, std::ostream* os) { *os << "image_size " << c.image_size; }

class WriteBack : public ::testing::TestWithParam<size_case> {};

TEST_P(WriteBack, CoversTheImageLineByLine) {
    const size_case& c = GetParam();
    bytes kernel(c.image_size);
    // At the largest size here, 33 bytes, the values run 1, 8, 15 up to 225. They are all
    // different and none is zero, so memory that was never written cannot pass for decoded data.
    for (uint32_t i = 0; i < c.image_size; i++) kernel[i] = uint8_t(i * 7 + 1);
    image img = make_image(carried_stream(kernel), "size-" + std::to_string(c.image_size));
    board::machine m(small_boot());
    m.load(img.segment);
    board::ending end = m.boot();

    ASSERT_EQ(end.kind, board::ending_kind::kernel_entered) << end.describe();
    EXPECT_EQ(m.console(), img.greeting() + wire(text::decompressing) + wire(text::done) + wire(text::starting));
    EXPECT_EQ(as_pairs(loader_cache_ops(m)), write_back_of(c.lines));
    // startup's one barrier after the copy; none follows the write-back.
    EXPECT_EQ(m.sync_trace().size(), 1u);
    // The range runs up to the loader, not just to the image's end, so a store past the image that
    // was left without maintenance would show here too.
    EXPECT_TRUE(m.unmaintained_lines(kernel_base, link_address).empty());
}

// The sizes sit on the edges of a 32-byte line: no bytes give no lines, 1 and 32 bytes both stay
// in the first, and byte 33 opens a second at 0x80060020.
INSTANTIATE_TEST_SUITE_P(Boot, WriteBack,
                         ::testing::Values(size_case{0, {}}, size_case{1, {0x80060000}},
                                           size_case{32, {0x80060000}},
                                           size_case{33, {0x80060000, 0x80060020}}),
                         [](const auto& info) { return "size_" + std::to_string(info.param.image_size); });

TEST(Coherence, RelocatedLoaderAndDecodedKernelAreFetchedFresh) {
    image img = make_image(carried_stream(demo_kernel()), "coherent");
    board::machine m(small_boot());
    m.load(img.segment);
    board::ending end = m.boot();
    ASSERT_EQ(end.kind, board::ending_kind::kernel_entered) << end.describe();
    EXPECT_TRUE(m.violations().empty());

    // Taken before the kernel runs, so that any growth after this point is the kernel's own
    // output.
    size_t loader_part = m.console().size();
    end = m.follow_kernel(1'000'000);
    ASSERT_EQ(end.kind, board::ending_kind::halted) << end.describe();
    EXPECT_GT(m.console().size(), loader_part) << "the demo kernel printed nothing";
    // The streamed text is evaluated only when the check fails, so element 0 is not touched while
    // the list is empty.
    EXPECT_TRUE(m.violations().empty()) << m.violations().size() << " stale lines, the first at 0x" << std::hex
                                        << m.violations()[0].line;
}

// The check must be able to fail: the same loader with the CACHE
// instructions of its main routine turned into no-ops.
TEST(Coherence, SkippedWriteBackLeavesTheKernelStale) {
    image img = make_image(carried_stream(demo_kernel()), "stale");
    // The routine is taken to end at the nearest symbol above its start. UINT32_MAX remains if
    // there is none, and the assertion below then stops the test.
    uint32_t begin = img.symbol("run_loader"), end_of_routine = UINT32_MAX;
    for (const auto& [name, value] : img.build.symbols)
        if (value > begin && value < end_of_routine)
            end_of_routine = value;
    ASSERT_NE(end_of_routine, UINT32_MAX);

    std::map<uint8_t, int> patched;
    for (uint32_t a = begin; a < end_of_routine; a += 4) {
        // The segment is linked at link_address, so subtracting it turns a symbol's address into
        // an offset in the image bytes.
        uint8_t* w = &img.segment.bytes[a - link_address];
        // The target is big-endian, so the first byte is the top of the instruction word.
        uint32_t word = uint32_t(w[0]) << 24 | uint32_t(w[1]) << 16 | uint32_t(w[2]) << 8 | w[3];
        if (word >> 26 != 0x2F)  // CACHE
            continue;
        // Bits 16 to 20 of a CACHE instruction hold the operation. Counting by operation lets the
        // assertions below prove that both kinds were found.
        patched[(word >> 16) & 31]++;
        // An all-zero word is the MIPS nop, so the routine keeps its length and its branch
        // targets.
        std::fill(w, w + 4, 0);
    }
    ASSERT_GT(patched[0x15], 0) << "no data write-back found in run_loader";
    ASSERT_GT(patched[0x10], 0) << "no instruction invalidate found in run_loader";

    board::machine m(small_boot());
    m.load(img.segment);
    board::ending end = m.boot();
    // The boot still has to succeed: the missing maintenance shows only when the kernel's
    // instructions are fetched.
    ASSERT_EQ(end.kind, board::ending_kind::kernel_entered) << end.describe();
    EXPECT_TRUE(loader_cache_ops(m).empty());
    // The way this run ends is left unchecked, because a kernel fetched from stale lines may do
    // anything.
    m.follow_kernel(1'000'000);

    ASSERT_FALSE(m.violations().empty());
    bool entry_line = false;
    for (const board::coherence_violation& v : m.violations()) {
        EXPECT_GE(v.line, kernel_base);
        EXPECT_LT(v.line, link_address) << "the relocated loader went stale too";
        EXPECT_FALSE(v.written_back);
        entry_line |= v.line == kernel_base;
    }
    EXPECT_TRUE(entry_line) << "the kernel's first line was not reported";
}

}  // namespace
