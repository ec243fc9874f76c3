// The decoder against streams made by liblzma and by the test-side greedy
// encoder (checked by 7-Zip), whole, cut short and damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/lzma/lzma_encoder.h"
#include "tests/lzma/lzma_test_support.h"

namespace {

using namespace test_lzma;

struct props {
    uint32_t lc, lp, pb;
};

struct sample {
    const char* name;
    bytes data;
};

const std::vector<sample>& samples() {
    static const std::vector<sample> s = {
        {"text", sample_text(192 * 1024, 1)},
        {"mips code", sample_mips_code(256 * 1024)},
        {"random", sample_random(48 * 1024, 2)},
        {"runs", sample_runs(256 * 1024, 3)},
    };
    return s;
}

std::string label(const sample& s, props p) {
    return std::string(s.name) + " lc" + std::to_string(p.lc) + " lp" + std::to_string(p.lp) + " pb" +
           std::to_string(p.pb);
}

// liblzma takes lc + lp <= 4 for LZMA1.
const props liblzma_props[] = {{1, 2, 2}, {3, 0, 2}, {0, 0, 0}, {4, 0, 0}, {3, 0, 1},
                               {3, 0, 3}, {3, 0, 4}, {0, 4, 4}, {2, 2, 0}};

TEST(liblzma_streams, known_size_without_end_marker) {
    for (const sample& s : samples()) {
        for (props p : liblzma_props) {
            SCOPED_TRACE(label(s, p));
            bytes stream = liblzma_raw(s.data, p.lc, p.lp, p.pb, false);
            decoded d = decode(stream, uint32_t(s.data.size()), p.lc, p.lp, p.pb);
            ASSERT_TRUE(d.result.ok);
            ASSERT_TRUE(d.out == s.data);
            EXPECT_GE(d.result.in_used + 1, stream.size());  // all read, or all but an owed byte
        }
    }
}

// With an end marker behind the data: a larger size stops at the marker and
// leaves the rest; the exact size never reads it.
TEST(liblzma_streams, end_marker) {
    for (const sample& s : samples()) {
        props p{1, 2, 2};
        SCOPED_TRACE(label(s, p));
        const uint32_t size = uint32_t(s.data.size());
        bytes stream = liblzma_raw(s.data, p.lc, p.lp, p.pb, true);
        decoded larger = decode(stream, size + 300, p.lc, p.lp, p.pb);
        ASSERT_TRUE(larger.result.ok);
        EXPECT_EQ(larger.result.out_written, size);
        EXPECT_TRUE(std::equal(s.data.begin(), s.data.end(), larger.out.begin()));
        EXPECT_TRUE(std::all_of(larger.out.begin() + size, larger.out.end(), [](uint8_t b) { return b == untouched; }));

        decoded exact = decode(stream, size, p.lc, p.lp, p.pb);
        ASSERT_TRUE(exact.result.ok);
        EXPECT_TRUE(exact.out == s.data);
        EXPECT_LT(exact.result.in_used, larger.result.in_used);
    }
}

// liblzma's .lzma files: the header's properties byte is the one the
// decoder splits; data from offset 13 decodes up to the end marker.
TEST(liblzma_streams, lzma_alone_files) {
    const sample& s = samples()[1];
    for (props p : {props{1, 2, 2}, props{3, 0, 2}}) {
        SCOPED_TRACE(label(s, p));
        bytes file = liblzma_alone(s.data, p.lc, p.lp, p.pb);
        ASSERT_EQ(file[0], properties_byte(p.lc, p.lp, p.pb));
        bytes stream(file.begin() + 13, file.end());
        decoded d = decode(stream, uint32_t(s.data.size()) + 1, p.lc, p.lp, p.pb);
        ASSERT_TRUE(d.result.ok);
        EXPECT_EQ(d.result.out_written, s.data.size());
        EXPECT_TRUE(std::equal(s.data.begin(), s.data.end(), d.out.begin()));
    }
}

// Beyond liblzma's lc + lp <= 4, the greedy encoder makes the streams and
// 7-Zip confirms them independently.
TEST(greedy_streams, all_properties_up_to_lc8_lp4) {
    const bool seven_zip = seven_zip_available();
    const props all[] = {{8, 4, 4}, {8, 0, 2}, {5, 3, 0}, {0, 4, 3}, {1, 2, 2}};
    for (const sample& s : samples()) {
        for (props p : all) {
            SCOPED_TRACE(label(s, p));
            bytes part(s.data.begin(), s.data.begin() + long(std::min<size_t>(s.data.size(), 96 * 1024)));
            bytes stream = encode_greedy(part, p.lc, p.lp, p.pb, false);
            decoded d = decode(stream, uint32_t(part.size()), p.lc, p.lp, p.pb);
            ASSERT_TRUE(d.result.ok);
            ASSERT_TRUE(d.out == part);
            if (seven_zip) {
                bytes out;
                EXPECT_TRUE(seven_zip_decode(lzma_file(properties_byte(p.lc, p.lp, p.pb), part.size(), stream), out));
                EXPECT_TRUE(out == part);
            }
        }
    }
    if (!seven_zip)
        GTEST_SKIP() << "7zz not installed: decoded by this decoder only";
}

// A cut stream follows the whole one until it needs a byte that is gone.
TEST(damaged_streams, cut_short) {
    for (const sample& s : samples()) {
        props p{1, 2, 2};
        SCOPED_TRACE(label(s, p));
        bytes stream = liblzma_raw(s.data, p.lc, p.lp, p.pb, false);
        const uint32_t size = uint32_t(s.data.size());
        const uint32_t needed = decode(stream, size, p.lc, p.lp, p.pb).result.in_used;
        for (size_t i = 0; i <= 24; i++) {
            size_t cut = i < 20 ? needed * i / 20 : needed - (24 - i) - 1;
            decoded d = decode(bytes(stream.begin(), stream.begin() + long(cut)), size, p.lc, p.lp, p.pb);
            ASSERT_FALSE(d.result.ok) << cut;
            EXPECT_EQ(d.result.in_used, cut < 5 ? 0 : cut);
            ASSERT_TRUE(std::equal(d.out.begin(), d.out.begin() + d.result.out_written, s.data.begin()));
            ASSERT_TRUE(
                std::all_of(d.out.begin() + d.result.out_written, d.out.end(), [](uint8_t b) { return b == untouched; }));
        }
    }
}

// A changed byte may decode to anything (an end marker even) or fail, but
// never outside the buffers (the sanitizer run checks that) nor past the size.
TEST(damaged_streams, changed_bytes) {
    std::mt19937 rng(11);
    for (const sample& s : samples()) {
        for (props p : {props{1, 2, 2}, props{0, 4, 4}}) {
            SCOPED_TRACE(label(s, p));
            bytes part(s.data.begin(), s.data.begin() + 32 * 1024);
            bytes stream = liblzma_raw(part, p.lc, p.lp, p.pb, false);
            int failures = 0;
            for (int trial = 0; trial < 40; trial++) {
                bytes damaged = stream;
                size_t at = 5 + rng() % (damaged.size() - 5);
                damaged[at] ^= uint8_t(1 + rng() % 255);
                decoded d = decode(damaged, uint32_t(part.size()), p.lc, p.lp, p.pb);
                failures += !d.result.ok;
                ASSERT_LE(d.result.in_used, damaged.size());
                ASSERT_TRUE(std::all_of(d.out.begin() + d.result.out_written, d.out.end(),
                                        [](uint8_t b) { return b == untouched; }));
            }
            EXPECT_GT(failures, 0);
        }
    }
}

}  // namespace
