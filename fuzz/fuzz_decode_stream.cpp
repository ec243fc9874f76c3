// Arbitrary bytes as a whole payload stream: the header reader over the host
// memory seam, then the decoder's front door and its core, with every area
// (stream, output, table) exactly sized between poisoned guards.
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz/fuzz_checks.h"
#include "fuzz/guarded_area.h"
#include "fuzz/table_cache.h"
#include "loader/loader_state.h"
#include "loader/memory_map.h"
#include "lzma/address.h"
#include "lzma/lzma.h"
#include "lzma/lzma_core.h"
#include "lzma/payload.h"

namespace fuzz_checks {
namespace {

// Where this image's stream starts; any link-side address would do.
constexpr uint32_t stream_start = 0x8180160C;
// Output is cut to this many bytes: enough for long matches and every
// length coder, small enough to keep executions fast.
constexpr uint32_t output_cap = 64 * 1024;
// What output bytes hold until the decoder writes them.
constexpr uint8_t untouched = 0xEE;

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void expect_table_in_range(fuzz_checks::guarded_area<uint32_t>& table) {
    const uint32_t* t = table.data();
    for (size_t i = 0; i < table.size(); i++)
        if (t[i] - 31 > 2017 - 31)
            throw finding("probability entry " + std::to_string(i) + " is " + std::to_string(t[i]) +
                          ", outside 31..2017");
}

void expect_untouched_from(fuzz_checks::guarded_area<uint8_t>& out, uint32_t from, const char* run) {
    for (size_t i = from; i < out.size(); i++)
        if (out[i] != untouched)
            throw finding(std::string(run) + ": output byte " + std::to_string(i) + " written beyond the " +
                          std::to_string(from) + " reported");
}

}  // namespace

void decode_stream(const uint8_t* data, size_t size) {
    if (size > 1u << 20)
        return;
    const uint32_t length = uint32_t(size);
    guarded_area<uint8_t> stream(data, size);

    host_memory.clear();
    host_memory.map(stream_start, stream.data(), length);
    host_memory.stream_start = stream_start;
    host_memory.stream_end = stream_start + length;
    loader_state = {};
    loader_state.image_base = mm::kernel_load_address;

    payload_init();
    const bool accepted = read_stream_header();

    // The header: what it must accept, and the cursor and words it leaves.
    expect(loader_state.in_next + loader_state.in_left == stream_start + length, "cursor sum changed");
    const bool whole = length >= 13;
    const bool should_accept = whole && data[0] < 225 && le32(data + 5) <= mm::max_image_size;
    expect(accepted == should_accept, accepted ? "header accepted that must be refused" : "valid header refused");
    if (whole) {
        expect(loader_state.in_next == stream_start + 13, "header not 13 bytes");
        expect(loader_state.image_size == le32(data + 5), "image_size is not the size's low word");
    }
    if (!accepted) {
        expect(loader_state.lc == 0 && loader_state.lp == 0 && loader_state.pb == 0, "refused header set lc/lp/pb");
        return;
    }
    const uint32_t lc = loader_state.lc, lp = loader_state.lp, pb = loader_state.pb;
    expect(lc == data[0] % 9u && lp == data[0] % 45u / 9u && pb == data[0] / 45u, "properties split wrong");

    const uint32_t limit = std::min(loader_state.image_size, output_cap);
    const uint32_t in_next = loader_state.in_next, in_left = loader_state.in_left;
    guarded_area<uint32_t>& table = table_for(lc, lp);
    const uint8_t* in = memory_at<const uint8_t>(in_next);

    // The core: what it reports is what it did.
    guarded_area<uint8_t> out(limit);
    std::fill(out.data(), out.end(), untouched);
    lzma::decode_result r = lzma::decode_stream(in, in + in_left, out.data(), limit, lc, lp, pb, table.data());
    expect(r.in_used <= in_left, "read past the input end");
    expect(r.out_written <= limit, "more bytes reported than image_size");
    expect_untouched_from(out, r.out_written, "whole run");
    expect_table_in_range(table);

    // Larger tables change only which literal coder a byte uses, and each
    // run fills the whole table first: the runs below would only slow the
    // search down there.
    if (lc + lp > 4) {
        host_memory.clear();
        return;
    }

    // The target's front door over the seam's fixed addresses: the same
    // result, and no state word written but prob_table.
    const uint32_t table_base = mm::layout_for(stream_start, length).prob_table;
    guarded_area<uint8_t> front(limit);
    std::fill(front.data(), front.end(), untouched);
    host_memory.map(mm::kernel_load_address, front.data(), limit);
    host_memory.map(table_base, table.data(), uint32_t(table.size() * 4));
    host_memory.prob_table_base = table_base;
    loader_state.image_size = limit;
    const loader_state_words before = loader_state;
    const bool ok = lzma_decode();
    expect(loader_state.prob_table == table_base, "prob_table not set to the table base");
    loader_state.prob_table = 0;
    expect(std::memcmp(&loader_state, &before, sizeof before) == 0, "lzma_decode wrote a state word other than prob_table");
    expect(ok == r.ok, "front door and core disagree");
    expect(std::equal(front.data(), front.end(), out.data()), "front door and core wrote different bytes");

    // Cut shorter, the same decoding up to the cut: a prefix of the output,
    // or the very same early end.
    const uint32_t cut = uint32_t(uint64_t(r.out_written) * (data[length - 1] + 1u) >> 8);
    guarded_area<uint8_t> shorter(cut);
    std::fill(shorter.data(), shorter.end(), untouched);
    lzma::decode_result s = lzma::decode_stream(in, in + in_left, shorter.data(), cut, lc, lp, pb, table.data());
    expect(s.out_written <= cut, "cut run: more bytes reported than image_size");
    expect_untouched_from(shorter, s.out_written, "cut run");
    expect(std::equal(shorter.data(), shorter.data() + s.out_written, out.data()), "cut run decoded other bytes");
    if (s.out_written < cut)
        expect(s.ok == r.ok && s.out_written == r.out_written && s.in_used == r.in_used,
               "cut run ended early where the whole run went on");
    else
        expect(s.in_used <= r.in_used, "cut run read more input");
    host_memory.clear();
}

}  // namespace fuzz_checks
