// The range decoder's operations and the probability table, one at a time.
#include <gtest/gtest.h>

#include <algorithm>

#include "lzma/lzma_core.h"
#include "tests/lzma/lzma_encoder.h"

namespace {

using test_lzma::bytes;
using namespace lzma;

// Sets up a decoder in mid-stream, without the five start bytes, so a test can choose range and
// code. It points into in, which must outlive it; an empty vector makes any refill fail.
range_decoder at(const bytes& in, uint32_t range, uint32_t code) {
    return range_decoder{range, code, in.data(), in.data() + in.size()};
}

TEST(prob_table, size_and_fill_stop_at_the_last_entry) {
    struct row {
        uint32_t lc, lp, entries;
    };
    // The count is 1846 + 768 * 2^(lc + lp), so (1, 2) and (3, 0) agree: 1846 + 768 * 8 = 7990.
    // With (8, 4) it is 1846 + 768 * 4096 = 3147574.
    for (row r : {row{1, 2, 7990}, row{0, 0, 2614}, row{3, 0, 7990}, row{8, 4, 3147574}}) {
        SCOPED_TRACE(r.lc * 10 + r.lp);
        ASSERT_EQ(table_entries(r.lc, r.lp), r.entries);
        // One entry more than needed serves as a guard: a fill that runs too far changes it, one
        // that stops short lowers the count.
        std::vector<uint32_t> table(r.entries + 1, 0xDEADBEEF);
        prob_table_init(table.data(), r.lc, r.lp);
        EXPECT_EQ(std::count(table.begin(), table.end() - 1, 0x400u), long(r.entries));
        EXPECT_EQ(table.back(), 0xDEADBEEFu);
    }
}

// Group addresses with this image's table base, as the memory map records them.
TEST(prob_table, group_addresses_for_the_carried_stream) {
    constexpr uint32_t base = 0x81CCEDA0;
    // Entries are 32-bit words, hence the factor 4: literal is entry 1846, and 4 * 1846 = 0x1CD8.
    auto address = [&](uint32_t entry) { return base + 4 * entry; };
    EXPECT_EQ(address(dist_align), 0x81CCFA28u);
    EXPECT_EQ(address(match_len), 0x81CCFA68u);
    EXPECT_EQ(address(rep_len), 0x81CD0270u);
    EXPECT_EQ(address(literal) - base, 0x1CD8u);
    EXPECT_EQ(address(table_entries(1, 2)), 0x81CD6A78u);
    EXPECT_EQ(4 * literal_coder_size, 0xC00u);
    EXPECT_EQ(4 * table_entries(8, 4), 12590296u);
}

TEST(range_start, needs_five_bytes_and_ignores_the_first) {
    // 0xFF in front shows that the first byte does not reach code, which takes the next four
    // big-endian. 0x9A must stay unread.
    bytes in{0xFF, 0x12, 0x34, 0x56, 0x78, 0x9A};
    for (size_t n = 0; n < 5; n++) {
        range_decoder rc;
        EXPECT_FALSE(range_start(rc, in.data(), in.data() + n)) << n;
    }
    range_decoder rc;
    ASSERT_TRUE(range_start(rc, in.data(), in.data() + in.size()));
    EXPECT_EQ(rc.code, 0x12345678u);
    EXPECT_EQ(rc.range, 0xFFFFFFFFu);
    EXPECT_EQ(rc.in_ptr, in.data() + 5);
}

TEST(decode_bit, worked_example_both_ways) {
    bytes none;
    // The bound is (0xFFFFFFFF >> 11) * 0x400 = 0x7FFFFC00. Code 0 lies below it, so the bit is 0,
    // range becomes the bound and the entry rises by (2048 - 1024) >> 5 = 32. The empty input is
    // enough because range starts above 2^24.
    uint32_t p = 0x400, bit = 9;
    range_decoder rc = at(none, 0xFFFFFFFF, 0);
    ASSERT_TRUE(decode_bit(rc, &p, bit));
    EXPECT_EQ(bit, 0u);
    EXPECT_EQ(rc.range, 0x7FFFFC00u);
    EXPECT_EQ(p, 0x420u);

    p = 0x400;
    // A code equal to the bound already counts as a 1: the bound is taken off both range and code,
    // and the entry falls by 1024 >> 5 = 32.
    rc = at(none, 0xFFFFFFFF, 0x7FFFFC00);
    ASSERT_TRUE(decode_bit(rc, &p, bit));
    EXPECT_EQ(bit, 1u);
    EXPECT_EQ(rc.range, 0x800003FFu);
    EXPECT_EQ(rc.code, 0u);
    EXPECT_EQ(p, 0x3E0u);
}

// Zero bytes keep code at 0 (always a 0); 0xFF bytes keep code at or above
// range (always a 1). Either way the entry settles and stays in 31..2017.
TEST(decode_bit, entries_saturate_at_31_and_2017) {
    for (uint8_t fill : {uint8_t(0x00), uint8_t(0xFF)}) {
        bytes in(4096, fill);
        range_decoder rc;
        ASSERT_TRUE(range_start(rc, in.data(), in.data() + in.size()));
        uint32_t p = 0x400, bit = 0;
        // 400 steps are enough to settle. The entry stops where its step rounds to 0: 31 >> 5 at
        // the low end, (2048 - 2017) >> 5 at the high end. A bit takes at most one byte, so the
        // 4096 cannot run out.
        for (int i = 0; i < 400; i++) {
            ASSERT_TRUE(decode_bit(rc, &p, bit));
            ASSERT_EQ(bit, fill ? 1u : 0u);
            ASSERT_GE(p, 31u);
            ASSERT_LE(p, 2017u);
        }
        EXPECT_EQ(p, fill ? 31u : 2017u);
        EXPECT_LE(rc.in_ptr, rc.in_end);
    }
}

TEST(range_refill, one_byte_only_below_2_pow_24) {
    bytes in{0xAB, 0xCD};
    uint32_t p = 0x400, bit;
    // Refilling happens before a bit, not after it. The first call halves range to 2^23 and leaves
    // it there; the second sees it below 2^24 and takes a byte first.
    range_decoder rc = at(in, 1u << 24, 0);
    ASSERT_TRUE(decode_bit(rc, &p, bit));
    EXPECT_EQ(rc.in_ptr, in.data());  // exactly 2^24: no byte
    EXPECT_EQ(rc.range, 1u << 23);
    ASSERT_TRUE(decode_bit(rc, &p, bit));
    EXPECT_EQ(rc.in_ptr, in.data() + 1);  // below: exactly one
    EXPECT_GE(rc.range, 1u << 16);
}

TEST(range_refill, input_end_is_an_error_that_changes_nothing) {
    bytes in{0x55};
    // With range just under 2^24 and no byte left, both operations need a refill they cannot get.
    // They must fail before touching the entry, range or code.
    range_decoder rc = at(in, (1u << 24) - 1, 0x1234);
    rc.in_ptr = rc.in_end;
    uint32_t p = 0x400, bit = 7, value = 7;
    EXPECT_FALSE(decode_bit(rc, &p, bit));
    EXPECT_FALSE(decode_direct_bits(rc, 4, value));
    EXPECT_EQ(p, 0x400u);
    EXPECT_EQ(rc.range, (1u << 24) - 1);
    EXPECT_EQ(rc.code, 0x1234u);
    EXPECT_EQ(rc.in_ptr, rc.in_end);

    rc.range = 1u << 24;  // no refill needed: the last bit still decodes
    EXPECT_TRUE(decode_bit(rc, &p, bit));
}

// A damaged code at or above range still decodes by the plain compare.
TEST(decode_direct_bits, first_bit_most_significant) {
    struct row {
        uint32_t code, value, range, code_after;
    };
    bytes none;
    // For 0xC0000000 the halves are 0x7FFFFFFF, 0x3FFFFFFF and 0x1FFFFFFF. The first two are
    // subtracted, leaving 0x40000001 and then 2, which is below the third: bits 1, 1, 0, value 6.
    // The second row subtracts all three and ends with code still above range.
    for (row r : {row{0xC0000000, 6, 0x1FFFFFFF, 2}, row{0xFFFFFFFF, 7, 0x1FFFFFFF, 0x20000002}}) {
        range_decoder rc = at(none, 0xFFFFFFFF, r.code);
        uint32_t value = 0;
        ASSERT_TRUE(decode_direct_bits(rc, 3, value));
        EXPECT_EQ(value, r.value);
        EXPECT_EQ(rc.range, r.range);
        EXPECT_EQ(rc.code, r.code_after);
    }
}

// The same coded bits 1, 0, 0 read as 4 by the tree and as 1 by the reverse tree.
TEST(decode_trees, bit_order) {
    test_lzma::range_encoder enc;
    uint32_t probs[8];
    std::fill(std::begin(probs), std::end(probs), 0x400u);
    // Node 1 is the root and entry 0 stays unused. The bits 1, 0, 0 are coded at nodes 1, 3 and 6,
    // the path both decoders walk; they differ only in how they put the value together.
    uint32_t node = 1;
    for (uint32_t b : {1u, 0u, 0u}) {
        enc.encode_bit(probs[node], b);
        node = node * 2 + b;
    }
    bytes coded = enc.finish();
    for (bool reverse : {false, true}) {
        // Encoding and the previous pass have adapted the entries; decoding must start from the
        // same 0x400 as the encoder did.
        std::fill(std::begin(probs), std::end(probs), 0x400u);
        range_decoder rc;
        ASSERT_TRUE(range_start(rc, coded.data(), coded.data() + coded.size()));
        uint32_t value = 0;
        ASSERT_TRUE(reverse ? decode_reverse_tree(rc, probs, 3, value) : decode_bit_tree(rc, probs, 3, value));
        EXPECT_EQ(value, reverse ? 1u : 4u);
    }
}

TEST(range_final_check, owed_byte_must_be_there) {
    struct row {
        uint32_t range;
        size_t left;
        bool ok;
    };
    bytes in{0};
    // Only a range below 2^24 owes a byte, so only the first row, with none left, fails. At
    // exactly 2^24 nothing is owed.
    for (row r : {row{(1u << 24) - 1, 0, false}, row{(1u << 24) - 1, 1, true}, row{1u << 24, 0, true},
                  row{0xFFFFFFFF, 0, true}}) {
        range_decoder rc = at(in, r.range, 0);
        rc.in_ptr = rc.in_end - r.left;
        EXPECT_EQ(range_final_check(rc), r.ok) << r.range << " " << r.left;
        // The check only looks: the owed byte is not consumed.
        EXPECT_EQ(rc.in_ptr, rc.in_end - r.left);
    }
}

}  // namespace
