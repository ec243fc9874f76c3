// The main routine: banner, header, decoding, write-back and the jump.
#include "console/console.h"
#include "loader/cpu.h"
#include "loader/halt.h"
#include "loader/loader_state.h"
#include "loader/memory_map.h"
#include "loader/messages.h"
#include "lzma/lzma.h"
#include "lzma/payload.h"

namespace {

[[noreturn]] void stop_system() {
    console_printf(msg_system_halted);
    halt();
}

// The whole declared range, not just what decoding produced: an end marker
// may stop short, and the kernel still owns every byte up to image_size.
void write_back_image(uint32_t base, uint32_t size) {
    if (size == 0)
        return;
    uint32_t line = base & ~(mm::cache_line - 1);
    uint32_t last = (base + size - 1) & ~(mm::cache_line - 1);
    for (;;) {
        cache_writeback_line(line);
        if (line == last)
            break;
        line += mm::cache_line;
    }
}

}  // namespace

// Entered by a jump from startup with the firmware's a0..a3 still in place.
// The compiler keeps them in callee-saved s-registers from entry until
// jump_to moves them back, not in this frame (the prologue's stores save
// startup's s-registers). Safe because everything called in between is
// compiled C++ under the o32 convention, which preserves s0..s7 for its
// caller.
extern "C" [[noreturn]] void run_loader(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
    console_printf(msg_banner);
    console_printf(msg_notice);

    loader_state.image_base = mm::kernel_load_address;
    payload_init();
    if (!read_stream_header()) {
        console_printf(msg_bad_properties);
        stop_system();
    }

    console_printf(msg_decompressing);
    if (!lzma_decode()) {
        console_printf(msg_failed);
        console_printf(msg_data_error);
        stop_system();
    }
    console_printf(msg_done);

    uint32_t base = loader_state.image_base;
    write_back_image(base, loader_state.image_size);
    console_printf(msg_starting_kernel, base);
    jump_to(base, a0, a1, a2, a3);
}
