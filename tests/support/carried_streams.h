// Streams coded by liblzma as the image carries them: lc 1, lp 2, pb 2,
// 8 MiB dictionary.
#ifndef TESTS_SUPPORT_CARRIED_STREAMS_H
#define TESTS_SUPPORT_CARRIED_STREAMS_H
#include <cstdint>
#include <vector>

namespace test_image {

using bytes = std::vector<uint8_t>;

// The real size in the header and no end marker:
bytes carried_stream(const bytes& data);
// The same, but coded as if history preceded the data, so that the first
// matches reach before the first output byte:
bytes carried_stream_after(const bytes& history, const bytes& data);
// Closed by an end marker, with declared_size in the header:
bytes stream_with_end_marker(const bytes& data, uint64_t declared_size);

}  // namespace test_image

#endif
