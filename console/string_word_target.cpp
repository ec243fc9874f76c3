// On the target an address is a 32-bit word, so a string travels as itself.
#include "console/console.h"

uint32_t string_word(const char* text) { return reinterpret_cast<uint32_t>(text); }

const char* word_string(uint32_t word) { return reinterpret_cast<const char*>(word); }
