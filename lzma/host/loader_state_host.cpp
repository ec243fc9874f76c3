// Host home of the state words that the linker script places on the board.
#include "loader/loader_state.h"

loader_state_words loader_state;
