// The payload cursor over the LZMA stream and the reader of its 13-byte header.
#ifndef LZMA_PAYLOAD_H
#define LZMA_PAYLOAD_H
#include <stdint.h>

// in_next := stream start, in_left := stream length.
void payload_init();

// The byte at in_next, 0..255, moving one unit from in_left to in_next.
// No bound test: the caller takes no more than in_left bytes.
uint32_t payload_next_byte();

// Takes the 13 header bytes, sets image_size, and on acceptance lc, lp, pb.
// Rejected (false): fewer than 13 bytes in the stream (nothing is taken),
// a properties byte of 225 or more, or an unpacked size whose low word
// would run the image into the loader at the link address.
bool read_stream_header();

#endif
