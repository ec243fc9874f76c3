// The loader's console chain: UART character output, counted runs with the
// LF -> LF CR rule, number fields and the small printf engine in front of them.
#ifndef CONSOLE_CONSOLE_H
#define CONSOLE_CONSOLE_H
#include <stdint.h>

// C linkage keeps the symbol names equal to the routine names, so the linked
// image and the board traces show uart_write_char, lp_Print and so on.
extern "C" {
// Sends one character word (a sign-extended byte) and returns once the UART's
// holding register is empty again.
void uart_write_char(int32_t word);
// Sends text[0..length-1], LF as LF CR; a lone NUL sends nothing.
void console_write(const char* text, int32_t length);
// Renders one numeric field into buffer (no NUL behind it); returns its length.
int32_t format_number(char* buffer, uint32_t value, uint32_t base, uint32_t negative, int32_t width,
                      uint32_t left_adjust, char pad_char, uint32_t upper_case);
// Prints format, taking one 32-bit word from args per consuming conversion.
void lp_Print(const char* format, const uint32_t* args);

// How a string's address travels in a 32-bit argument word. On the target the
// word is the address; a host build with wider pointers maps them through a table.
uint32_t string_word(const char* text);
const char* word_string(uint32_t word);
}

namespace console_detail {

// Numbers and character codes (a pointer other than a string fails to compile).
template <class T>
inline uint32_t to_word(T value) {
    static_assert(sizeof(T) <= 4, "every argument is one 32-bit word");
    return static_cast<uint32_t>(value);
}
inline uint32_t to_word(const char* text) { return string_word(text); }
inline uint32_t to_word(char* text) { return string_word(text); }

}  // namespace console_detail

// Formatted print: every argument becomes one 32-bit word, in order, with no gaps.
inline void console_printf(const char* format) { lp_Print(format, nullptr); }

template <class... Args>
inline void console_printf(const char* format, Args... args) {
    const uint32_t words[] = {console_detail::to_word(args)...};
    lp_Print(format, words);
}

#endif
