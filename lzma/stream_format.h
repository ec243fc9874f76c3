// The 13-byte header of an LZMA-alone (.lzma) stream, as the loader reads it
// and the image build checks it.
#ifndef LZMA_STREAM_FORMAT_H
#define LZMA_STREAM_FORMAT_H
#include <stdint.h>

namespace lzma {

// Properties byte, dictionary size, unpacked size; the multi-byte fields are
// little-endian. The coded data starts right behind.
constexpr uint32_t header_size = 13;
constexpr uint32_t dictionary_offset = 1;
constexpr uint32_t unpacked_size_offset = 5;
// The properties byte is (pb * 5 + lp) * 9 + lc with pb and lp below 5 and
// lc below 9: every value from here up is invalid.
constexpr uint32_t properties_limit = 9 * 5 * 5;

}  // namespace lzma

#endif
