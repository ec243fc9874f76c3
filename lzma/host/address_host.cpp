// Host memory seam: the region table and the address lookup.
#include "lzma/address.h"

#include <cstdio>
#include <cstdlib>

// Static storage starts zeroed, so every lookup aborts until map is called.
host_memory_map host_memory;

void host_memory_map::clear() { *this = host_memory_map{}; }

// Keeps only the pointer, so the caller's buffer must outlive its use here.
void host_memory_map::map(uint32_t base, void* bytes, uint32_t size) {
    if (region_count == max_regions) {
        std::fprintf(stderr, "host memory: more than %d regions\n", max_regions);
        std::abort();
    }
    regions[region_count++] = {base, static_cast<uint8_t*>(bytes), size};
}

uint8_t* host_resolve(uint32_t address) {
    for (int i = 0; i < host_memory.region_count; i++) {
        const host_region& r = host_memory.regions[i];
        // Base 0x80060000 with size 0x100 also accepts 0x80060100, one past the end. Where two
        // regions touch, the one mapped first answers for the shared address.
        if (address >= r.base && address - r.base <= r.size)
            return r.bytes + (address - r.base);
    }
    std::fprintf(stderr, "host memory: address 0x%08x is not mapped\n", unsigned(address));
    std::abort();
}
