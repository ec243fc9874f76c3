// The processor operations the main routine needs: cache maintenance by
// line address and the final jump. Target only.
#ifndef LOADER_CPU_H
#define LOADER_CPU_H
#include <stdint.h>

// Write the data-cache line back and drop it, then drop any instruction-cache
// line at the same address, so fetches see what was stored there.
inline void cache_writeback_line(uint32_t line) {
    asm volatile(
        "cache 0x15, 0(%0)\n\t"   // Hit_Writeback_Invalidate, primary data
        "cache 0x10, 0(%0)"       // Hit_Invalidate, primary instruction
        :
        : "r"(line)
        : "memory");
}

// Enter code at entry with a0..a3 as given: a plain jump, so the kernel
// receives no return address into the loader.
[[noreturn]] inline void jump_to(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
    register uint32_t r4 asm("$4") = a0;
    register uint32_t r5 asm("$5") = a1;
    register uint32_t r6 asm("$6") = a2;
    register uint32_t r7 asm("$7") = a3;
    asm volatile(
        ".set push\n\t"
        ".set noreorder\n\t"
        "jr %4\n\t"
        " nop\n\t"                // delay slot
        ".set pop"
        :
        : "r"(r4), "r"(r5), "r"(r6), "r"(r7), "r"(entry)
        : "memory");
    __builtin_unreachable();
}

#endif
