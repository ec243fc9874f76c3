// Payload cursor and stream header over a stream placed in host memory at
// this image's stream start.
#include <gtest/gtest.h>

#include "loader/loader_state.h"
#include "lzma/host/lzma/address.h"
#include "lzma/payload.h"
#include "tests/lzma/lzma_encoder.h"

namespace {

using test_lzma::bytes;

// An address in the target's memory, not a host pointer; host_memory ties it to the bytes of the
// test's vector.
constexpr uint32_t start = 0x8180160C;
// Stands for "not written": lc/lp/pb are left alone when a header is refused.
constexpr uint32_t unset = 0xA5A5A5A5;

class payload : public ::testing::Test {
protected:
    // Tests with a table of rows call this again before each row, so it has to rebuild the whole
    // starting state by itself.
    void SetUp() override {
        host_memory.clear();
        loader_state = {};
        loader_state.lc = loader_state.lp = loader_state.pb = unset;
        // Not zero, so that a test can tell if payload_init or the header reader overwrites it.
        loader_state.image_base = 0x80060000;
    }
    // Drops the mapping while the stream vector it refers to still exists.
    void TearDown() override { host_memory.clear(); }

    // The bytes are kept in the fixture because host_memory is given a pointer to them. The bounds
    // must be set before payload_init, which derives the cursor from them; stream_end is one past
    // the last byte.
    void place(const bytes& s) {
        stream = s;
        host_memory.map(start, stream.data(), uint32_t(stream.size()));
        host_memory.stream_start = start;
        host_memory.stream_end = start + uint32_t(stream.size());
        payload_init();
    }

    // Three coded bytes follow the header, so a reader that runs past byte 13 shows up in the
    // cursor.
    static bytes header(uint8_t properties, uint32_t dictionary, uint64_t size) {
        return test_lzma::lzma_file(properties, size, bytes{0, 1, 2}, dictionary);
    }

    // Holds for refused headers as well, as long as all 13 bytes were there to read.
    void expect_cursor_after_header() {
        EXPECT_EQ(loader_state.in_next, start + 13);
        EXPECT_EQ(loader_state.in_left, stream.size() - 13);
    }

    bytes stream;
};

TEST_F(payload, init_points_at_the_whole_stream) {
    place(bytes(1000, 0));
    EXPECT_EQ(loader_state.in_next, start);
    EXPECT_EQ(loader_state.in_left, 1000u);
    EXPECT_EQ(loader_state.image_size, 0u);
    EXPECT_EQ(loader_state.image_base, 0x80060000u);
}

TEST_F(payload, next_byte_is_unsigned_and_keeps_the_sum) {
    // The values straddle the sign bit: read as signed, 0x80 would come back as 0xFFFFFF80. Each
    // read moves one from in_left to in_next, so their sum stays put.
    place(bytes{0x00, 0x7F, 0x80, 0xFF});
    for (uint32_t expected : {0x00u, 0x7Fu, 0x80u, 0xFFu}) {
        EXPECT_EQ(payload_next_byte(), expected);
        EXPECT_EQ(loader_state.in_next + loader_state.in_left, start + 4);
    }
    EXPECT_EQ(loader_state.in_left, 0u);
}

TEST_F(payload, carried_header_is_read_as_recorded) {
    // 0x6d is 109 = 2 * 45 + 2 * 9 + 1, hence pb 2, lp 2, lc 1. The size's low bytes 71 16 f3 00
    // are little-endian 0x00F31671, or 15930993. The last byte lies behind the header and is the
    // one left over.
    place(bytes{0x6d, 0x00, 0x00, 0x80, 0x00, 0x71, 0x16, 0xf3, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5d});
    ASSERT_TRUE(read_stream_header());
    EXPECT_EQ(loader_state.image_size, 15930993u);
    EXPECT_EQ(loader_state.lc, 1u);
    EXPECT_EQ(loader_state.lp, 2u);
    EXPECT_EQ(loader_state.pb, 2u);
    EXPECT_EQ(loader_state.in_next, start + 13);
    EXPECT_EQ(loader_state.in_left, 1u);
    EXPECT_EQ(loader_state.prob_table, 0u);
    EXPECT_EQ(loader_state.image_base, 0x80060000u);
}

TEST_F(payload, properties_split_into_lc_lp_pb) {
    struct row {
        uint8_t properties;
        uint32_t lc, lp, pb;
    };
    // The rows include both sides of a carry: 44 = 4 * 9 + 8 is the largest value with pb 0, and
    // 45 starts pb 1 with the others back at 0. 224 = 4 * 45 + 4 * 9 + 8 has all three at their
    // maximum.
    for (row r : {row{0x6D, 1, 2, 2}, row{0x5D, 3, 0, 2}, row{0, 0, 0, 0}, row{224, 8, 4, 4}, row{44, 8, 4, 0},
                  row{45, 0, 0, 1}}) {
        SCOPED_TRACE(int(r.properties));
        SetUp();
        place(header(r.properties, 1u << 23, 4096));
        ASSERT_TRUE(read_stream_header());
        EXPECT_EQ(loader_state.lc, r.lc);
        EXPECT_EQ(loader_state.lp, r.lp);
        EXPECT_EQ(loader_state.pb, r.pb);
        EXPECT_EQ(loader_state.image_size, 4096u);
        expect_cursor_after_header();
    }
}

// The size's low word is stored in every outcome, before the refusal tests.
TEST_F(payload, unpacked_size_and_dictionary) {
    struct row {
        uint64_t size;
        uint32_t dictionary;
        bool accepted;
        uint32_t image_size;
    };
    // Only the low word counts: 2^32 is accepted as size 0. The limit 0x017A0000 is itself
    // accepted and one more is refused, which also refuses the all-ones unknown size. Neither
    // dictionary extreme, 0 nor 0xFFFFFFFF, leads to a refusal.
    for (row r : {row{15930993, 1u << 23, true, 15930993}, row{uint64_t(1) << 32, 1u << 23, true, 0},
                  row{0xFFFFFFFF00000012ull, 1u << 23, true, 0x12}, row{0, 0, true, 0},
                  row{4096, 0xFFFFFFFF, true, 4096}, row{0x017A0000, 1u << 23, true, 0x017A0000},
                  row{0x017A0001, 1u << 23, false, 0x017A0001}, row{~uint64_t(0), 1u << 23, false, 0xFFFFFFFF}}) {
        SCOPED_TRACE(r.size);
        SetUp();
        place(header(0x5D, r.dictionary, r.size));
        EXPECT_EQ(read_stream_header(), r.accepted);
        EXPECT_EQ(loader_state.image_size, r.image_size);
        // A refused size must leave the sentinel, so the properties may be stored only once the
        // size has passed.
        EXPECT_EQ(loader_state.lc, r.accepted ? 3u : unset);
        EXPECT_EQ(loader_state.pb, r.accepted ? 2u : unset);
        expect_cursor_after_header();
    }
}

TEST_F(payload, bad_properties_are_refused_after_all_13_bytes) {
    // 225 is the first value past the largest valid one, 224. The size is stored all the same,
    // since the refusal comes after the whole header is read.
    for (uint8_t properties : {uint8_t(225), uint8_t(255)}) {
        SCOPED_TRACE(int(properties));
        SetUp();
        place(header(properties, 1u << 23, 15930993));
        EXPECT_FALSE(read_stream_header());
        EXPECT_EQ(loader_state.image_size, 15930993u);
        EXPECT_EQ(loader_state.lc, unset);
        EXPECT_EQ(loader_state.lp, unset);
        EXPECT_EQ(loader_state.pb, unset);
        expect_cursor_after_header();
    }
}

TEST_F(payload, stream_shorter_than_its_header_is_refused_untouched) {
    bytes full = header(0x5D, 1u << 23, 100);
    // The length is checked before the first read: even with 12 bytes the cursor stays at the
    // start and the size is not stored.
    for (size_t length : {size_t(0), size_t(1), size_t(12)}) {
        SCOPED_TRACE(length);
        SetUp();
        place(bytes(full.begin(), full.begin() + long(length)));
        EXPECT_FALSE(read_stream_header());
        EXPECT_EQ(loader_state.in_next, start);
        EXPECT_EQ(loader_state.in_left, length);
        EXPECT_EQ(loader_state.image_size, 0u);
        EXPECT_EQ(loader_state.lc, unset);
    }
    // Exactly 13 bytes suffice; the header reader does not ask for coded data behind them.
    SetUp();
    place(bytes(full.begin(), full.begin() + 13));
    EXPECT_TRUE(read_stream_header());
    EXPECT_EQ(loader_state.in_left, 0u);
}

}  // namespace
