// Probability tables kept across inputs, one per lc + lp, each between guards.
// The largest is 12 MB; allocating it per input would cost more than decoding,
// and the decoder fills whatever it uses before reading it.
#ifndef FUZZ_TABLE_CACHE_H
#define FUZZ_TABLE_CACHE_H
#include <memory>

#include "fuzz/guarded_area.h"
#include "lzma/lzma_core.h"

namespace fuzz_checks {

inline guarded_area<uint32_t>& table_for(uint32_t lc, uint32_t lp) {
    static std::unique_ptr<guarded_area<uint32_t>> tables[13];
    std::unique_ptr<guarded_area<uint32_t>>& t = tables[lc + lp];
    if (!t)
        t.reset(new guarded_area<uint32_t>(lzma::table_entries(lc, lp)));
    return *t;
}

}  // namespace fuzz_checks

#endif
