// libFuzzer's entry for one target binary; FUZZ_ENTRY names the check.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        fuzz_checks::FUZZ_ENTRY(data, size);
    } catch (const fuzz_checks::finding& f) {
        std::fprintf(stderr, "finding: %s\n", f.what());
        std::abort();
    }
    return 0;
}
