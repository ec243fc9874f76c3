// Target halt: spin for ever with interrupts still off.
#include "loader/halt.h"

void halt() {
    for (;;)
        asm volatile("");
}
