// The eight words the loader's routines share, at the start of the state area.
#ifndef LOADER_LOADER_STATE_H
#define LOADER_LOADER_STATE_H
#include <stdint.h>

// Invariants: from payload_init on, in_next + in_left is the stream end;
// after the header nothing writes in_next or in_left again. Addresses are
// 32-bit kseg0 addresses on every build.
struct loader_state_words {
    uint32_t in_left;     // stream bytes from in_next to the stream end
    uint32_t in_next;     // next stream byte to take
    uint32_t lc;          // literal context bits, 0..8
    uint32_t lp;          // literal position bits, 0..4
    uint32_t pb;          // position bits, 0..4
    uint32_t prob_table;  // probability table base
    uint32_t image_size;  // unpacked size, low 32 bits of the header field
    uint32_t image_base;  // load and entry address of the kernel
};
static_assert(sizeof(loader_state_words) == 32, "eight words");

// On the target the linker script places this at the state area start.
extern "C" loader_state_words loader_state;

#endif
