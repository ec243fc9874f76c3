// format_number: exact fields, nothing written outside them, and agreement
// with the C library's printf on the layouts the two share.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "console/console.h"

namespace {

constexpr char untouched = '\xA5';

struct number_case {
    uint32_t value, base, negative;
    int32_t width;
    uint32_t left_adjust;
    char pad_char;
    uint32_t upper_case;
    std::string field;
};

// Renders into the middle of a sentinel-filled buffer and checks that only
// the field's own characters changed.
std::string render(const number_case& c) {
    char buffer[320];
    std::fill(std::begin(buffer), std::end(buffer), untouched);
    char* field = buffer + 8;
    const int32_t n = format_number(field, c.value, c.base, c.negative, c.width, c.left_adjust, c.pad_char,
                                    c.upper_case);
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 300);
    if (n < 1 || n > 300)
        return {};
    for (char* p = buffer; p < field; p++) EXPECT_EQ(*p, untouched) << "before the field";
    for (char* p = field + n; p < std::end(buffer); p++)
        EXPECT_EQ(*p, untouched) << "at field[" << (p - field) << "] behind the field";
    return std::string(field, size_t(n));
}

TEST(format_number, fields) {
    const std::string ones(32, '1');
    const number_case cases[] = {
        {42, 10, 0, 0, 0, ' ', 0, "42"},
        {42, 10, 1, 5, 0, ' ', 0, "  -42"},
        {42, 10, 1, 5, 1, ' ', 0, "-42  "},
        {42, 10, 1, 5, 0, '0', 0, "-0042"},
        {42, 10, 1, 5, 1, '0', 0, "-42  "},
        {42, 10, 0, 5, 0, '0', 0, "00042"},
        {42, 10, 1, 3, 0, '0', 0, "-42"},
        {42, 10, 1, 2, 0, ' ', 0, "-42"},
        {42, 10, 0, -5, 0, ' ', 0, "42"},
        {0, 10, 0, 0, 0, ' ', 0, "0"},
        {0, 10, 0, 5, 0, '0', 0, "00000"},
        {0, 10, 1, 0, 0, ' ', 0, "-0"},
        {0xBEEF, 16, 0, 0, 0, ' ', 0, "beef"},
        {0xBEEF, 16, 0, 0, 0, ' ', 1, "BEEF"},
        {0x1F, 16, 0, 5, 0, ' ', 0, "   1f"},
        {0x1F, 16, 0, 5, 1, ' ', 0, "1f   "},
        {0x1234, 16, 0, 8, 0, '0', 0, "00001234"},
        {0x80060000, 16, 0, 8, 0, '0', 0, "80060000"},
        {0xDEADBEEF, 16, 0, 8, 0, '0', 1, "DEADBEEF"},
        {255, 10, 0, 0, 0, ' ', 1, "255"},
        {8, 8, 0, 0, 0, ' ', 0, "10"},
        {8, 8, 0, 6, 0, '0', 0, "000010"},
        {5, 2, 0, 0, 0, ' ', 0, "101"},
        {5, 2, 0, 8, 1, ' ', 0, "101     "},
        {0xFFFFFFFF, 10, 0, 0, 0, ' ', 0, "4294967295"},
        {0xFFFFFFFF, 8, 0, 0, 0, ' ', 0, "37777777777"},
        {0xFFFFFFFF, 2, 0, 0, 0, ' ', 0, ones},
        {0x80000000, 10, 1, 0, 0, ' ', 0, "-2147483648"},
        {0x80000000, 10, 1, 12, 0, '0', 0, "-02147483648"},
        {42, 10, 0, 5, 0, '*', 0, "***42"},
        {42, 10, 1, 5, 0, '*', 0, "**-42"},
        {42, 10, 0, 5, 1, '*', 0, "42   "},
        {1, 10, 0, 256, 0, ' ', 0, std::string(255, ' ') + "1"},
        {1, 10, 1, 256, 0, '0', 0, "-" + std::string(254, '0') + "1"},
        // Any non-zero flag word counts as set.
        {42, 10, 1, 5, 7, ' ', 0, "-42  "},
        {42, 10, 1, 5, 7, '0', 0, "-42  "},
        {5, 2, 0, 8, 7, ' ', 0, "101     "},
        {42, 10, 9, 5, 0, '0', 0, "-0042"},
        {0xBEEF, 16, 0, 0, 0, ' ', 2, "BEEF"},
        // The sign is the caller's: a set top bit alone is just a large number.
        {0x80000000, 10, 0, 0, 0, ' ', 0, "2147483648"},
        // The longest fields, and widths around the number's own length.
        {0x80000000, 2, 1, 0, 0, ' ', 0, "-1" + std::string(31, '0')},
        {0xFFFFFFFF, 2, 1, 34, 0, '0', 0, "-0" + ones},
        {7, 10, 1, 2, 0, '0', 0, "-7"},
        {7, 10, 1, 3, 1, ' ', 0, "-7 "},
        {0, 16, 0, INT32_MIN, 0, ' ', 1, "0"},
    };
    for (const number_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " base " << c.base << " neg " << c.negative << " width "
                                        << c.width << " left " << c.left_adjust << " pad '" << c.pad_char
                                        << "' upper " << c.upper_case);
        EXPECT_EQ(render(c), c.field);
    }
}

// printf lays out bases 8, 10 and 16 with "-", "0" and a width the same way;
// the sign is compared in base 10 only, where printf can carry one.
TEST(format_number, agrees_with_printf) {
    std::mt19937 random(20240607);
    const uint32_t edges[] = {0, 1, 7, 8, 9, 10, 15, 16, 255, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
    for (int i = 0; i < 20000; i++) {
        number_case c{};
        c.value = i % 3 == 0 ? edges[random() % std::size(edges)] : uint32_t(random()) >> (random() % 32);
        const uint32_t bases[] = {8, 10, 16};
        c.base = bases[random() % 3];
        // printf has no "-0" and reads a negative width as the "-" flag;
        // the table above holds those cases.
        c.negative = c.base == 10 && c.value != 0 ? random() % 2 : 0;
        c.width = int32_t(random() % 41);
        c.left_adjust = random() % 2;
        c.pad_char = random() % 2 ? '0' : ' ';
        c.upper_case = c.base == 16 ? random() % 2 : 0;

        std::string spec = "%";
        if (c.left_adjust)
            spec += '-';
        if (c.pad_char == '0')
            spec += '0';
        spec += "*ll";
        spec += c.base == 8 ? 'o' : c.base == 10 ? 'd' : c.upper_case ? 'X' : 'x';
        const long long shown = c.negative ? -static_cast<long long>(c.value) : static_cast<long long>(c.value);
        char expected[64];
        std::snprintf(expected, sizeof expected, spec.c_str(), c.width, shown);

        SCOPED_TRACE(testing::Message() << spec << " width " << c.width << " value " << shown);
        ASSERT_EQ(render(c), expected);
    }
}

}  // namespace
