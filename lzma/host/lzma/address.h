// Host memory seam: 32-bit board addresses resolved into host buffers that a
// test maps, so the loader's own sources run unchanged on a 64-bit host.
#ifndef LZMA_HOST_ADDRESS_H
#define LZMA_HOST_ADDRESS_H
#include <stdint.h>

// One stretch of board memory backed by a host buffer.
struct host_region {
    uint32_t base;   // board address of bytes[0]
    uint8_t* bytes;
    uint32_t size;
};

// What the linker would have decided, plus the memory behind it. A test
// fills it before calling loader code; unmapped addresses abort.
struct host_memory_map {
    static constexpr int max_regions = 4;
    host_region regions[max_regions];
    int region_count;
    uint32_t stream_start, stream_end, prob_table_base;

    void clear();
    void map(uint32_t base, void* bytes, uint32_t size);
};
extern host_memory_map host_memory;

// The address's region may end right at it, so that an empty tail (the
// input end) still has a pointer.
uint8_t* host_resolve(uint32_t address);

inline uint32_t stream_start_address() { return host_memory.stream_start; }
inline uint32_t stream_end_address() { return host_memory.stream_end; }
inline uint32_t prob_table_address() { return host_memory.prob_table_base; }

template <typename T = uint8_t>
inline T* memory_at(uint32_t address) { return reinterpret_cast<T*>(host_resolve(address)); }

#endif
