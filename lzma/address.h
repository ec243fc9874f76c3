// Target memory seam: link-time boundaries and 32-bit kseg0 addresses, which
// on the board are plain pointers. Host builds put lzma/host first on the
// include path and get a fake memory with the same names instead.
#ifndef LZMA_ADDRESS_H
#define LZMA_ADDRESS_H
#include <stdint.h>

static_assert(sizeof(void*) == 4, "this is the board's address seam; host builds take lzma/host/lzma/address.h");

// Defined by the linker script.
extern "C" const uint8_t stream_start[], stream_end[];
extern "C" uint32_t prob_table_base[];

inline uint32_t address_of(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

inline uint32_t stream_start_address() { return address_of(stream_start); }
inline uint32_t stream_end_address() { return address_of(stream_end); }
inline uint32_t prob_table_address() { return address_of(prob_table_base); }

template <typename T = uint8_t>
inline T* memory_at(uint32_t address) { return reinterpret_cast<T*>(uintptr_t(address)); }

#endif
