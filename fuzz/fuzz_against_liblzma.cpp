// Valid streams from fuzzed data and fuzzed properties: liblzma encodes them
// (the test-side greedy encoder where liblzma refuses lc + lp above 4), and
// the decoding core must give back exactly the data, with or without an end
// marker, and must refuse the same stream cut short.
#include <lzma.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "fuzz/guarded_area.h"
#include "fuzz/table_cache.h"
#include "lzma/lzma_core.h"
#include "tests/lzma/lzma_encoder.h"

namespace fuzz_checks {
namespace {

using bytes = std::vector<uint8_t>;

constexpr size_t data_cap = 64 * 1024;
constexpr uint8_t untouched = 0xEE;

// The fuzzed bytes in shapes that reach other parts of the coder: long runs
// and exact repeats (long lengths, the rep distances), near repeats (matched
// literals), and 4-byte words like machine code (lp and pb contexts).
bytes shape(const uint8_t* p, size_t n, uint32_t kind) {
    bytes out;
    switch (kind) {
    case 2:  // the input over and over
        while (n && out.size() < 4 * n && out.size() < data_cap)
            out.insert(out.end(), p, p + n);
        break;
    case 3:  // (count, byte) pairs
        for (size_t i = 0; i + 1 < n && out.size() < data_cap; i += 2)
            out.insert(out.end(), size_t(p[i]) + 1, p[i + 1]);
        break;
    case 4:  // the input, then copies with every seventh byte changed
        for (uint32_t round = 0; round < 3; round++)
            for (size_t i = 0; i < n; i++)
                out.push_back(uint8_t(p[i] + (round && i % 7 == round ? round : 0)));
        break;
    case 5:  // each byte as the immediate of an instruction-like word
        for (size_t i = 0; i < n; i++) {
            const uint8_t w[4] = {0x24, uint8_t(0x02 + (p[i] >> 6)), uint8_t(i >> 2), p[i]};
            out.insert(out.end(), w, w + 4);
        }
        break;
    default:
        out.assign(p, p + n);
    }
    if (out.size() > data_cap)
        out.resize(data_cap);
    return out;
}

bytes liblzma_encode(const bytes& data, uint32_t lc, uint32_t lp, uint32_t pb, bool end_marker, uint8_t tuning) {
    lzma_options_lzma opt;
    uint32_t preset = (tuning & 0x0F) % 10 | ((tuning & 0x10) ? LZMA_PRESET_EXTREME : 0);
    if (lzma_lzma_preset(&opt, preset))
        throw finding("liblzma refused preset " + std::to_string(preset));
    // Small dictionaries keep the encoder's set-up cheap; the decoder does
    // not look at the size anyway.
    opt.dict_size = 4096u << (tuning >> 5);
    opt.lc = lc;
    opt.lp = lp;
    opt.pb = pb;
    opt.ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    bytes out(data.size() + data.size() / 2 + 4096);
    size_t used = 0;
    lzma_ret ret = lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &used, out.size());
    if (ret != LZMA_OK)
        throw finding("liblzma failed to encode: " + std::to_string(int(ret)));
    out.resize(used);
    return out;
}

struct run {
    lzma::decode_result result;
    bytes out;
};

// The core over exactly sized, guarded copies of the coded data, into a
// guarded output area.
run decode(const bytes& coded, size_t coded_length, uint32_t image_size, uint32_t lc, uint32_t lp, uint32_t pb) {
    guarded_area<uint8_t> in(coded.data(), coded_length);
    guarded_area<uint8_t> out(image_size);
    std::fill(out.data(), out.end(), untouched);
    run r;
    r.result = lzma::decode_stream(in.data(), in.end(), out.data(), image_size, lc, lp, pb, table_for(lc, lp).data());
    r.out.assign(out.data(), out.end());
    return r;
}

std::string label(uint32_t lc, uint32_t lp, uint32_t pb, bool end_marker, bool greedy, size_t n) {
    return std::string(greedy ? "greedy" : "liblzma") + " lc" + std::to_string(lc) + " lp" + std::to_string(lp) +
           " pb" + std::to_string(pb) + (end_marker ? " end marker" : "") + ", " + std::to_string(n) + " bytes: ";
}

}  // namespace

void against_liblzma(const uint8_t* p, size_t size) {
    if (size < 4)
        return;
    const uint8_t choice = p[0], mode = p[1], tuning = p[2], extra = p[3];
    const bool end_marker = mode & 0x08, greedy = mode & 0x10;
    const uint32_t pb = (mode & 7) % 5;
    uint32_t lc, lp;
    if (greedy) {
        lc = choice % 9;
        lp = choice / 9 % 5;
    } else {  // liblzma encodes LZMA1 only with lc + lp <= 4
        lc = choice % 5;
        lp = choice / 5 % (5 - lc);
    }
    const bytes data = shape(p + 4, size - 4, mode >> 5);
    const uint32_t n = uint32_t(data.size());
    const std::string what = label(lc, lp, pb, end_marker, greedy, n);

    const bytes coded =
        greedy ? test_lzma::encode_greedy(data, lc, lp, pb, end_marker) : liblzma_encode(data, lc, lp, pb, end_marker, tuning);

    // The declared size ends decoding; an end marker behind it is never read.
    run exact = decode(coded, coded.size(), n, lc, lp, pb);
    expect(exact.result.ok, what + "data error on a valid stream");
    expect(exact.result.out_written == n, what + "wrong count of bytes written");
    expect(exact.out == data, what + "decoded bytes differ from the data");
    expect(exact.result.in_used <= coded.size(), what + "read past the input end");
    if (!end_marker)  // all input taken, or all but one owed byte
        expect(exact.result.in_used + 1 >= coded.size(), what + "stopped short of the stream's end");

    // A larger size stops at the end marker and leaves the rest alone.
    if (end_marker) {
        const uint32_t larger = n + 1 + extra;
        run past = decode(coded, coded.size(), larger, lc, lp, pb);
        expect(past.result.ok, what + "end marker not taken as the end");
        expect(past.result.out_written == n, what + "end marker: wrong count of bytes written");
        expect(std::equal(data.begin(), data.end(), past.out.begin()), what + "end marker: decoded bytes differ");
        expect(std::all_of(past.out.begin() + n, past.out.end(), [](uint8_t b) { return b == untouched; }),
               what + "bytes behind the end marker were written");
    }

    // Without a byte the whole run needed, decoding must end in a data error,
    // having produced a prefix of the data.
    if (exact.result.in_used > 0) {
        const size_t cut = size_t(exact.result.in_used) * extra / 256;
        run cut_short = decode(coded, cut, n, lc, lp, pb);
        expect(!cut_short.result.ok, what + "success without byte " + std::to_string(cut) + " of the input");
        // It fails where the input ends, having taken all of it (nothing when
        // the five starting bytes are not there).
        expect(cut_short.result.in_used == (cut < 5 ? 0 : cut), what + "cut input: failed elsewhere than at its end");
        const uint32_t w = cut_short.result.out_written;
        expect(w <= n && std::equal(data.begin(), data.begin() + w, cut_short.out.begin()),
               what + "cut input: decoded bytes differ from the data");
        expect(std::all_of(cut_short.out.begin() + w, cut_short.out.end(), [](uint8_t b) { return b == untouched; }),
               what + "cut input: bytes written beyond the count reported");
    }
}

}  // namespace fuzz_checks
