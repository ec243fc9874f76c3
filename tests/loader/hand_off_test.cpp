// The boot firmware's a0..a3 reach the kernel unchanged, wherever the
// firmware placed the image.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "tests/loader/boot_support.h"

using namespace boot_test;

namespace {

using args = std::array<uint32_t, 4>;

struct hand_off_case {
    const char* name;
    args a;
    uint32_t placement;
};
// gtest prints a failing case through this instead of dumping its raw bytes. std::hex stays set on
// the stream, so the placement comes last.
void PrintTo(const hand_off_case& c, std::ostream* os) {
    *os << c.name << " at 0x" << std::hex << c.placement;
}

class HandOff : public ::testing::TestWithParam<hand_off_case> {};

TEST_P(HandOff, ArgumentsReachTheKernelUnchanged) {
    const hand_off_case& c = GetParam();
    // Each case boots the same kernel, so only the arguments and the placement differ between
    // runs.
    image img = make_image(carried_stream(demo_kernel()), "hand-off");
    // The copy must not run into its own destination.
    ASSERT_LE(uint64_t(c.placement) + img.segment.bytes.size() + 32, link_address);
    board::machine m(small_boot());
    m.load(img.segment, c.placement);
    m.set_args(c.a[0], c.a[1], c.a[2], c.a[3]);
    board::ending end = m.boot();

    ASSERT_EQ(end.kind, board::ending_kind::kernel_entered) << end.describe();
    EXPECT_EQ(end.pc, kernel_base);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((args{end.args[0], end.args[1], end.args[2], end.args[3]}), c.a);
    EXPECT_EQ(m.console(), img.greeting() + wire(text::decompressing) + wire(text::done) + wire(text::starting));
}

std::vector<hand_off_case> cases() {
    const std::pair<const char*, args> sets[] = {
        {"zeros", {0, 0, 0, 0}},
        {"ones", {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
        {"distinct", {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210}},
        // Values that look like the loader's own addresses and sizes.
        {"addresses", {0x80060000, 0x81800000, 0x00000020, 0x80000000}},
    };
    std::vector<hand_off_case> out;
    // Each argument set runs at both placements, giving eight cases. 0x80060000 is also where the
    // decoded kernel goes, so there the output lands on the bytes the firmware loaded.
    for (uint32_t placement : {0x80060000u, 0x81333280u})
        for (const auto& [name, a] : sets) out.push_back({name, a, placement});
    return out;
}

// Test names must be unique, and each set name occurs twice, so the placement is appended, as in
// zeros_at_80060000. Eight hex digits and the terminator fit in the buffer.
INSTANTIATE_TEST_SUITE_P(Boot, HandOff, ::testing::ValuesIn(cases()), [](const auto& info) {
    char at[16];
    std::snprintf(at, sizeof at, "%08x", info.param.placement);
    return std::string(info.param.name) + "_at_" + at;
});

}  // namespace
