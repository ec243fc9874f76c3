// The decoding loop on streams of chosen symbols: worked outputs, every data
// error, end markers, the size cut and the final check.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "tests/lzma/lzma_encoder.h"
#include "tests/lzma/lzma_test_support.h"

namespace {

using namespace test_lzma;

constexpr uint32_t lc = 3, lp = 0, pb = 2;

using script = std::function<void(symbol_writer&)>;

bytes coded(const script& s, symbol_writer* keep = nullptr) {
    symbol_writer w(lc, lp, pb);
    s(w);
    if (keep)
        *keep = w;
    return w.finish();
}

bytes untouched_tail(bytes head, size_t size) {
    head.resize(size, untouched);
    return head;
}

TEST(symbols, worked_outputs) {
    struct row {
        const char* name;
        script s;
        uint32_t image_size;
        bytes expected;
        uint32_t written;
    };
    const script a_match_end = [](symbol_writer& w) {
        w.literal(0x41);
        w.match(0, 2);
        w.end_marker();
    };
    const row rows[] = {
        {"end marker leaves the rest", a_match_end, 10, untouched_tail({0x41, 0x41, 0x41}, 10), 3},
        {"size reached before the end marker", a_match_end, 3, {0x41, 0x41, 0x41}, 3},
        {"match cut at the size", a_match_end, 2, {0x41, 0x41}, 2},
        {"distance 1 repeats a pair",
         [](symbol_writer& w) {
             w.literal(0x41);
             w.literal(0x42);
             w.match(1, 5);
         },
         7, {0x41, 0x42, 0x41, 0x42, 0x41, 0x42, 0x41}, 7},
        {"match from the first byte",
         [](symbol_writer& w) {
             w.literal(0x41);
             w.literal(0x42);
             w.literal(0x43);
             w.match(2, 4);
         },
         7, {0x41, 0x42, 0x43, 0x41, 0x42, 0x43, 0x41}, 7},
        {"one-byte repeat with the initial rep0",
         [](symbol_writer& w) {
             w.literal(0x41);
             w.short_rep();
         },
         2, {0x41, 0x41}, 2},
        {"longest match",
         [](symbol_writer& w) {
             w.literal(0x41);
             w.match(0, 273);
         },
         274, bytes(274, 0x41), 274},
        {"end marker first", [](symbol_writer& w) { w.end_marker(); }, 4, bytes(4, untouched), 0},
        {"end marker with a long length",
         [](symbol_writer& w) {
             w.literal(0x41);
             w.end_marker(273);
         },
         5, untouched_tail({0x41}, 5), 1},
        {"size 0 decodes nothing", a_match_end, 0, {}, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bytes stream = coded(r.s);
        decoded d = decode(stream, r.image_size, lc, lp, pb);
        EXPECT_TRUE(d.result.ok);
        EXPECT_EQ(d.out, r.expected);
        EXPECT_EQ(d.result.out_written, r.written);
    }
}

// Copies move a machine word at a time where the distance allows it: every
// distance around the word sizes, lengths leaving each remainder, and cuts
// by the size inside the copy all give the byte-by-byte result.
TEST(symbols, copies_around_the_word_size) {
    for (uint32_t distance = 0; distance < 18; distance++) {
        for (uint32_t len : {2u, 3u, 4u, 5u, 7u, 8u, 9u, 12u, 16u, 17u, 31u}) {
            symbol_writer w(lc, lp, pb);
            bytes stream = coded(
                [&](symbol_writer& x) {
                    for (int i = 0; i < 20; i++)
                        x.literal(uint8_t(0x30 + i));
                    x.match(distance, len);
                },
                &w);
            const uint32_t full = uint32_t(w.data().size());
            for (uint32_t size : {full, full - 1, full - len / 2}) {
                SCOPED_TRACE(testing::Message() << "distance " << distance << " length " << len << " size " << size);
                decoded d = decode(stream, size, lc, lp, pb);
                ASSERT_TRUE(d.result.ok);
                EXPECT_EQ(d.result.out_written, size);
                EXPECT_TRUE(std::equal(d.out.begin(), d.out.end(), w.data().begin()));
            }
        }
    }
}

// Past the size the loop reads no further symbol, even one that would fail.
TEST(symbols, loop_stops_at_the_size) {
    bytes stream = coded([](symbol_writer& w) {
        w.literal(0x41);
        w.match(0, 2);
        w.match(100, 2);  // rep0 101 > position 3
    });
    EXPECT_TRUE(decode(stream, 3, lc, lp, pb).result.ok);
    EXPECT_FALSE(decode(stream, 4, lc, lp, pb).result.ok);
}

// image_size 0 still takes the five start bytes and no more.
TEST(symbols, size_zero_reads_exactly_five_bytes) {
    bytes stream = coded([](symbol_writer& w) {
        for (int i = 0; i < 50; i++)
            w.literal(uint8_t(i));
    });
    decoded d = decode(stream, 0, lc, lp, pb);
    EXPECT_TRUE(d.result.ok);
    EXPECT_EQ(d.result.in_used, 5u);
    for (size_t n = 0; n < 5; n++)
        EXPECT_FALSE(decode(bytes(stream.begin(), stream.begin() + long(n)), 0, lc, lp, pb).result.ok) << n;
}

// Each error stops at once: the same prefix followed by more symbols reads
// no byte further and writes nothing more.
TEST(symbols, data_errors_stop_at_once) {
    struct row {
        const char* name;
        script s;
        uint32_t written;
    };
    const row rows[] = {
        {"one-byte repeat at position 0", [](symbol_writer& w) { w.short_rep(); }, 0},
        {"long repeat of rep0 at position 0", [](symbol_writer& w) { w.long_rep(0, 2); }, 0},
        {"long repeat of rep1 at position 0", [](symbol_writer& w) { w.long_rep(1, 5); }, 0},
        {"match at position 0", [](symbol_writer& w) { w.match(0, 2); }, 0},
        {"match reaching one byte too far",
         [](symbol_writer& w) {
             w.literal(0x41);
             w.match(1, 2);
         },
         1},
        {"match far beyond the output",
         [](symbol_writer& w) {
             for (int i = 0; i < 10; i++)
                 w.literal(uint8_t(i));
             w.match(0x7FFFFFFF, 200);
         },
         10},
        {"match reaching one byte too far after matches",
         [](symbol_writer& w) {
             w.literal(1);
             w.literal(2);
             w.match(1, 20);
             w.short_rep();
             w.match(23, 2);
         },
         23},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bytes alone = coded(r.s);
        bytes followed = coded([&](symbol_writer& w) {
            r.s(w);
            for (int i = 0; i < 64; i++)
                w.literal(uint8_t(i * 7));
        });
        decoded a = decode(alone, 1000, lc, lp, pb);
        decoded f = decode(followed, 1000, lc, lp, pb);
        EXPECT_FALSE(a.result.ok);
        EXPECT_FALSE(f.result.ok);
        EXPECT_EQ(f.result.out_written, r.written);
        EXPECT_EQ(f.result.in_used, a.result.in_used);
        EXPECT_LT(f.result.in_used, followed.size());
        for (size_t i = r.written; i < f.out.size(); i++)
            ASSERT_EQ(f.out[i], untouched) << i;
    }
}

// Every cut needs a byte that is not there: a data error at that refill,
// with what was written so far still right.
TEST(symbols, input_ending_in_a_refill) {
    symbol_writer w(lc, lp, pb);
    bytes stream = coded(
        [](symbol_writer& x) {
            for (int i = 0; i < 40; i++)
                x.literal(uint8_t('a' + i % 26));
            x.match(25, 30);
            x.long_rep(0, 10);
        },
        &w);
    const uint32_t size = uint32_t(w.data().size());
    ASSERT_TRUE(decode(stream, size, lc, lp, pb).result.ok);
    for (size_t cut = 5; cut < stream.size() - (w.owes_byte() ? 1 : 0); cut++) {
        decoded d = decode(bytes(stream.begin(), stream.begin() + long(cut)), size, lc, lp, pb);
        ASSERT_FALSE(d.result.ok) << cut;
        EXPECT_EQ(d.result.in_used, cut);
        EXPECT_TRUE(std::equal(d.out.begin(), d.out.begin() + d.result.out_written, w.data().begin()));
    }
}

// A last bit that leaves range below 2^24 owes a byte: it must be in the
// stream though it is never read; a stream that settles at or above 2^24
// is read to its end. Bytes behind the last read one are never looked at.
TEST(symbols, final_check_with_and_without_a_byte_left) {
    bool seen[2] = {false, false};
    for (int n = 1; n < 200 && !(seen[0] && seen[1]); n++) {
        symbol_writer w(lc, lp, pb);
        bytes stream = coded(
            [&](symbol_writer& x) {
                for (int i = 0; i < n; i++)
                    x.literal(uint8_t(i * 37));
            },
            &w);
        const bool owes = w.owes_byte();
        if (seen[owes])
            continue;
        seen[owes] = true;
        SCOPED_TRACE(owes ? "byte owed" : "nothing owed");
        decoded d = decode(stream, uint32_t(n), lc, lp, pb);
        ASSERT_TRUE(d.result.ok);
        EXPECT_EQ(d.out, w.data());
        EXPECT_EQ(d.result.in_used, stream.size() - (owes ? 1 : 0));

        bytes cut(stream.begin(), stream.end() - 1);
        decoded c = decode(cut, uint32_t(n), lc, lp, pb);
        EXPECT_FALSE(c.result.ok);
        if (owes) {
            EXPECT_EQ(c.result.out_written, uint32_t(n));  // every symbol decoded: the final check failed
        }

        bytes padded = stream;
        padded.insert(padded.end(), 16, 0xFF);
        EXPECT_EQ(decode(padded, uint32_t(n), lc, lp, pb).result.in_used, d.result.in_used);
    }
    EXPECT_TRUE(seen[0] && seen[1]);
}

// Symbols of every kind in every state, with distances of many slots and
// lengths from all three length trees; contexts adapted enough that a wrong
// state, mode or entry would decode different bits.
bytes random_symbols(symbol_writer& w, uint32_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    while (count--) {
        uint32_t pos = uint32_t(w.data().size());
        uint32_t kind = pos < 2 ? 0 : rng() % 6;
        uint32_t len = 2 + (rng() % 4 == 0 ? rng() % 272 : rng() % 16);
        switch (kind) {
        case 0:
        case 1:
            w.literal(rng() % 3 ? uint8_t('a' + rng() % 6) : uint8_t(rng()));
            break;
        case 2: {
            uint32_t bits = 1 + rng() % 31;
            uint32_t dist = std::min(pos - 1, uint32_t(rng() & ((1ull << bits) - 1)));
            w.match(dist, len);
            break;
        }
        case 3:
            w.short_rep();
            break;
        default:
            w.long_rep(rng() % 4, len);
            break;
        }
    }
    return w.finish();
}

TEST(symbols, every_kind_in_every_state) {
    struct props {
        uint32_t lc, lp, pb;
    };
    for (props p : {props{3, 0, 2}, props{0, 0, 0}, props{1, 2, 2}, props{8, 4, 4}, props{4, 4, 1}}) {
        SCOPED_TRACE(int(properties_byte(p.lc, p.lp, p.pb)));
        symbol_writer w(p.lc, p.lp, p.pb);
        bytes stream = random_symbols(w, 3000, p.lc * 100 + p.lp * 10 + p.pb);
        decoded d = decode(stream, uint32_t(w.data().size()), p.lc, p.lp, p.pb);
        ASSERT_TRUE(d.result.ok);
        EXPECT_EQ(d.out, w.data());
        // Same bits from another entry would still decode; the table shows it.
        EXPECT_TRUE(d.table == w.probs());
        if (seven_zip_available()) {
            bytes out;
            EXPECT_TRUE(seven_zip_decode(lzma_file(properties_byte(p.lc, p.lp, p.pb), w.data().size(), stream), out));
            EXPECT_EQ(out, w.data());
        }
    }
}

TEST(symbols, first_data_byte_is_ignored) {
    symbol_writer w(lc, lp, pb);
    bytes stream = random_symbols(w, 300, 7);
    ASSERT_EQ(stream[0], 0);
    stream[0] = 0xFF;
    decoded d = decode(stream, uint32_t(w.data().size()), lc, lp, pb);
    EXPECT_TRUE(d.result.ok);
    EXPECT_EQ(d.out, w.data());
}

}  // namespace
