// Whole-boot tests: streams from liblzma, real images around them, and what
// the board saw while the loader ran.
#ifndef TESTS_LOADER_BOOT_SUPPORT_H
#define TESTS_LOADER_BOOT_SUPPORT_H
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "lzma/stream_format.h"
#include "tests/support/carried_streams.h"
#include "tests/support/image_builder.h"

namespace boot_test {

using bytes = std::vector<uint8_t>;

constexpr uint32_t kernel_base = 0x80060000;
constexpr uint32_t link_address = 0x81800000;
using lzma::header_size;

// The texts the loader must send, written out apart from loader/messages.cpp
// so that a changed message shows.
namespace text {
constexpr const char* banner = "\n\nTamrisk kernel loader for AR7XXX/AR9XXX\n";
constexpr const char* bad_properties = "Incorrect LZMA stream properties!\n";
constexpr const char* system_halted = "\nSystem halted!\n";
constexpr const char* decompressing = "Decompressing kernel... ";
constexpr const char* done = "done!\n";
constexpr const char* failed = "failed, ";
constexpr const char* data_error = "data error!\n";
constexpr const char* starting = "Starting kernel at 80060000...\n\n";
}  // namespace text

using test_image::wire;

using test_image::carried_stream;
using test_image::carried_stream_after;
using test_image::stream_with_end_marker;

bytes demo_kernel();
// A name for scratch files that no other test process uses.
std::string unique_name(const std::string& tag);

struct image {
    test_image::built build;
    board::boot_segment segment;
    uint32_t stream_length = 0;

    uint32_t symbol(const std::string& name) const;  // throws if missing
    // The link addresses the layout gives the stream: it ends the segment.
    uint32_t stream_end() const { return link_address + uint32_t(segment.bytes.size()); }
    uint32_t stream_start() const { return stream_end() - stream_length; }
    // A NUL-terminated text of the linked loader, read from the segment.
    std::string text_at(uint32_t link) const;
    // What the loader prints before it looks at the stream.
    std::string greeting() const;
};
// Links the loader around stream (unchecked, so broken streams boot too).
image make_image(const bytes& stream, const std::string& tag);
image make_image_checked(const std::string& stream_path, const std::string& tag);

struct state_words {
    uint32_t in_left, in_next, lc, lp, pb, prob_table, image_size, image_base;
};
state_words read_state(const board::machine& m, const image& img);

// CACHE operations made after startup handed over: those run from the
// loader's link-side code (startup itself runs at the placement).
std::vector<board::cache_op> loader_cache_ops(const board::machine& m);
// Data write-back then instruction invalidate, line by line over lines.
std::vector<std::pair<uint8_t, uint32_t>> write_back_of(const std::vector<uint32_t>& lines);
std::vector<std::pair<uint8_t, uint32_t>> as_pairs(const std::vector<board::cache_op>& ops);

// Every UART access was a whole-word THR store or LSR load, and the stored
// words, in order, are exactly the console's characters.
::testing::AssertionResult words_match_console(const board::machine& m);

board::options small_boot();  // a budget that a runaway loop spends quickly

}  // namespace boot_test

#endif
