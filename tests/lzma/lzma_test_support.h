// Test-side helpers around the decoding core: exact-size buffers, liblzma
// and 7-Zip as reference tools, and the sample data the decoder is fed.
#ifndef TESTS_LZMA_LZMA_TEST_SUPPORT_H
#define TESTS_LZMA_LZMA_TEST_SUPPORT_H
#include <cstdint>
#include <string>

#include "lzma/lzma_core.h"
#include "tests/lzma/lzma_encoder.h"

namespace test_lzma {

// Output bytes the decoder never wrote keep this value.
constexpr uint8_t untouched = 0xEE;

struct decoded {
    lzma::decode_result result;
    bytes out;  // image_size bytes, untouched where nothing was written
    std::vector<uint32_t> table;
};

// Runs the core over copies of exactly the given size, so that a read or
// write outside them is a sanitizer fault.
decoded decode(const bytes& coded, uint32_t image_size, uint32_t lc, uint32_t lp, uint32_t pb);

// liblzma's raw LZMA1 encoder with the size known: no end marker unless asked.
bytes liblzma_raw(const bytes& data, uint32_t lc, uint32_t lp, uint32_t pb, bool end_marker);
// liblzma's .lzma encoder: unknown size (all ones) in the header, end marker.
bytes liblzma_alone(const bytes& data, uint32_t lc, uint32_t lp, uint32_t pb);

// Decodes a .lzma file with 7-Zip; false if 7-Zip refuses it.
bool seven_zip_decode(const bytes& file, bytes& out);
bool seven_zip_available();

bytes sample_text(size_t size, uint32_t seed);
bytes sample_random(size_t size, uint32_t seed);
bytes sample_runs(size_t size, uint32_t seed);
// Big-endian MIPS machine code from the cross toolchain's C library.
bytes sample_mips_code(size_t size);

}  // namespace test_lzma

#endif
