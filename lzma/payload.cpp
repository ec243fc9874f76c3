// The payload cursor and the stream header reader.
#include "lzma/payload.h"

#include "loader/loader_state.h"
#include "loader/memory_map.h"
#include "lzma/address.h"
#include "lzma/stream_format.h"

using lzma::header_size;
using lzma::properties_limit;

void payload_init() {
    uint32_t start = stream_start_address();
    loader_state.in_next = start;
    loader_state.in_left = stream_end_address() - start;
}

uint32_t payload_next_byte() {
    uint32_t at = loader_state.in_next;
    loader_state.in_left -= 1;
    loader_state.in_next = at + 1;
    return *memory_at<const uint8_t>(at);
}

bool read_stream_header() {
    // A cut image would otherwise have the header read past the stream end.
    if (loader_state.in_left < header_size)
        return false;

    uint32_t d = payload_next_byte();
    for (int i = 0; i < 4; i++)  // dictionary size: the output area is the dictionary
        payload_next_byte();

    uint32_t size = 0;
    for (int shift = 0; shift < 32; shift += 8)
        size |= payload_next_byte() << shift;
    loader_state.image_size = size;
    for (int i = 0; i < 4; i++)  // high size word: only the low word bounds the output
        payload_next_byte();

    // A size above the room below the link address would decode over the
    // running loader; the all-ones "unknown size" falls under this too.
    if (d >= properties_limit || size > mm::max_image_size)
        return false;

    uint32_t pb = 0, lp = 0;
    while (d >= 45) {
        d -= 45;
        pb++;
    }
    while (d >= 9) {
        d -= 9;
        lp++;
    }
    loader_state.lc = d;
    loader_state.lp = lp;
    loader_state.pb = pb;
    return true;
}
