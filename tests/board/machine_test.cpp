// The board's own judgement, on a few hand-assembled instructions: how a run
// ends, what counts as an alias access, and the coherence checks that stand
// in for the caches.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"

using board::ending_kind;

namespace {

// Just the MIPS32 encodings these programs use.
namespace mips {
constexpr uint32_t t0 = 8, t1 = 9, t2 = 10, t9 = 25;
constexpr uint32_t nop = 0;
constexpr uint32_t b_self = 0x1000FFFF;  // b .
constexpr uint32_t syscall = 0x0000000C, wait = 0x42000020;
constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return 0x3C000000 | rt << 16 | (imm & 0xFFFF); }
constexpr uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) { return 0x34000000 | rs << 21 | rt << 16 | (imm & 0xFFFF); }
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) {
    return 0x24000000 | rs << 21 | rt << 16 | (uint32_t(imm) & 0xFFFF);
}
constexpr uint32_t lbu(uint32_t rt, int32_t off, uint32_t base) {
    return 0x90000000 | base << 21 | rt << 16 | (uint32_t(off) & 0xFFFF);
}
constexpr uint32_t lw(uint32_t rt, int32_t off, uint32_t base) {
    return 0x8C000000 | base << 21 | rt << 16 | (uint32_t(off) & 0xFFFF);
}
constexpr uint32_t sw(uint32_t rt, int32_t off, uint32_t base) {
    return 0xAC000000 | base << 21 | rt << 16 | (uint32_t(off) & 0xFFFF);
}
constexpr uint32_t sb(uint32_t rt, int32_t off, uint32_t base) {
    return 0xA0000000 | base << 21 | rt << 16 | (uint32_t(off) & 0xFFFF);
}
constexpr uint32_t cache(uint32_t op, uint32_t base) { return 0xBC000000 | base << 21 | op << 16; }
constexpr uint32_t jr(uint32_t rs) { return 0x00000008 | rs << 21; }
constexpr uint32_t b(int32_t instructions) { return 0x10000000 | (uint32_t(instructions) & 0xFFFF); }
}  // namespace mips

board::boot_segment program(uint32_t at, const std::vector<uint32_t>& words) {
    board::boot_segment s;
    s.vaddr = s.entry = at;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) s.bytes.push_back(uint8_t(w >> (24 - 8 * i)));
    return s;
}

constexpr uint32_t load = 0x80060000, link = 0x81800000;

struct ending_case {
    const char* name;
    std::vector<uint32_t> code;  // at the load address
    ending_kind kind;
    uint32_t pc;
    uint64_t instructions;
    uint32_t fault_address = 0;
    const char* reason = "";  // in the fault's reason
    std::optional<uint32_t> stop_at = {};
    uint32_t ram_size = 64u << 20;
    std::optional<uint32_t> status = {};
};
void PrintTo(const ending_case& c, std::ostream* os) { *os << c.name; }

using namespace mips;
const ending_case ending_cases[] = {
    // b . at the load address is a halt, not the kernel: nothing ran at the
    // link address yet.
    {"branch_to_self", {nop, nop, b_self, nop}, ending_kind::halted, load + 8, 4},
    // Three instructions a turn: the budget ends inside the 34th, before its b.
    {"budget", {addiu(t0, t0, 1), b(-2), nop}, ending_kind::budget_spent, load + 4, 100},
    {"stop_at", {b(1), nop, nop, b_self}, ending_kind::stopped, load + 8, 2, 0, "", load + 8},
    // A fault names its instruction, not its block, and counts what ran before it.
    {"syscall", {nop, nop, nop, syscall, nop, b_self, nop}, ending_kind::fault, load + 12, 3, 0, "(syscall)"},
    {"wait", {nop, nop, wait, nop, b_self, nop}, ending_kind::waiting, load + 8, 3},
    // Until the hand-off RAM is the loader's road, kseg0 only, though the SoC
    // allows more; unicorn's reset Status has ERL set, which maps kuseg onto RAM.
    {"kseg1_alias_of_ram", {lui(t0, 0xA006), nop, lw(t1, 0, t0), b_self}, ending_kind::fault, load + 8, 2,
     0xA0060000, "the loader's own road"},
    {"kuseg_alias_of_ram", {lui(t0, 0x0006), sw(t1, 0, t0), b_self}, ending_kind::fault, load + 4, 1, 0x00060000,
     "the loader's own road"},
    // With ERL clear kuseg needs the TLB, which holds nothing.
    {"kuseg_through_the_tlb", {lui(t0, 0x0006), sw(t1, 0, t0), b_self}, ending_kind::fault, load + 4, 1, 0,
     "(TLB miss on store)", {}, 64u << 20, 0x10000000},
    {"kseg0_alias_of_uart", {lui(t0, 0x9802), lw(t1, 0x14, t0), b_self}, ending_kind::fault, load + 4, 1,
     0x98020014, "uncached at 0xb8020014"},
    // The last byte of RAM is RAM; the next one is not, whatever the RAM size.
    {"last_byte_of_ram", {lui(t0, 0x8400), lbu(t1, -1, t0), b_self, nop}, ending_kind::halted, load + 8, 4},
    {"load_beyond_ram", {lui(t0, 0x8400), lbu(t1, -1, t0), lbu(t1, 0, t0), b_self}, ending_kind::fault, load + 8, 2,
     0x84000000, "past the end of the board's 64 MiB of RAM"},
    {"load_beyond_small_ram", {lui(t0, 0x8010), lbu(t1, -1, t0), lbu(t1, 0, t0), b_self}, ending_kind::fault,
     load + 8, 2, 0x80100000, "past the end of the board's 1 MiB of RAM", {}, 1u << 20},
    {"fetch_beyond_ram", {lui(t9, 0x8400), jr(t9), nop}, ending_kind::fault, 0x84000000, 3, 0x84000000},
};

class board_ending : public ::testing::TestWithParam<ending_case> {};

TEST_P(board_ending, is_told_apart) {
    const ending_case& c = GetParam();
    board::options o;
    o.max_instructions = 100;
    o.stop_at = c.stop_at;
    o.ram_size = c.ram_size;
    o.status = c.status;
    board::machine m(o);
    m.load(program(load, c.code));
    board::ending e = m.boot();
    EXPECT_EQ(e.kind, c.kind) << e.describe();
    EXPECT_EQ(e.pc, c.pc) << e.describe();
    EXPECT_EQ(e.instructions, c.instructions) << e.describe();
    EXPECT_EQ(m.instructions(), c.instructions);
    if (c.kind == ending_kind::fault) {
        EXPECT_EQ(e.fault_address, c.fault_address) << e.describe();
        EXPECT_NE(e.reason.find(c.reason), std::string::npos) << e.describe();
        // The word as the user's disassembly shows it, unless it could not be fetched.
        if (c.pc - load < 4 * c.code.size())
            EXPECT_EQ(e.word, c.code[(c.pc - load) / 4]) << e.describe();
        else
            EXPECT_FALSE(e.word) << e.describe();
    }
    if (c.kind == ending_kind::budget_spent)
        EXPECT_EQ(e.budget, 100u);
}

INSTANTIATE_TEST_SUITE_P(, board_ending, ::testing::ValuesIn(ending_cases),
                         [](const ::testing::TestParamInfo<ending_case>& i) { return std::string(i.param.name); });

// The kernel is entered when its address is reached after code ran at the
// link address; a0..a3 are read there, and the count is exact.
TEST(board_kernel_entry, is_reached_from_the_link_address_with_the_arguments) {
    board::machine m;
    m.load(program(link, {lui(t9, 0x8006), jr(t9), nop}));
    m.write_word(load, b_self);
    m.set_args(1, 2, 0x80000000, 0xFFFFFFFF);
    board::ending e = m.boot();
    ASSERT_EQ(e.kind, ending_kind::kernel_entered) << e.describe();
    EXPECT_EQ(e.pc, load);
    EXPECT_EQ(e.instructions, 3u);
    EXPECT_EQ(std::vector<uint32_t>(e.args, e.args + 4), (std::vector<uint32_t>{1, 2, 0x80000000, 0xFFFFFFFF}));
    EXPECT_EQ(e.describe(),
              "kernel entered at 0x80060000 after 3 instructions, a0..a3 = 0x00000001, 0x00000002, 0x80000000, "
              "0xffffffff");

    board::ending k = m.follow_kernel(10);
    EXPECT_EQ(k.kind, ending_kind::halted) << k.describe();
    EXPECT_EQ(k.pc, load);
}

// Code at the link address writes an instruction at the kernel entry, does
// some cache operations on its line and jumps there. Only a write-back
// followed by an invalidate, after the last store, makes the fetch safe.
struct coherence_case {
    const char* name;
    std::vector<uint32_t> after_store;
    bool violation;
    bool written_back;
};
void PrintTo(const coherence_case& c, std::ostream* os) { *os << c.name; }

const coherence_case coherence_cases[] = {
    {"no_maintenance", {}, true, false},
    {"write_back_only", {cache(0x15, t0)}, true, true},
    {"invalidate_only", {cache(0x10, t0)}, true, false},
    {"invalidate_before_write_back", {cache(0x10, t0), cache(0x15, t0)}, true, true},
    {"write_back_then_invalidate", {cache(0x15, t0), cache(0x10, t0)}, false, false},
    {"stored_again_afterwards", {cache(0x15, t0), cache(0x10, t0), sw(t1, 4, t0)}, true, false},
};

class board_coherence : public ::testing::TestWithParam<coherence_case> {};

TEST_P(board_coherence, flags_a_stale_line_when_it_is_fetched) {
    const coherence_case& c = GetParam();
    std::vector<uint32_t> code = {lui(t0, 0x8006), lui(t1, 0x1000), ori(t1, t1, 0xFFFF), sw(t1, 0, t0)};
    code.insert(code.end(), c.after_store.begin(), c.after_store.end());
    code.insert(code.end(), {jr(t0), nop});
    board::machine m;
    m.load(program(link, code));
    board::ending e = m.boot();
    ASSERT_EQ(e.kind, ending_kind::kernel_entered) << e.describe();
    EXPECT_EQ(m.cache_trace().size(), std::count_if(c.after_store.begin(), c.after_store.end(),
                                                    [](uint32_t w) { return w >> 26 == 0x2F; }));
    if (c.violation) {
        ASSERT_EQ(m.violations().size(), 1u);
        EXPECT_EQ(m.violations()[0].line, load);
        EXPECT_EQ(m.violations()[0].written_back, c.written_back);
    } else {
        EXPECT_TRUE(m.violations().empty());
        EXPECT_TRUE(m.unmaintained_lines(load, load + 32).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(, board_coherence, ::testing::ValuesIn(coherence_cases),
                         [](const ::testing::TestParamInfo<coherence_case>& i) { return std::string(i.param.name); });

// Only whole-word THR stores are characters; anything else is kept apart,
// with the instruction that made it.
TEST(board_uart, a_byte_store_is_a_stray_not_a_character) {
    board::machine m;
    m.load(program(load, {lui(t0, 0xB802), addiu(t1, 0, 0x41), sb(t1, 3, t0), sw(t1, 0, t0), b_self, nop}));
    board::ending e = m.boot();
    ASSERT_EQ(e.kind, ending_kind::halted) << e.describe();
    EXPECT_EQ(m.console(), "A");
    ASSERT_EQ(m.uart_log().size(), 1u);
    EXPECT_EQ(m.uart_log()[0].kind, board::uart_event::thr_write);
    ASSERT_EQ(m.uart_strays().size(), 1u);
    EXPECT_EQ(m.uart_strays()[0].offset, 3u);
    EXPECT_EQ(m.uart_strays()[0].size, 1u);
    EXPECT_TRUE(m.uart_strays()[0].write);
    EXPECT_EQ(m.uart_strays()[0].value, 0x41u);
    EXPECT_EQ(m.uart_strays()[0].pc, load + 8);
}

// After the hand-off the kernel may use RAM through kseg1, uncached. A line
// it stored through kseg0 is only in RAM once written back: until then an
// uncached access to it has no one answer, and the board says so.
struct uncached_case {
    const char* name;
    std::vector<uint32_t> kernel;  // t0 = 0x80070000 and t2 = 0xa0070000 on entry
    bool faults;                   // at the kernel's fourth instruction, else t1 reads 0x4b there
};
void PrintTo(const uncached_case& c, std::ostream* os) { *os << c.name; }

const uncached_case uncached_cases[] = {
    {"store_and_load", {addiu(t9, 0, 0x4B), sw(t9, 0, t2), nop, lw(t1, 0, t2)}, false},
    {"after_a_cached_store_written_back", {addiu(t9, 0, 0x4B), sw(t9, 0, t0), cache(0x15, t0), lw(t1, 0, t2)}, false},
    // Another line of the same page is no concern of this one.
    {"beside_a_cached_store", {addiu(t9, 0, 0x4B), sw(t9, 0, t2), sw(t9, 32, t0), lw(t1, 0, t2)}, false},
    {"load_after_a_cached_store", {addiu(t9, 0, 0x4B), sw(t9, 0, t0), nop, lw(t1, 0, t2)}, true},
    {"store_after_a_cached_store", {addiu(t9, 0, 0x4B), sw(t9, 4, t0), nop, sw(t9, 0, t2)}, true},
};

class board_uncached_ram : public ::testing::TestWithParam<uncached_case> {};

TEST_P(board_uncached_ram, is_ram_past_the_data_cache) {
    const uncached_case& c = GetParam();
    board::machine m;
    m.load(program(link, {lui(t0, 0x8007), lui(t2, 0xA007), lui(t9, 0x8006), jr(t9), nop}));
    std::vector<uint32_t> kernel = c.kernel;
    kernel.insert(kernel.end(), {b_self, nop});
    for (size_t i = 0; i < kernel.size(); ++i)
        m.write_word(load + 4 * uint32_t(i), kernel[i]);
    ASSERT_EQ(m.boot().kind, ending_kind::kernel_entered);
    board::ending k = m.follow_kernel(100);
    if (c.faults) {
        ASSERT_EQ(k.kind, ending_kind::fault) << k.describe();
        EXPECT_EQ(k.pc, load + 12);
        EXPECT_EQ(k.fault_address, 0xA0070000u);
        EXPECT_NE(k.reason.find("not written back"), std::string::npos) << k.reason;
    } else {
        ASSERT_EQ(k.kind, ending_kind::halted) << k.describe();
        EXPECT_EQ(m.reg(t1), 0x4Bu);
        EXPECT_EQ(m.read_word(0x80070000), 0x4Bu);
        EXPECT_TRUE(m.stored_in(0x80070000, 0x80070004));
    }
}

INSTANTIATE_TEST_SUITE_P(, board_uncached_ram, ::testing::ValuesIn(uncached_cases),
                         [](const ::testing::TestParamInfo<uncached_case>& i) { return std::string(i.param.name); });

}  // namespace
