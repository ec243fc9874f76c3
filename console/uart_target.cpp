// uart_write_char on the SoC's 16550: 32-bit accesses through uncached kseg1.
#include "console/console.h"
#include "console/uart_poll.h"
#include "loader/memory_map.h"

namespace {

struct mmio_registers {
    static uint32_t read_lsr() {
        return *reinterpret_cast<volatile uint32_t*>(mm::uart_base + mm::uart_lsr);
    }
    static void write_thr(uint32_t word) {
        *reinterpret_cast<volatile uint32_t*>(mm::uart_base + mm::uart_thr) = word;
    }
};

}  // namespace

void uart_write_char(int32_t word) { uart_send_word<mmio_registers>(word); }
