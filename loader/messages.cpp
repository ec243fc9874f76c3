// Every text lives in its own numbered section so the linker script lays them
// out in this order, each on a 4-byte boundary and zero-filled up to the next.
#include "loader/messages.h"

// The array carries its own zero fill, so the next text (or the stream) starts
// on the boundary without the linker inserting anything.
#define LOADER_TEXT(name, order, text)                                      \
    extern "C" const char name[(sizeof(text) + 3) & ~3u]                   \
        __attribute__((section(".loader_text." #order), aligned(4), used)) = text

LOADER_TEXT(empty_text, 00, "");
LOADER_TEXT(msg_lp_print_fatal, 01, "fatal error in lp_Print!");
LOADER_TEXT(msg_banner, 02, "\n\nTamrisk kernel loader for AR7XXX/AR9XXX\n");
LOADER_TEXT(msg_notice, 03, "LZMA payload decoder and kernel hand-off, MIPS32 BE\n");
LOADER_TEXT(msg_bad_properties, 04, "Incorrect LZMA stream properties!\n");
LOADER_TEXT(msg_system_halted, 05, "\nSystem halted!\n");
LOADER_TEXT(msg_decompressing, 06, "Decompressing kernel... ");
LOADER_TEXT(msg_done, 07, "done!\n");
LOADER_TEXT(msg_failed, 08, "failed, ");
LOADER_TEXT(msg_data_error, 09, "data error!\n");
LOADER_TEXT(msg_starting_kernel, 10, "Starting kernel at %08x...\n\n");
