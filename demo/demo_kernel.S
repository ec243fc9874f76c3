/* A stand-in kernel, linked at the kernel load address: like a real image it
 * opens with 1,024 zero bytes (no-ops), then it reports on the UART that it
 * runs and which a0..a3 it was handed, and stops with a branch to itself. */
#include "loader/memory_map.h"

    .text
    .globl  _start
    .set    noreorder
_start:
    .space  1024

    move    $s0, $a0
    move    $s1, $a1
    move    $s2, $a2
    move    $s3, $a3
    li      $s7, MM_UART_BASE

    la      $a0, hello
    bal     puts
     nop
    li      $s4, '0'
    move    $a1, $s0
    bal     show_arg
     nop
    move    $a1, $s1
    bal     show_arg
     nop
    move    $a1, $s2
    bal     show_arg
     nop
    move    $a1, $s3
    bal     show_arg
     nop
    la      $a0, crlf
    bal     puts
     nop
1:  b       1b
     nop

/* " aN=" then a1 as eight hex digits; s4 holds the argument's digit. */
show_arg:
    move    $s6, $ra
    li      $a0, ' '
    bal     putc
     nop
    li      $a0, 'a'
    bal     putc
     nop
    move    $a0, $s4
    bal     putc
     addiu  $s4, $s4, 1
    li      $a0, '='
    bal     putc
     nop
    li      $s5, 8
2:  srl     $a0, $a1, 28
    sll     $a1, $a1, 4
    sltiu   $t2, $a0, 10
    bnez    $t2, 3f
     addiu  $a0, $a0, '0'
    addiu   $a0, $a0, 'a' - '0' - 10
3:  bal     putc
     addiu  $s5, $s5, -1
    bnez    $s5, 2b
     nop
    jr      $s6
     nop

/* a0: NUL-terminated text. */
puts:
    move    $t9, $ra
    move    $t8, $a0
4:  lbu     $a0, 0($t8)
    beqz    $a0, 5f
     addiu  $t8, $t8, 1
    bal     putc
     nop
    b       4b
     nop
5:  jr      $t9
     nop

/* a0: one character; waits for an empty transmit register first. */
putc:
    lw      $t0, MM_UART_LSR($s7)
    andi    $t0, $t0, MM_UART_LSR_THRE
    beqz    $t0, putc
     nop
    jr      $ra
     sw     $a0, MM_UART_THR($s7)

hello:  .asciz  "Demo kernel running at 80060000, handed"
crlf:   .asciz  "\n\r"
