// The loader's UART output on the board: how it polls the line status
// register around each store, and the words that reach THR.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "loader/memory_map.h"
#include "tests/boot/boot_support.h"

using board::uart_event;

namespace {

const boot_test::loader_image& image() { return boot_test::demo_image(); }

// What the loader sends before the jump, LF CR on the wire.
std::string expected_console() {
    board::machine m;
    m.load(image().segment);
    board::ending e = m.boot();
    if (e.kind != board::ending_kind::kernel_entered)
        throw std::runtime_error("reference boot: " + e.describe());
    return m.console();
}

// The routine holding the loader in a poll loop is the one at the lowest
// symbol above it.
uint32_t end_of(uint32_t routine) {
    uint32_t end = 0xFFFFFFFF;
    for (const auto& [name, value] : image().symbols)
        if (value > routine && value < end)
            end = value;
    return end;
}

TEST(uart_on_board, a_line_that_never_empties_holds_the_first_character) {
    board::options o;
    o.lsr.mode = board::lsr_mode::never_ready;
    o.max_instructions = 200000;  // twice a whole boot of the demo image
    board::machine m(o);
    m.load(image().segment);
    board::ending e = m.boot();
    ASSERT_EQ(e.kind, board::ending_kind::budget_spent) << e.describe();

    const uint32_t poll = image().sym("uart_write_char");
    EXPECT_GE(e.pc, poll);
    EXPECT_LT(e.pc, end_of(poll));
    EXPECT_TRUE(m.console().empty());
    ASSERT_FALSE(m.uart_log().empty());
    for (const uart_event& ev : m.uart_log()) {
        ASSERT_EQ(ev.kind, uart_event::lsr_read);
        ASSERT_EQ(ev.value, o.lsr.busy_value);
    }
    EXPECT_TRUE(m.uart_strays().empty());
}

// Each character: a wait for THRE, one store, a wait for THRE again. With
// the bit clear for n polls of every wait that is n busy answers, the ready
// one, the store, n busy, ready; nothing else touches the UART.
class uart_slow_line : public ::testing::TestWithParam<uint32_t> {};

TEST_P(uart_slow_line, each_store_sits_between_two_waits_for_an_empty_holding_register) {
    const uint32_t n = GetParam();
    const std::string want = expected_console();
    board::options o;
    o.lsr.mode = n ? board::lsr_mode::ready_after_polls : board::lsr_mode::always_ready;
    o.lsr.polls = n;
    board::machine m(o);
    m.load(image().segment);
    board::ending e = m.boot();
    ASSERT_EQ(e.kind, board::ending_kind::kernel_entered) << e.describe();
    EXPECT_EQ(m.console(), want);
    EXPECT_TRUE(m.uart_strays().empty());

    std::vector<uart_event> expect;
    auto wait = [&] {
        for (uint32_t i = 0; i < n; ++i) expect.push_back({uart_event::lsr_read, o.lsr.busy_value});
        expect.push_back({uart_event::lsr_read, o.lsr.ready_value});
    };
    for (char c : want) {
        wait();
        expect.push_back({uart_event::thr_write, uint32_t(int32_t(int8_t(c)))});
        wait();
    }
    const std::vector<uart_event>& log = m.uart_log();
    for (size_t i = 0; i < std::min(log.size(), expect.size()); ++i)
        if (log[i].kind != expect[i].kind || log[i].value != expect[i].value) {
            ADD_FAILURE() << "UART event " << i << ": " << (log[i].kind == uart_event::lsr_read ? "LSR " : "THR ")
                          << std::hex << log[i].value << ", expected "
                          << (expect[i].kind == uart_event::lsr_read ? "LSR " : "THR ") << expect[i].value;
            return;
        }
    EXPECT_EQ(log.size(), expect.size());
}

INSTANTIATE_TEST_SUITE_P(, uart_slow_line, ::testing::Values(0u, 1u, 5u));

// The loader's own texts are plain ASCII; patching high bytes into the
// banner shows what the target code makes of them: each byte is a signed
// char, its word the sign extension.
TEST(uart_on_board, bytes_from_0x80_reach_thr_sign_extended) {
    board::boot_segment seg = image().segment;
    const uint32_t banner = image().sym("msg_banner") - mm::link_address;
    ASSERT_EQ(std::string(seg.bytes.begin() + banner, seg.bytes.begin() + banner + 3), "\n\nT");
    const uint8_t patch[] = {0xE9, 0x80, 0xFF, 0x7F};
    std::copy(std::begin(patch), std::end(patch), seg.bytes.begin() + banner + 2);

    board::machine m;
    m.load(seg);
    board::ending e = m.boot();
    ASSERT_EQ(e.kind, board::ending_kind::kernel_entered) << e.describe();
    std::vector<uint32_t> words;
    for (const uart_event& ev : m.uart_log())
        if (ev.kind == uart_event::thr_write)
            words.push_back(ev.value);
    ASSERT_GE(words.size(), 9u);
    EXPECT_EQ(std::vector<uint32_t>(words.begin(), words.begin() + 9),
              (std::vector<uint32_t>{0x0A, 0x0D, 0x0A, 0x0D, 0xFFFFFFE9, 0xFFFFFF80, 0xFFFFFFFF, 0x7F, 'i'}));
    EXPECT_TRUE(m.uart_strays().empty());
}

}  // namespace
