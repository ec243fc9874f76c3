// The polling order of uart_write_char, shared by the MMIO version and the
// host's recording fake so that both run the same steps.
#ifndef CONSOLE_UART_POLL_H
#define CONSOLE_UART_POLL_H
#include <stdint.h>

#include "loader/memory_map.h"

// Registers supplies static read_lsr() and write_thr(uint32_t).
template <class Registers>
inline void uart_send_word(int32_t word) {
    while ((Registers::read_lsr() & mm::uart_lsr_thre) == 0) {
    }
    Registers::write_thr(static_cast<uint32_t>(word));
    // Waiting for the holding register to drain makes every call synchronous:
    // at most one character is ever queued behind the one on the line.
    while ((Registers::read_lsr() & mm::uart_lsr_thre) == 0) {
    }
}

#endif
