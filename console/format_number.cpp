// format_number: one numeric field, built back to front in the caller's
// buffer and then reversed in place, so it needs no storage of its own.
#include "console/console.h"

int32_t format_number(char* buffer, uint32_t value, uint32_t base, uint32_t negative, int32_t width,
                      uint32_t left_adjust, char pad_char, uint32_t upper_case) {
    // Digit characters are computed, not looked up: a table would be constant
    // data outside the loader's texts.
    const uint32_t letter_adjust = (upper_case ? 'A' : 'a') - 10 - '0';
    char* end = buffer;
    for (;;) {
        const uint32_t digit = value % base;
        *end++ = static_cast<char>('0' + digit + (digit < 10 ? 0 : letter_adjust));
        if (value < base)
            break;
        value /= base;
    }
    if (negative)
        *end++ = '-';

    const int32_t m = static_cast<int32_t>(end - buffer);
    const int32_t n = m < width ? width : m;

    // Until the reversal the field reads backwards, padding behind the number.
    // A zero-padded negative number wants its sign in front of the zeros, so
    // the zeros start on the sign's place and the sign moves to the far end.
    const bool sign_leads_zeros = !left_adjust && negative && pad_char == '0';
    const char fill = left_adjust ? ' ' : pad_char;
    for (char* p = end - (sign_leads_zeros ? 1 : 0); p < buffer + n; p++) *p = fill;
    if (sign_leads_zeros)
        buffer[n - 1] = '-';

    // A left-adjusted field turns only its number round; its spaces stay behind.
    char* low = buffer;
    char* high = buffer + (left_adjust ? m : n) - 1;
    while (low < high) {
        const char c = *low;
        *low++ = *high;
        *high-- = c;
    }
    return n;
}
