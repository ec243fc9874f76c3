// lp_Print and console_printf: what reaches the serial line for each format,
// the 256-character limits and the fatal stop.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/console.h"
#include "console/uart_host.h"
#include "tests/console/guarded_memory.h"
#include "tests/support/host_halt.h"

namespace {

using namespace std::string_literals;
using words = std::vector<uint32_t>;

// Feeds formats and 32-bit argument words to lp_Print and compares the words stored in the fake
// UART with the expected line. Table rows go through check, which resets the UART, sets format and
// arguments against guard pages, makes the call and compares the output even after a stop. Strings
// enter the argument list through str, and expected text is widened by on_the_wire. The last tests
// enter through console_printf, which takes ordinary C++ arguments instead of a word list. Output
// that ends in a stop is expected to finish with the text below.
const std::string fatal = "fatal error in lp_Print!";

// The words a byte string becomes on the line, each byte sign-extended.
words on_the_wire(const std::string& bytes) {
    words out;
    // The step through signed char makes the result independent of whether plain char is signed on
    // the host: 0xE9 becomes 0xFFFFFFE9, 0x41 stays 0x41.
    for (char c : bytes) out.push_back(static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c))));
    return out;
}

uint32_t str(const char* text) { return string_word(text); }

// Both texts are std::string so that they can hold a NUL, as the expected "[ \0]" does. Rows leave
// halts out; the test of overlong fields sets it on its own copies.
struct print_case {
    std::string format;
    words args;
    std::string wire;  // "\n\r" where the line carries LF CR
    bool halts = false;
};

// Runs one format with the format's NUL and the last argument word each right
// before an inaccessible page, so reading past either crashes the test.
void check(const print_case& c) {
    SCOPED_TRACE(testing::PrintToString(c.format));
    fake_uart::reset();
    guarded_memory format_memory, args_memory;
    // The + 1 takes in the NUL behind the text. The whole format has to fit in the single readable
    // page.
    const char* format = format_memory.at_end(c.format.c_str(), c.format.size() + 1);
    // Without arguments the pointer itself is unreadable, so a conversion that fetches a word it
    // should not, such as the unknown one in "%08lx", crashes. With arguments the size is a
    // multiple of four below a page boundary, which keeps the pointer aligned for uint32_t.
    const uint32_t* args = reinterpret_cast<const uint32_t*>(
        c.args.empty() ? args_memory.unreadable()
                       : args_memory.at_end(c.args.data(), c.args.size() * sizeof(uint32_t)));
    // A stop arrives as an exception and is caught here, so what was sent before it can still be
    // compared.
    if (c.halts)
        EXPECT_THROW(lp_Print(format, args), loader_halted);
    else
        EXPECT_NO_THROW(lp_Print(format, args));
    EXPECT_EQ(fake_uart::words(), on_the_wire(c.wire)) << "got " << testing::PrintToString(fake_uart::text());
}

class formatted_printing : public ::testing::Test {
protected:
    void SetUp() override { fake_uart::reset(); }
};

TEST_F(formatted_printing, conversions_flags_and_widths) {
    const std::string ones(32, '1');
    // An l counts as a modifier only directly behind the %. In "%08lx" it comes after the width,
    // so it is an unknown conversion: it is printed, takes no argument, and x follows as plain
    // text. Widths wrap at 32 bits, so 4294967306 acts as 10 and 4294967295 as -1, which pads
    // nothing. A precision is parsed but does not shorten a string.
    const print_case cases[] = {
        {"Starting kernel at %08x...\n\n", {0x80060000}, "Starting kernel at 80060000...\n\r\n\r"},
        {"multi\nline\n", {}, "multi\n\rline\n\r"},
        {"[%ld][%lx]", {7, 0xAB}, "[7][ab]"},
        {"[%l-5d]", {9}, "[9    ]"},
        {"%08lx", {}, "lx"},
        {"[%-ld]", {}, "[ld]"},
        {"[%5d]", {0xFFFFFFFB}, "[   -5]"},
        {"[%05d]", {0xFFFFFFFB}, "[-0005]"},
        {"[%-5d]", {0xFFFFFFFB}, "[-5   ]"},
        {"[%-05d]", {42}, "[42   ]"},
        {"[%005d]", {9}, "[00009]"},
        {"%d", {0x80000000}, "-2147483648"},
        {"%u", {0x80000000}, "2147483648"},
        {"%D", {0xFFFFFFFB}, "-5"},
        {"%U", {0xFFFFFFFB}, "4294967291"},
        {"%o", {0xFFFFFFFF}, "37777777777"},
        {"%O", {9}, "11"},
        {"%U", {9}, "9"},
        {"%x", {0xDEADBEEF}, "deadbeef"},
        {"%X", {0xDEADBEEF}, "DEADBEEF"},
        {"[%08b]", {5}, "[00000101]"},
        {"[%-8b]", {5}, "[101     ]"},
        {"%b", {0xFFFFFFFF}, ones},
        {"[%.10x]", {0x1F}, "[1f]"},
        {"[%3c]", {0x42}, "[  B]"},
        {"[%-3c]", {0x42}, "[B  ]"},
        {"[%03c]", {0x42}, "[  B]"},
        {"[%c]", {0x141}, "[A]"},
        {"[%5.3c]", {0x5A}, "[    Z]"},
        {"[%10s]", {str("abc")}, "[       abc]"},
        {"[%-10s]", {str("abc")}, "[abc       ]"},
        {"[%05s]", {str("ab")}, "[   ab]"},
        {"[%.3s]", {str("abcdef")}, "[abcdef]"},
        {"[%3s]", {str("abcdef")}, "[abcdef]"},
        {"[%5s]", {str("")}, "[     ]"},
        {"[%s]", {str("")}, "[]"},
        {"[%s|%s]", {str("a\nb"), str("\xE9")}, "[a\n\rb|\xE9]"},
        {"100%% done", {}, "100% done"},
        {"%y%d", {16}, "y16"},
        {"[%#x]", {}, "[#x]"},
        {"[%+d]", {}, "[+d]"},
        {"%0-5d", {}, "-5d"},
        {"[%B%C%S]", {}, "[BCS]"},
        {"a%-5.2d;%5.d;%.d;%l;%ll;%lld", {3, 4, 5}, "a3    ;    4;5;;l;ld"},
        {"end%", {}, "end"},
        {"end%-", {}, "end"},
        {"end%.5", {}, "end"},
        {"end%l-012.34", {}, "end"},
        {"[%c]", {0}, "[]"},
        {"[%2c]", {0}, "[ \0]"s},
        {"%3c", {0x0A}, "  \n\r"},
        {"[%c]", {0xE9}, "[\xE9]"},
        {"[%5\xE9%d]", {3}, "[\xE9" "3]"},
        {"%\n", {}, "\n\r"},
        {"[%4294967306d]", {7}, "[         7]"},
        {"[%4294967296d]", {7}, "[7]"},
        {"[%4294967295s]", {str("ab")}, "[ab]"},
        {"[%4294967295c]", {0x41}, "[A]"},
        {"[%-4294967295c]", {0x41}, "[A]"},
        {"[%-2147483648x]", {0x41}, "[41]"},
        {"", {}, ""},
        {"%", {}, ""},
        {"%d %d %d %d %d", {1, 2, 3, 4, 5}, "1 2 3 4 5"},
    };
    for (const print_case& c : cases) check(c);
}

TEST_F(formatted_printing, fields_and_runs_up_to_256_characters_pass) {
    const std::string s256(256, 's'), a256(256, 'a'), b256(256, 'b');
    // The limit holds for each field or run, not for the call: the row joining a256 and b256 with
    // "%%" sends 513 characters.
    const print_case cases[] = {
        {"[%256c]", {0x41}, "[" + std::string(255, ' ') + "A]"},
        {"[%-256c]", {0x41}, "[A" + std::string(255, ' ') + "]"},
        {"[%256d]", {7}, "[" + std::string(255, ' ') + "7]"},
        {"[%-0256d]", {0xFFFFFFFF}, "[-1" + std::string(254, ' ') + "]"},
        {"[%s]", {str(s256.c_str())}, "[" + s256 + "]"},
        {"[%256s]", {str(s256.c_str())}, "[" + s256 + "]"},
        {a256, {}, a256},
        {"%d" + a256 + "%d", {5, 6}, "5" + a256 + "6"},
        {a256 + "%d", {5}, a256 + "5"},
        // A conversion splits a long text into runs that are each short enough.
        {a256 + "%%" + b256, {}, a256 + "%" + b256},
        {a256 + "%y" + b256, {}, a256 + "y" + b256},
    };
    for (const print_case& c : cases) check(c);
}

TEST_F(formatted_printing, longer_runs_and_fields_stop_the_system_before_any_of_them_is_sent) {
    const std::string s257(257, 's'), a257(257, 'a'), a256(256, 'a');
    // A field is measured by the larger of its width and its content: "%257s" stops on the width
    // though "ab" is short, and "%s" stops on a 257-byte string with no width. The "[" is already
    // out by then, being a separate run.
    const print_case cases[] = {
        {"[%257d]", {7}, "["},
        {"[%257c]", {0x41}, "["},
        {"[%257s]", {str("ab")}, "["},
        {"[%-0257x]", {7}, "["},
        {"[%s]", {str(s257.c_str())}, "["},
        {"[%-s]", {str(s257.c_str())}, "["},
        {"[%4294967295s]", {str(s257.c_str())}, "["},
        {a257, {}, ""},
        {a256 + "\n", {}, ""},  // the limit counts the format's bytes, not the line's
        {"%d" + a257, {5}, "5"},
        {"%d" + a256 + "%c%257d", {5, 0x43, 1}, "5" + a256 + "C"},
        // Nothing behind the stop is reached.
        {"[%300d]%d", {1, 2}, "["},
    };
    // Taken by value because the table is const and each row is completed here: "[" becomes "["
    // followed by the fatal text.
    for (print_case c : cases) {
        c.wire += fatal;
        c.halts = true;
        check(c);
    }
}

TEST_F(formatted_printing, printf_front_lays_arguments_out_in_order) {
    char writable[] = "rw";
    console_printf("%d %d %d %d %d", 1, 2, 3, 4, 5);
    // A literal and a writable array both have to arrive as strings, and the uint8_t has to widen
    // without a sign, giving f0 and not fffffff0.
    console_printf("|%s|%s|%c|%x|", "lit", writable, 'Q', uint8_t(0xF0));
    const char* pointer = "p";
    console_printf("%s%d%s\n", pointer, -1, pointer);
    console_printf("plain\n");
    // Nothing resets the UART between the four calls, so their output is compared as one stream.
    EXPECT_EQ(fake_uart::words(), on_the_wire("1 2 3 4 5|lit|rw|Q|f0|p-1p\n\rplain\n\r"));
}

TEST_F(formatted_printing, printf_front_stops_with_the_engine) {
    // The exception has to pass through console_printf to the caller. The x is sent first as its
    // own run; the 300-character field exceeds 256 and sends nothing.
    EXPECT_THROW(console_printf("x%300c", 'a'), loader_halted);
    EXPECT_EQ(fake_uart::words(), on_the_wire("x" + fatal));
}

}  // namespace
