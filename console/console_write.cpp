// console_write: a counted run of bytes to the UART, each LF followed by CR.
#include "console/console.h"

void console_write(const char* text, int32_t length) {
    // lp_Print ends every print with a one-NUL run; it must stay off the wire.
    if (length == 1 && text[0] == '\0')
        return;
    for (; length > 0; length--) {
        // The UART gets the byte sign-extended, as a signed char promotes.
        const int32_t word = static_cast<signed char>(*text++);
        uart_write_char(word);
        if (word == '\n')
            uart_write_char('\r');
    }
}
