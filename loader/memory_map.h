/* Fixed addresses and sizes of the boot image's memory map.
 * One definition for C++, assembly and the (preprocessed) linker script. */
#ifndef LOADER_MEMORY_MAP_H
#define LOADER_MEMORY_MAP_H

/* Where the boot firmware places the segment and enters it. */
#define MM_LOAD_ADDRESS         0x80060000
/* Where the segment runs once startup has moved it. */
#define MM_LINK_ADDRESS         0x81800000
/* Where the decoded kernel is written and entered. */
#define MM_KERNEL_LOAD_ADDRESS  0x80060000
/* The decoded image must end at or below the link address. */
#define MM_MAX_IMAGE_SIZE       (MM_LINK_ADDRESS - MM_KERNEL_LOAD_ADDRESS)

/* The state area starts at the image end rounded up to this unit; 32 puts
 * every copied byte under startup's line-by-line cache maintenance. */
#define MM_STATE_ALIGN          32
#define MM_STATE_AREA_SIZE      32
#define MM_STACK_SIZE           8192
/* The initial stack pointer sits this far below the stack top. */
#define MM_STACK_POINTER_GAP    16

#define MM_CACHE_LINE           32

/* 16550 UART, physical 0x18020000, used through uncached kseg1. */
#define MM_UART_BASE            0xB8020000
#define MM_UART_THR             0x00
#define MM_UART_LSR             0x14
#define MM_UART_LSR_THRE        0x20

#ifdef __cplusplus
#include <stdint.h>

namespace mm {
constexpr uint32_t load_address = MM_LOAD_ADDRESS;
constexpr uint32_t link_address = MM_LINK_ADDRESS;
constexpr uint32_t kernel_load_address = MM_KERNEL_LOAD_ADDRESS;
constexpr uint32_t max_image_size = MM_MAX_IMAGE_SIZE;
constexpr uint32_t state_align = MM_STATE_ALIGN;
constexpr uint32_t state_area_size = MM_STATE_AREA_SIZE;
constexpr uint32_t stack_size = MM_STACK_SIZE;
constexpr uint32_t stack_pointer_gap = MM_STACK_POINTER_GAP;
constexpr uint32_t cache_line = MM_CACHE_LINE;
constexpr uint32_t uart_base = MM_UART_BASE;
constexpr uint32_t uart_thr = MM_UART_THR;
constexpr uint32_t uart_lsr = MM_UART_LSR;
constexpr uint32_t uart_lsr_thre = MM_UART_LSR_THRE;

/* The link-side boundaries that follow from a stream of stream_length bytes
 * placed at stream_start; the linker script computes the same. */
struct link_layout {
    uint32_t stream_start, stream_end, state_start, state_end, stack_top, initial_sp, prob_table;
};
constexpr link_layout layout_for(uint32_t stream_start, uint32_t stream_length) {
    uint32_t end = stream_start + stream_length;
    uint32_t state = (end + state_align - 1) & ~(state_align - 1);
    uint32_t top = state + state_area_size + stack_size;
    return {stream_start, end, state, state + state_area_size, top, top - stack_pointer_gap, top};
}
static_assert(layout_for(0x8180160C, 5027685).state_start == 0x81CCCD80, "state area");
static_assert(layout_for(0x8180160C, 5027685).initial_sp == 0x81CCED90, "stack pointer");
static_assert(layout_for(0x8180160C, 5027685).prob_table == 0x81CCEDA0, "table base");
}  // namespace mm
#endif

#endif
