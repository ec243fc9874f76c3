// Host strings travel as indexes into a table, since addresses are wider than
// the 32-bit argument words.
#include <vector>

#include "console/console.h"

namespace {

std::vector<const char*>& table() {
    static std::vector<const char*> t;
    return t;
}

}  // namespace

uint32_t string_word(const char* text) {
    std::vector<const char*>& t = table();
    for (uint32_t i = 0; i < t.size(); i++)
        if (t[i] == text)
            return i;
    t.push_back(text);
    return static_cast<uint32_t>(t.size() - 1);
}

const char* word_string(uint32_t word) { return table().at(word); }
