// The loader's decoder entry: loader_state and the fixed addresses in, the
// inlined core over them.

// No speculative scheduling: filling the multiply's latency with work from
// both arms of a bit adds instructions to every bit (board decoding of the
// corpus: 70.8 instructions per output byte with it, 63.8 without).
#pragma GCC optimize("no-sched-spec")
#include "lzma/lzma.h"

#include "loader/loader_state.h"
#include "loader/memory_map.h"
#include "lzma/address.h"
#include "lzma/lzma_core.h"

bool lzma_decode() {
    // One read of each word: the loop keeps everything in locals.
    const uint32_t lc = loader_state.lc, lp = loader_state.lp, pb = loader_state.pb;
    const uint32_t image_size = loader_state.image_size;
    const uint32_t in_next = loader_state.in_next, in_left = loader_state.in_left;

    const uint32_t table = prob_table_address();
    loader_state.prob_table = table;

    const uint8_t* in = memory_at<const uint8_t>(in_next);
    return lzma::decode_stream(in, in + in_left, memory_at(mm::kernel_load_address), image_size, lc, lp, pb,
                               memory_at<uint32_t>(table))
        .ok;
}
