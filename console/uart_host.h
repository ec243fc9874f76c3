// The host's recording UART behind uart_write_char: every LSR poll and THR
// store in order, and a script for when the holding register reads empty.
#ifndef CONSOLE_UART_HOST_H
#define CONSOLE_UART_HOST_H
#include <stdint.h>

#include <string>
#include <vector>

namespace fake_uart {

struct access {
    enum kind_t { lsr_poll, thr_store } kind;
    uint32_t value;  // what the poll returned, or the word stored
};

// Thrown by the poll that exceeds poll_limit, so a UART that never drains
// ends the test instead of hanging it.
struct stuck {};
constexpr uint64_t poll_limit = 1000000;

// LSR values: only bit 0x20 is meant to matter, so the others are set to
// look like a busy line (not ready) or a line with received data (ready).
constexpr uint32_t lsr_ready = 0x21;
constexpr uint32_t lsr_busy = 0xFFFFFFDF;

// Forgets everything recorded; the holding register then always reads empty.
void reset();
// Each wait (before and after every store) sees busy_polls busy reads first.
void set_busy_polls(uint32_t busy_polls);
// The holding register never reads empty.
void set_never_ready();

const std::vector<access>& accesses();
// The stored words, in order.
std::vector<uint32_t> words();
// The stored words' low bytes, for comparing with text.
std::string text();

}  // namespace fake_uart

#endif
