#!/bin/bash
# Cross-compiles the console's target sources as the loader build does and
# checks that they call only loader routines and hold no data of their own.
#   check_target_objects.sh CROSS_PREFIX SOURCE_DIR WORK_DIR
set -euo pipefail
cross=$1 src=$2 work=$3
mkdir -p "$work"

flags=(-march=mips32r2 -EB -mno-abicalls -fno-pic -G0 -msoft-float -ffreestanding -fno-exceptions -fno-rtti
       -fno-asynchronous-unwind-tables -nostdlib -fno-tree-loop-distribute-patterns -fno-jump-tables
       -fno-threadsafe-statics -fno-stack-protector -std=c++17 -ffunction-sections -Wall -Wextra -Werror -Os
       -I"$src")
sources=(uart_target console_write format_number lp_print string_word_target)
# The loader's own routines and texts that the console may refer to.
allowed=" uart_write_char console_write format_number lp_Print word_string string_word _Z4haltv empty_text msg_lp_print_fatal "

status=0
total=0
for s in "${sources[@]}"; do
    obj=$work/$s.o
    "${cross}g++" "${flags[@]}" -c "$src/console/$s.cpp" -o "$obj"
    for name in $("${cross}nm" -u "$obj" | awk '{print $2}'); do
        if [[ $allowed != *" $name "* ]]; then
            echo "$s.cpp: calls $name, which is not a loader routine"
            status=1
        fi
    done
    # Only code: constants or variables would lie outside the loader's texts.
    while read -r section size; do
        case $section in
            .text*) total=$((total + size)) ;;
            .rodata* | .data* | .sdata* | .bss* | .sbss* | .lit*)
                if [ "$size" -ne 0 ]; then
                    echo "$s.cpp: $section holds $size bytes"
                    status=1
                fi ;;
        esac
    done < <("${cross}size" -A "$obj" | awk 'NF == 3 {print $1, $2}')
done
echo "console code: $total bytes"
exit $status
