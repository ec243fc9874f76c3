/* Entry of the boot image: processor set-up, self-relocation to the link
 * address with cache maintenance over the copy, then into run_loader.
 * Runs wherever the firmware placed it, so it forms no absolute address of
 * its own code: only link-time values and link value + displacement.
 * a0..a3 belong to the kernel and are never touched here. */
#include "loader/memory_map.h"

#define CP0_COUNT    $9
#define CP0_COMPARE  $11
#define CP0_STATUS   $12
#define CP0_CAUSE    $13
#define CP0_CONFIG   $16
#define CP0_WATCHLO  $18
#define CP0_WATCHHI  $19

#define HIT_WRITEBACK_INV_D 0x15
#define HIT_INVALIDATE_I    0x10

    .section .text.startup_entry, "ax", @progbits
    .globl  startup
    .type   startup, @function
    .set    push
    .set    noreorder
    .set    noat
startup:
    /* No stray watchpoint, software interrupt or pending cause bits. */
    mtc0    $zero, CP0_WATCHLO
    mtc0    $zero, CP0_WATCHHI
    mtc0    $zero, CP0_CAUSE

    /* CU0 on; UM, the supervisor bit, ERL, EXL and IE off; BEV, IM and the
     * rest as the firmware left them. */
    mfc0    $t0, CP0_STATUS
    li      $t1, 0x1000001f
    or      $t0, $t0, $t1
    xori    $t0, $t0, 0x1f
    mtc0    $t0, CP0_STATUS
    ehb

    /* kseg0 cacheable write-back, whatever the firmware chose. */
    mfc0    $t0, CP0_CONFIG
    li      $t1, 0xfffffff8
    and     $t0, $t0, $t1
    ori     $t0, $t0, 3
    mtc0    $t0, CP0_CONFIG
    nop

    /* Timer quiet; writing Compare also drops a pending timer request. */
    mtc0    $zero, CP0_COUNT
    mtc0    $zero, CP0_COMPARE
    ehb

    /* Where are we? bal to the next instruction leaves its run-time address
     * in ra; the difference to its link address is the displacement. */
    la      $t2, 1f
    bal     1f
     nop                                /* delay slot */
1:  subu    $t3, $ra, $t2
    beqz    $t3, 3f                     /* already at the link address */
     nop                                /* delay slot */

    /* Copy up to the state area, forward, one word at a time. Both ends lie
     * in kseg0, where a signed compare orders them as an unsigned one would. */
    li      $t4, MM_LINK_ADDRESS
    addu    $t5, $t4, $t3               /* run-time start of the segment */
    la      $t6, state_area_start
2:  lw      $t7, 0($t5)
    addiu   $t4, $t4, 4
    addiu   $t5, $t5, 4
    slt     $t8, $t4, $t6
    bnez    $t8, 2b
     sw     $t7, -4($t4)                /* delay slot: store this word */

    /* Push each copied line out of the data cache and drop any stale
     * instruction-cache line over it, one line at a time. */
    li      $t4, MM_LINK_ADDRESS & ~(MM_CACHE_LINE - 1)
    li      $t1, ~(MM_CACHE_LINE - 1)
    and     $t6, $t6, $t1
    beq     $t4, $t6, 5f
     nop                                /* delay slot */
4:  cache   HIT_WRITEBACK_INV_D, 0($t4)
    addiu   $t4, $t4, MM_CACHE_LINE
    bne     $t4, $t6, 4b
     cache  HIT_INVALIDATE_I, -MM_CACHE_LINE($t4) /* delay slot: same line */
5:  sync

    /* loader_state starts all zero on both paths. */
3:  la      $t4, state_area_start
    la      $t6, state_area_end
    beq     $t4, $t6, 7f
     nop                                /* delay slot */
6:  addiu   $t4, $t4, 4
    bne     $t4, $t6, 6b
     sw     $zero, -4($t4)              /* delay slot: clear this word */

7:  la      $sp, initial_stack_pointer
    la      $t9, run_loader
    jr      $t9                         /* a jump: run_loader never returns */
     nop                                /* delay slot */

    .set    pop
    .size   startup, . - startup
