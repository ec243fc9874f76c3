// The loader's decoder entry: the payload stream into the kernel load address.
#ifndef LZMA_LZMA_H
#define LZMA_LZMA_H

// Decodes the coded data from in_next (in_left bytes) to the kernel load
// address, image_size bytes at most, with lc, lp, pb from loader_state;
// sets loader_state.prob_table. Writes no word of loader_state besides.
// true: success (image_size bytes, or fewer up to an end marker);
// false: data error, after which nothing more was read or written.
bool lzma_decode();

#endif
