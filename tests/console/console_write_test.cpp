// uart_write_char's polling order and console_write's byte-to-word rules.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/console.h"
#include "console/uart_host.h"
#include "tests/console/guarded_memory.h"

namespace {

using namespace std::string_literals;
using fake_uart::access;
using words = std::vector<uint32_t>;

// Runs uart_write_char and console_write against the fake UART, which records polls and stores in
// one ordered log. Tests of the polling order build the full expected log from a word list and a
// busy count and compare it entry by entry; tests of byte conversion look at the stored words
// alone. The fake is shared by the tests, so each starts with a reset, and loops that compare per
// case reset again because SetUp runs once per test.
class console_output : public ::testing::Test {
protected:
    void SetUp() override { fake_uart::reset(); }
};

// What a wait looks like when the holding register drains after busy polls.
void expect_wait(std::vector<access>& log, uint32_t busy) {
    // With busy at 3 a wait is four polls, three busy and one ready; with 0 it is the ready poll
    // alone.
    for (uint32_t i = 0; i < busy; i++) log.push_back({access::lsr_poll, fake_uart::lsr_busy});
    log.push_back({access::lsr_poll, fake_uart::lsr_ready});
}

std::vector<access> expected_log(const words& sent, uint32_t busy) {
    std::vector<access> log;
    for (uint32_t w : sent) {
        // Neighbouring characters do not share a wait: two words with busy 1 make 2 * (2 + 1 + 2)
        // = 10 entries.
        expect_wait(log, busy);
        log.push_back({access::thr_store, w});
        expect_wait(log, busy);
    }
    return log;
}

void expect_log(const std::vector<access>& expected) {
    const std::vector<access>& got = fake_uart::accesses();
    // A size mismatch returns from this helper, which keeps the indexing below in range; the
    // calling test carries on.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].kind, expected[i].kind) << "access " << i;
        EXPECT_EQ(got[i].value, expected[i].value) << "access " << i;
    }
}

TEST_F(console_output, char_is_stored_once_between_two_waits_for_an_empty_holding_register) {
    for (uint32_t busy : {0u, 1u, 3u}) {
        SCOPED_TRACE(busy);
        fake_uart::reset();
        fake_uart::set_busy_polls(busy);
        uart_write_char(0x41);
        uart_write_char(-23);  // the word goes out as given, upper bits and all
        expect_log(expected_log({0x41, 0xFFFFFFE9}, busy));
    }
}

TEST_F(console_output, uart_that_never_drains_holds_the_first_poll_and_stores_nothing) {
    fake_uart::set_never_ready();
    EXPECT_THROW(console_write("A", 1), fake_uart::stuck);
    EXPECT_TRUE(fake_uart::words().empty());
    EXPECT_EQ(fake_uart::accesses().size(), fake_uart::poll_limit);
}

TEST_F(console_output, runs_become_sign_extended_words_with_cr_behind_each_lf) {
    // The length ends a run, not a NUL: only a NUL that is the whole run is dropped. A CR already
    // in front of LF does not suppress the added one.
    const struct {
        std::string bytes;
        int32_t length;
        words wire;
    } cases[] = {
        {"\0"s, 1, {}},  // the end-of-format run
        {"\n", 1, {0x0A, 0x0D}},
        {"A", 1, {0x41}},
        {"ab", 1, {0x61}},
        {"\0\0"s, 2, {0, 0}},
        {"a\0b"s, 3, {0x61, 0, 0x62}},
        {"\0\n"s, 2, {0, 0x0A, 0x0D}},
        {"done!\n", 6, {'d', 'o', 'n', 'e', '!', 0x0A, 0x0D}},
        {"\r\n", 2, {0x0D, 0x0A, 0x0D}},
        {"\n\n", 2, {0x0A, 0x0D, 0x0A, 0x0D}},
        {"\r", 1, {0x0D}},
        {"\xE9", 1, {0xFFFFFFE9}},
        {"\t\x7F\x80\xFF", 4, {0x09, 0x7F, 0xFFFFFF80, 0xFFFFFFFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        fake_uart::reset();
        console_write(c.bytes.data(), c.length);
        EXPECT_EQ(fake_uart::words(), c.wire);
    }
}

TEST_F(console_output, every_word_of_a_run_waits_its_turn) {
    fake_uart::set_busy_polls(2);
    console_write("x\ny", 3);
    // The added CR gets its own two waits, so three bytes make 4 * (3 + 1 + 3) = 28 entries.
    expect_log(expected_log({'x', 0x0A, 0x0D, 'y'}, 2));
}

// A stray read lands on an inaccessible page and crashes the test.
TEST_F(console_output, reads_nothing_outside_the_run) {
    guarded_memory memory;
    const struct {
        std::string bytes;
        size_t words_sent;
    } cases[] = {{"\0"s, 0}, {"\n"s, 2}, {"done!\n"s, 7}, {"\0\0"s, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        fake_uart::reset();
        console_write(memory.at_end(c.bytes.data(), c.bytes.size()), int32_t(c.bytes.size()));
        console_write(memory.at_start(c.bytes.data(), c.bytes.size()), int32_t(c.bytes.size()));
        // Both placements add to one log: "done!\n" is 7 words with its CR, sent twice for 14.
        EXPECT_EQ(fake_uart::words().size(), 2 * c.words_sent);
    }
}

TEST_F(console_output, length_of_zero_or_less_sends_nothing_and_reads_nothing) {
    guarded_memory memory;
    for (int32_t length : {0, -1, INT32_MIN}) {
        console_write(memory.unreadable(), length);
        console_write(nullptr, length);
    }
    EXPECT_TRUE(fake_uart::accesses().empty());
}

}  // namespace
