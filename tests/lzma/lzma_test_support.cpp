// Test-side helpers: decode wrapper, reference tools, sample data.
#include "tests/lzma/lzma_test_support.h"

#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace test_lzma {

// The table gets table_entries(lc, lp) entries, as pb does not affect its size. It is handed back
// with the output so that a test can compare the adapted entries with symbol_writer::probs().
decoded decode(const bytes& coded, uint32_t image_size, uint32_t lc, uint32_t lp, uint32_t pb) {
    bytes in(coded);
    decoded d{{}, bytes(image_size, untouched), std::vector<uint32_t>(lzma::table_entries(lc, lp))};
    d.result = lzma::decode_stream(in.data(), in.data() + in.size(), d.out.data(), image_size, lc, lp, pb,
                                   d.table.data());
    return d;
}

namespace {

bytes run_encoder(lzma_stream& strm, const bytes& data) {
    // One lzma_code call must take everything, so the buffer has room for data that does not
    // compress; the fixed 4096 covers headers and empty input. Were it too small, the call would
    // not return LZMA_STREAM_END and the function would throw.
    bytes out(data.size() + data.size() / 2 + 4096);
    strm.next_in = data.data();
    strm.avail_in = data.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    out.resize(strm.total_out);
    // Runs before the result is tested, so that the coder's memory is released on the throwing
    // path too.
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END)
        throw std::runtime_error("liblzma encoder failed");
    return out;
}

lzma_options_lzma options(uint32_t lc, uint32_t lp, uint32_t pb) {
    lzma_options_lzma opt;
    // The preset fills the whole structure, so the test's own values have to be set after it.
    lzma_lzma_preset(&opt, 6);
    opt.dict_size = 1u << 23;
    opt.lc = lc;
    opt.lp = lp;
    opt.pb = pb;
    return opt;
}

// The process id keeps test programs running at the same time apart, the counter keeps calls
// within one apart: process 123 gets 123-0.lzma, then 123-1.out.
std::string scratch_path(const char* suffix) {
    static int counter = 0;
    return std::string(LZMA_TEST_SCRATCH) + "/" + std::to_string(getpid()) + "-" + std::to_string(counter++) + suffix;
}

}  // namespace

bytes liblzma_raw(const bytes& data, uint32_t lc, uint32_t lp, uint32_t pb, bool end_marker) {
    lzma_options_lzma opt = options(lc, lp, pb);
    // The extended LZMA1 filter is used because it heeds this flag; the plain LZMA1 filter always
    // closes a raw stream with an end marker.
    opt.ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    // LZMA_VLI_UNKNOWN ends the filter chain. The first entry points at the local opt, which lives
    // until run_encoder is done.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&strm, filters) != LZMA_OK)
        throw std::runtime_error("liblzma raw encoder refused the options");
    return run_encoder(strm, data);
}

bytes liblzma_alone(const bytes& data, uint32_t lc, uint32_t lp, uint32_t pb) {
    lzma_options_lzma opt = options(lc, lp, pb);
    lzma_stream strm = LZMA_STREAM_INIT;
    // The output starts with the 13-byte header, whereas decode takes the range-coded bytes alone.
    if (lzma_alone_encoder(&strm, &opt) != LZMA_OK)
        throw std::runtime_error("liblzma .lzma encoder refused the options");
    return run_encoder(strm, data);
}

bool seven_zip_available() { return std::system("command -v 7zz >/dev/null 2>&1") == 0; }

bool seven_zip_decode(const bytes& file, bytes& out) {
    std::string in_path = scratch_path(".lzma"), out_path = scratch_path(".out");
    {
        // The enclosing braces close the file, and so flush it, before the command below reads it.
        std::ofstream f(in_path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    }
    std::string cmd = "7zz e -y -bd -so '" + in_path + "' > '" + out_path + "' 2>/dev/null";
    bool ok = std::system(cmd.c_str()) == 0;
    std::ifstream f(out_path, std::ios::binary);
    // Filled whether or not 7-Zip succeeded, so after a refusal out holds whatever was written up
    // to then.
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    std::remove(in_path.c_str());
    std::remove(out_path.c_str());
    return ok;
}

bytes sample_text(size_t size, uint32_t seed) {
    static const char* const words[] = {
        "the",    "kernel", "loader", "decodes", "stream", "into",   "memory", "at",     "boot",  "and",
        "jumps",  "to",     "its",    "first",   "byte",   "with",   "cache",  "lines",  "of",    "every",
        "router", "serial", "console", "prints", "banner", "before", "image",  "header", "size",  "range"};
    std::mt19937 rng(seed);
    bytes out;
    while (out.size() < size) {
        const char* w = words[rng() % (sizeof words / sizeof *words)];
        out.insert(out.end(), w, w + std::char_traits<char>::length(w));
        // Of the 16 values one gives a newline, one a comma and fourteen a space.
        uint32_t r = rng() % 16;
        out.push_back(r == 0 ? '\n' : r == 1 ? ',' : ' ');
    }
    // The loop can overshoot by part of a word and its separator; this cuts to the exact size.
    out.resize(size);
    return out;
}

bytes sample_random(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    bytes out(size);
    for (auto& b : out)
        b = uint8_t(rng());
    return out;
}

// Long runs, short runs and repeated blocks: long matches, length-coder
// high trees and distances of every size.
bytes sample_runs(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    bytes out;
    while (out.size() < size) {
        uint32_t kind = rng() % 3;
        // The first 16 bytes come from runs alone, so the block copy below never takes a remainder
        // by an empty size.
        if (kind == 0 || out.size() < 16) {
            out.insert(out.end(), 1 + rng() % 2000, uint8_t(rng()));
        } else if (kind == 1) {
            // The length goes up to 600, beyond the 273 bytes one match can cover.
            size_t from = rng() % out.size(), len = 1 + rng() % 600;
            // The vector grows with every push, so size() - from stays above i and the index is
            // simply from + i. The copy may thus overlap itself like a match: with 20 bytes and
            // from 18, i = 2 reads byte 20, pushed two steps before.
            for (size_t i = 0; i < len; i++)
                out.push_back(out[from + i % (out.size() - from)]);
        } else {
            out.push_back(uint8_t(rng()));
        }
    }
    out.resize(size);
    return out;
}

bytes sample_mips_code(size_t size) {
    std::ifstream f(LZMA_TEST_MIPS_LIBRARY, std::ios::binary);
    bytes all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A missing file reads as empty and is caught here too. The test must precede the subtraction
    // below, which would wrap for a short file.
    if (all.size() < size)
        throw std::runtime_error("MIPS sample library missing or short: " LZMA_TEST_MIPS_LIBRARY);
    // Past the ELF headers, into the code.
    size_t from = std::min<size_t>(0x20000, all.size() - size);
    // A small library is read from its tail instead: with 150000 bytes and size 100000, from is
    // 50000 rather than 131072.
    return bytes(all.begin() + long(from), all.begin() + long(from + size));
}

}  // namespace test_lzma
