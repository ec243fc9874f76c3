// The string seam for fuzzing: every argument word names one of a few
// strings, each ending right at a guard, so any word is a valid "s" argument
// and reading past a string's NUL faults.
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "fuzz/guarded_area.h"

namespace {

struct strings {
    std::vector<std::unique_ptr<fuzz_checks::guarded_area<char>>> areas;

    strings() {
        // Around the 256-character field limit, line feeds, bytes above 0x7F
        // and text that looks like a format.
        const std::string texts[] = {"",
                                     "a",
                                     "abc",
                                     "a\nb\n",
                                     "\xE9\x80\xFF",
                                     "%d%s%%",
                                     std::string(255, 'x'),
                                     std::string(256, 'y'),
                                     std::string(257, 'z'),
                                     std::string(100, '\n')};
        for (const std::string& t : texts) add(t.c_str(), t.size());
    }
    uint32_t add(const char* text, size_t length) {
        areas.emplace_back(new fuzz_checks::guarded_area<char>(text, length + 1));
        return uint32_t(areas.size() - 1);
    }
};

strings& all() {
    static strings s;
    return s;
}

}  // namespace

uint32_t string_word(const char* text) {
    strings& s = all();
    for (uint32_t i = 0; i < s.areas.size(); i++)
        if (s.areas[i]->data() == text)
            return i;
    return s.add(text, std::char_traits<char>::length(text));
}

const char* word_string(uint32_t word) {
    strings& s = all();
    return s.areas[word % s.areas.size()]->data();
}
