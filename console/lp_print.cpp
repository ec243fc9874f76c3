// lp_Print: the loader's formatting engine. Literal runs go straight from the
// format to console_write; each converted field is laid out in a frame buffer.
#include "console/console.h"
#include "loader/halt.h"
#include "loader/messages.h"

namespace {

constexpr int32_t field_capacity = 256;
constexpr int32_t fatal_message_length = 24;  // "fatal error in lp_Print!"

[[noreturn]] void overflow() {
    console_write(msg_lp_print_fatal, fatal_message_length);
    halt();
}

inline bool is_digit(char c) { return static_cast<uint32_t>(c - '0') < 10; }

// The radix of a numeric conversion, 0 for any other character. Only bit 5
// separates the cases, so folding maps O, U, D, X and nothing else onto
// o, u, d, x; b has no upper-case twin. Out of line it leaves GCC nothing to
// copy into each branch of the caller (28 bytes less on MIPS at -Os).
__attribute__((noinline)) uint32_t radix_of(signed char conversion) {
    const signed char folded = static_cast<signed char>(conversion | 0x20);
    if (folded == 'x')
        return 16;
    if (conversion == 'b')
        return 2;
    if (folded == 'o')
        return 8;
    if (folded == 'd' || folded == 'u')
        return 10;
    return 0;
}

}  // namespace

void lp_Print(const char* format, const uint32_t* args) {
    char field[field_capacity];
    const char* cursor = format;
    for (;;) {
        const char* text = cursor;
        while (*cursor != '%' && *cursor != '\0') cursor++;
        int32_t length = static_cast<int32_t>(cursor - text);
        if (length > field_capacity)
            overflow();
        console_write(text, length);
        if (*cursor == '\0')
            break;

        cursor++;
        if (*cursor == 'l')
            cursor++;
        uint32_t left_adjust = 0;
        if (*cursor == '-') {
            left_adjust = 1;
            cursor++;
        }
        char pad_char = ' ';
        if (*cursor == '0') {
            pad_char = '0';
            cursor++;
        }
        // Wraps modulo 2^32 and is then read as signed: "%4294967295c" has width -1.
        uint32_t width_digits = 0;
        while (is_digit(*cursor)) width_digits = width_digits * 10 + static_cast<uint32_t>(*cursor++ - '0');
        const int32_t width = static_cast<int32_t>(width_digits);
        if (*cursor == '.') {
            cursor++;
            while (is_digit(*cursor)) cursor++;
        }

        // Signed, so bytes from 0x80 up match no conversion and print themselves.
        const signed char conversion = static_cast<signed char>(*cursor);
        if (conversion == '\0')
            continue;  // "%" and its flags with nothing behind: the next scan ends the format
        // Unless the character converts something, it is itself the output.
        text = cursor++;
        length = 1;

        const uint32_t base = radix_of(conversion);
        if (base != 0) {
            uint32_t value = *args++;
            // A number's own text is at most 33 characters, so only the width can overflow.
            if (width > field_capacity)
                overflow();
            uint32_t negative = 0;
            if ((conversion | 0x20) == 'd' && static_cast<int32_t>(value) < 0) {
                value = 0u - value;
                negative = 1;
            }
            length = format_number(field, value, base, negative, width, left_adjust, pad_char, conversion == 'X');
            text = field;
        } else if (conversion == 'c' || conversion == 's') {
            const uint32_t word = *args++;
            const char character = static_cast<char>(word);
            const char* source = &character;
            int32_t source_length = 1;
            if (conversion == 's') {
                source = word_string(word);
                source_length = 0;
                while (source[source_length] != '\0') source_length++;
            }
            length = width > source_length ? width : source_length;
            if (length > field_capacity)
                overflow();
            // Spaces only, whatever the zero flag said; the text is never cut.
            const int32_t start = left_adjust ? 0 : length - source_length;
            for (int32_t i = 0; i < length; i++) {
                const uint32_t k = static_cast<uint32_t>(i - start);
                field[i] = k < static_cast<uint32_t>(source_length) ? source[k] : ' ';
            }
            text = field;
        }
        console_write(text, length);
    }
    console_write(empty_text, 1);
}
