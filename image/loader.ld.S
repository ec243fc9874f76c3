/* Link layout of the loader image at the link address: code with startup
 * first, the texts, then the stream; the state area, stack and probability
 * table follow the stream's end and take no bytes of the image. */
#include "loader/memory_map.h"

OUTPUT_FORMAT("elf32-tradbigmips")
OUTPUT_ARCH(mips)
ENTRY(startup)

SECTIONS
{
    . = MM_LINK_ADDRESS;

    .loader MM_LINK_ADDRESS : {
        KEEP(*(.text.startup_entry))
        *(.text .text.*)
        . = ALIGN(4);
        code_end = .;
        KEEP(*(SORT(.loader_text.*)))
        stream_start = .;
        KEEP(*(.payload))
        stream_end = .;
    }

    /* Anything here would need start-up work or sit outside the layout. */
    .rodata : { *(.rodata .rodata.* .sdata .sdata.* .data .data.*) }
    .bss (NOLOAD) : { *(.bss .bss.* .sbss .sbss.* COMMON) }
    ASSERT(SIZEOF(.rodata) == 0, "loader has constant or initialised data outside its texts")
    ASSERT(SIZEOF(.bss) == 0, "loader has zero-initialised data")

    state_area_start = ALIGN(stream_end, MM_STATE_ALIGN);
    state_area_end = state_area_start + MM_STATE_AREA_SIZE;
    loader_state = state_area_start;
    stack_top = state_area_end + MM_STACK_SIZE;
    initial_stack_pointer = stack_top - MM_STACK_POINTER_GAP;
    prob_table_base = stack_top;

    /DISCARD/ : {
        *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.note*)
        *(.gnu.attributes) *(.mdebug*) *(.eh_frame*) *(.gcc_except_table*)
    }
}
