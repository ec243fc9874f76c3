// The loader's decoder entry over host memory laid out as this image's map:
// the road from payload_init through lzma_decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "loader/loader_state.h"
#include "loader/memory_map.h"
#include "lzma/host/lzma/address.h"
#include "lzma/lzma.h"
#include "lzma/payload.h"
#include "tests/lzma/lzma_encoder.h"
#include "tests/lzma/lzma_test_support.h"

namespace {

using namespace test_lzma;

// Target addresses, not host ones: host_memory maps them to the vectors of the fixture.
constexpr uint32_t stream_at = 0x8180160C;
constexpr uint32_t table_at = 0x81CCEDA0;
constexpr uint32_t guard = 0xDEADBEEF;

// The first symbol copies from one byte back while nothing has been written yet, so a decoder has
// to refuse it.
bytes coded_match_at_zero() {
    symbol_writer w(3, 0, 2);
    w.match(0, 2);
    return w.finish();
}

class lzma_entry : public ::testing::Test {
protected:
    void SetUp() override {
        // host_memory and loader_state are globals shared by the tests, so each one starts from a
        // cleared pair.
        host_memory.clear();
        loader_state = {};
        loader_state.image_base = mm::kernel_load_address;
    }
    void TearDown() override { host_memory.clear(); }

    // Maps the stream, an image area of exactly image_size bytes and the
    // table with one guard word behind it, then reads the header.
    bool place(const bytes& file, uint32_t image_size, uint32_t lc, uint32_t lp) {
        // The vectors get their final size before they are mapped, because map is given their data
        // pointers and a later reallocation would leave those dangling.
        stream = file;
        image.assign(image_size, untouched);
        table.assign(lzma::table_entries(lc, lp) + 1, guard);
        host_memory.map(stream_at, stream.data(), uint32_t(stream.size()));
        host_memory.map(mm::kernel_load_address, image.data(), image_size);
        // The guard word is mapped as well, so a store one entry past the table changes it and can
        // be seen by the test.
        host_memory.map(table_at, table.data(), uint32_t(table.size() * 4));
        host_memory.stream_start = stream_at;
        host_memory.stream_end = stream_at + uint32_t(stream.size());
        host_memory.prob_table_base = table_at;
        // The stream bounds and table base must be in place before this call, and the header is
        // read only after it.
        payload_init();
        return read_stream_header();
    }

    bytes stream, image;
    std::vector<uint32_t> table;
};

TEST_F(lzma_entry, decodes_the_carried_kind_of_stream) {
    bytes kernel = sample_mips_code(64 * 1024);
    bytes file = lzma_file(0x6D, kernel.size(), liblzma_raw(kernel, 1, 2, 2, false));
    ASSERT_TRUE(place(file, uint32_t(kernel.size()), 1, 2));
    // Taken after the header is read, so a later difference comes from lzma_decode alone.
    const loader_state_words before = loader_state;

    ASSERT_TRUE(lzma_decode());
    EXPECT_TRUE(image == kernel);
    EXPECT_EQ(loader_state.prob_table, table_at);
    EXPECT_EQ(table.back(), guard);
    // 13 is the length of the header. Decoding leaves the input words at the start of the coded
    // data instead of moving them along.
    EXPECT_EQ(loader_state.in_next, stream_at + 13);
    EXPECT_EQ(loader_state.in_left, file.size() - 13);
    loader_state_words after = loader_state;
    // prob_table is the one word that may change. Putting its old value back lets a single memcmp
    // cover the rest of the struct.
    after.prob_table = before.prob_table;
    EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0);
}

TEST_F(lzma_entry, data_error_leaves_the_state_words) {
    // 0x5D is 93 = (2 * 5 + 0) * 9 + 3, which is lc 3, lp 0, pb 2 and so matches the writer's
    // settings.
    bytes file = lzma_file(0x5D, 100, coded_match_at_zero());
    ASSERT_TRUE(place(file, 100, 3, 0));
    const loader_state_words before = loader_state;
    EXPECT_FALSE(lzma_decode());
    EXPECT_EQ(loader_state.prob_table, table_at);
    loader_state_words after = loader_state;
    after.prob_table = before.prob_table;
    EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0);
    EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](uint8_t b) { return b == untouched; }));
}

}  // namespace
