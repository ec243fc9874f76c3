// Streams coded by liblzma as the image carries them, for tests that boot
// or build images around chosen streams.
#include "tests/support/carried_streams.h"

#include <lzma.h>

#include <stdexcept>
#include <string>

#include "image/boot_image.h"
#include "lzma/stream_format.h"

namespace test_image {
namespace {

using boot_image::carried_properties;

// The preset fills every field, so it has to run before the four overrides, which it would
// otherwise overwrite. It returns true on failure.
lzma_options_lzma carried_options() {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, 6))
        throw std::runtime_error("liblzma: no preset 6");
    opt.dict_size = boot_image::carried_dictionary;
    opt.lc = boot_image::carried_lc;
    opt.lp = boot_image::carried_lp;
    opt.pb = boot_image::carried_pb;
    return opt;
}

bytes carried_header(uint64_t unpacked_size) {
    return boot_image::lzma_alone_header(carried_properties, boot_image::carried_dictionary, unpacked_size);
}

bytes raw_known_size(const bytes& data, const bytes* history) {
    lzma_options_lzma opt = carried_options();
    // With no flags set and a known size, the encoder leaves out the end marker. The size travels
    // as two 32-bit halves: 0x140000000 becomes low 0x40000000 and high 1. Widening before the
    // shift keeps it defined where size_t has 32 bits.
    opt.ext_flags = 0;
    opt.ext_size_low = uint32_t(data.size());
    opt.ext_size_high = uint32_t(uint64_t(data.size()) >> 32);
    // The encoder uses history in place, so the vector must outlive the encode call. Its bytes are
    // not part of the output, and the header counts data alone.
    if (history) {
        opt.preset_dict = history->data();
        opt.preset_dict_size = uint32_t(history->size());
    }
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Room for input that does not compress: 1000 bytes get 1000 + 250 + 4096 = 5346. Running out
    // is reported as an error and throws below.
    bytes coded(data.size() + data.size() / 4 + 4096);
    size_t n = 0;
    lzma_ret r = lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), coded.data(), &n, coded.size());
    if (r != LZMA_OK)
        throw std::runtime_error("liblzma raw encoder failed: " + std::to_string(int(r)));
    coded.resize(n);
    // The raw encoder writes no header, so one is put in front here.
    bytes s = carried_header(data.size());
    s.insert(s.end(), coded.begin(), coded.end());
    return s;
}

}  // namespace

bytes carried_stream(const bytes& data) { return raw_known_size(data, nullptr); }

bytes carried_stream_after(const bytes& history, const bytes& data) { return raw_known_size(data, &history); }

bytes stream_with_end_marker(const bytes& data, uint64_t declared_size) {
    // The .lzma encoder always closes with an end marker and records the
    // size as unknown; the header is then given the size to declare.
    lzma_options_lzma opt = carried_options();
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&strm, &opt) != LZMA_OK)
        throw std::runtime_error("liblzma: .lzma encoder refused the options");
    bytes out(data.size() + data.size() / 4 + 4096);
    strm.next_in = data.data();
    strm.avail_in = data.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    // All input and output space is given at once, so one call must finish the stream. Even
    // LZMA_OK counts as failure below, since it means the end was not reached.
    lzma_ret r = lzma_code(&strm, LZMA_FINISH);
    size_t n = out.size() - strm.avail_out;
    // Freed before the result is checked, so that the throw does not leak the encoder.
    lzma_end(&strm);
    if (r != LZMA_STREAM_END)
        throw std::runtime_error("liblzma .lzma encoder failed: " + std::to_string(int(r)));
    out.resize(n);
    // The length test comes first, which keeps out[0] from being read in an empty buffer.
    if (out.size() < lzma::header_size || out[0] != carried_properties)
        throw std::runtime_error("liblzma wrote an unexpected .lzma header");
    boot_image::write_unpacked_size(out, declared_size);
    return out;
}

}  // namespace test_image
