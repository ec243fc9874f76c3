// Test-side LZMA encoder: range coder, symbol writer and greedy parse.
#include "tests/lzma/lzma_encoder.h"

#include <algorithm>
#include <cstdlib>

#include "lzma/lzma_core.h"

namespace test_lzma {

using namespace lzma;

// prob is the chance of a 0 bit and moves toward the bit just coded. With LZMA's usual 11-bit
// probabilities and shift of 5, 1024 becomes 1056 after a 0 and 992 after a 1. The decoder must
// make the same change to stay in step.
void range_encoder::encode_bit(uint32_t& prob, uint32_t bit) {
    // Shifting before multiplying keeps the product within 32 bits.
    uint32_t bound = (range_ >> prob_bits) * prob;
    if (bit == 0) {
        range_ = bound;
        prob += (prob_one - prob) >> move_bits;
    } else {
        low_ += bound;
        range_ -= bound;
        prob -= prob >> move_bits;
    }
    normalise();
}

// Codes the bits from the top down at even odds, halving the range for each and using no
// probability.
void range_encoder::encode_direct_bits(uint32_t value, uint32_t count) {
    while (count--) {
        range_ >>= 1;
        if ((value >> count) & 1)
            low_ += range_;
        normalise();
    }
}

void range_encoder::normalise() {
    renormalised_ = range_ < top_value;
    if (renormalised_) {
        range_ <<= 8;
        shift_low();
    }
}

// Bytes leave through a one-byte cache plus a run of pending 0xFF bytes, so
// that a carry out of low can still ripple into bytes already decided.
void range_encoder::shift_low() {
    // A top byte of 0xFF without a carry is held back, since a later carry could still turn it
    // into 0x00. Otherwise the cached byte and the run behind it go out with the carry added:
    // cache 0x12, two pending 0xFF and a carry give 0x13 0x00 0x00.
    if (uint32_t(low_) < 0xFF000000u || (low_ >> 32) != 0) {
        uint8_t carry = uint8_t(low_ >> 32);
        uint8_t temp = cache_;
        do {
            out_.push_back(uint8_t(temp + carry));
            temp = 0xFF;
        } while (--cache_size_ != 0);
        cache_ = uint8_t(low_ >> 24);
    }
    // The count includes the cached byte, so it is at least 1 whenever the loop above starts.
    cache_size_++;
    // The top byte now lives in the cache or in the pending count, so it is dropped here together
    // with the carry.
    low_ = (low_ & 0x00FFFFFF) << 8;
}

// Five shifts push out the cached byte and the four bytes of low. The output is moved away, so the
// encoder is finished after this.
bytes range_encoder::finish() {
    for (int i = 0; i < 5; i++)
        shift_low();
    return std::move(out_);
}

symbol_writer::symbol_writer(uint32_t lc, uint32_t lp, uint32_t pb)
    : lc_(lc), lp_(lp), pos_mask_((1u << pb) - 1), probs_(table_entries(lc, lp), prob_initial) {}

// Codes from the highest bit, with node holding a leading 1 followed by the bits so far. Three
// bits of value 5 use nodes 1, 3 and 6; entry 0 of a tree stays unused.
void symbol_writer::tree(uint32_t base, uint32_t bits, uint32_t value) {
    uint32_t node = 1;
    while (bits--) {
        uint32_t b = (value >> bits) & 1;
        bit(base + node, b);
        node = node * 2 + b;
    }
}

// The same walk from the lowest bit: three bits of value 6 use nodes 1, 2 and 5.
void symbol_writer::reverse_tree(uint32_t base, uint32_t bits, uint32_t value) {
    uint32_t node = 1;
    for (uint32_t i = 0; i < bits; i++) {
        uint32_t b = (value >> i) & 1;
        bit(base + node, b);
        node = node * 2 + b;
    }
}

// value is the length minus match_len_min. The two short ranges have a tree for each position
// state, while the long one is shared: 18 goes to the high tree as 2.
void symbol_writer::length(uint32_t group, uint32_t value, uint32_t ps) {
    if (value < 8) {
        bit(group + len_choice, 0);
        tree(group + len_low + ps * 8, 3, value);
    } else if (value < 16) {
        bit(group + len_choice, 1);
        bit(group + len_choice2, 0);
        tree(group + len_mid + ps * 8, 3, value - 8);
    } else {
        bit(group + len_choice, 1);
        bit(group + len_choice2, 1);
        tree(group + len_high, 8, value - 16);
    }
}

void symbol_writer::distance(uint32_t dist, uint32_t len_state) {
    uint32_t slot = dist;
    if (dist >= 4) {
        uint32_t top = 31 - uint32_t(__builtin_clz(dist));
        // The slot is the position of the top bit and the bit below it. For 100 the top bit is 6
        // and the next is 1, so the slot is 13, the base 96 and the rest 4, in 5 bits.
        slot = 2 * top + ((dist >> (top - 1)) & 1);
    }
    tree(dist_slot + (len_state << dist_slot_bits), dist_slot_bits, slot);
    if (slot < 4)
        return;
    uint32_t n = (slot >> 1) - 1;
    uint32_t base = (2 | (slot & 1)) << n;
    uint32_t reduced = dist - base;
    if (slot < first_align_slot) {
        // Nodes start at 1, so the first entry used is base - slot. That packs the trees without
        // gaps: slot 4 starts at 0, slot 5 at 1, slot 6 at 2 and slot 7 at 5.
        reverse_tree(dist_special + base - slot - 1, n, reduced);
    } else {
        rc_.encode_direct_bits(reduced >> align_bits, n - align_bits);
        reverse_tree(dist_align, align_bits, reduced & ((1u << align_bits) - 1));
    }
}

uint8_t symbol_writer::byte_at_rep0() const { return rep_[0] <= data_.size() ? data_[data_.size() - rep_[0]] : 0; }

void symbol_writer::copy(uint32_t len) {
    // Going byte by byte lets a copy read what it has just written, so a distance of one repeats
    // the last byte.
    while (len--)
        data_.push_back(byte_at_rep0());
}

void symbol_writer::is_match_bit(uint32_t b) { bit(is_match + state_ * pos_state_rows + pos_state(), b); }

void symbol_writer::literal(uint8_t byte) {
    is_match_bit(0);
    uint32_t pos = uint32_t(data_.size());
    uint32_t prev = data_.empty() ? 0 : data_.back();
    // The context joins the low lp bits of the position with the high lc bits of the previous
    // byte. With lc 1 and lp 2, position 5 after 0x80 gives (1 << 1) + 1 = 3. The lzma:: prefix is
    // needed because this method hides the table offset of the same name.
    uint32_t coder = lzma::literal + literal_coder_size * (((pos & ((1u << lp_) - 1)) << lc_) + (prev >> (8 - lc_)));
    uint32_t symbol = 1;
    // After a match, the byte at rep0 picks the probabilities until the first bit that differs
    // from it; the remaining bits use the plain tree.
    bool following = state_ >= first_match_state;
    uint32_t match_byte = following ? byte_at_rep0() : 0;
    for (int i = 7; i >= 0; i--) {
        uint32_t b = (byte >> i) & 1;
        if (following) {
            uint32_t mb = (match_byte >> i) & 1;
            bit(coder + 0x100 + (mb << 8) + symbol, b);
            following = b == mb;
        } else {
            bit(coder + symbol, b);
        }
        symbol = symbol * 2 + b;
    }
    data_.push_back(byte);
    state_ = state_ < 4 ? 0 : (state_ < 10 ? state_ - 3 : state_ - 6);
}

void symbol_writer::match(uint32_t dist, uint32_t len) {
    uint32_t ps = pos_state();
    is_match_bit(1);
    bit(is_rep + state_, 0);
    // Shifted from the oldest down, so no entry is overwritten before it has moved.
    rep_[3] = rep_[2];
    rep_[2] = rep_[1];
    rep_[1] = rep_[0];
    uint32_t value = len - match_len_min;
    length(match_len, value, ps);
    // The shortest lengths each have their own slot tree, and all longer ones share the last.
    distance(dist, std::min<uint32_t>(value, len_states - 1));
    if (dist == lzma::end_marker)
        return;
    rep_[0] = dist + 1;
    state_ = state_ < first_match_state ? 7 : 10;
    copy(len);
}

void symbol_writer::end_marker(uint32_t len) { match(lzma::end_marker, len); }

void symbol_writer::short_rep() {
    uint32_t ps = pos_state();
    is_match_bit(1);
    bit(is_rep + state_, 1);
    bit(is_rep_g0 + state_, 0);
    bit(is_rep0_long + state_ * pos_state_rows + ps, 0);
    state_ = state_ < first_match_state ? 9 : 11;
    copy(1);
}

void symbol_writer::long_rep(uint32_t index, uint32_t len) {
    uint32_t ps = pos_state();
    is_match_bit(1);
    bit(is_rep + state_, 1);
    // The index prefixes are 0, 10, 110 and 111. Index 0 takes one more bit, set to 1 here, which
    // tells it from short_rep.
    if (index == 0) {
        bit(is_rep_g0 + state_, 0);
        bit(is_rep0_long + state_ * pos_state_rows + ps, 1);
    } else {
        bit(is_rep_g0 + state_, 1);
        if (index == 1) {
            bit(is_rep_g1 + state_, 0);
        } else {
            bit(is_rep_g1 + state_, 1);
            bit(is_rep_g2 + state_, index == 3);
        }
        uint32_t d = rep_[index];
        // Moves the chosen distance to the front and keeps the order of the others: a, b, c, d
        // with index 2 becomes c, a, b, d.
        for (uint32_t i = index; i > 0; i--)
            rep_[i] = rep_[i - 1];
        rep_[0] = d;
    }
    state_ = state_ < first_match_state ? 8 : 11;
    length(rep_len, len - match_len_min, ps);
    copy(len);
}

namespace {

// The two runs may overlap. Only limit stops the reads, so it must not exceed the bytes left after
// the later position.
uint32_t common_length(const bytes& d, size_t a, size_t b, uint32_t limit) {
    uint32_t n = 0;
    while (n < limit && d[a + n] == d[b + n])
        n++;
    return n;
}

}  // namespace

bytes encode_greedy(const bytes& data, uint32_t lc, uint32_t lp, uint32_t pb, bool end_marker) {
    constexpr uint32_t hash_bits = 16, chain_limit = 32, len_max = 273;
    symbol_writer w(lc, lp, pb);
    const size_t n = data.size();
    // head holds the newest position for each hash and chain the one before it; -1 ends the list.
    std::vector<int64_t> head(size_t(1) << hash_bits, -1), chain(n, -1);
    auto hash = [&](size_t i) {
        return ((uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2]) * 2654435761u) >>
               (32 - hash_bits);
    };
    auto insert = [&](size_t i) {
        if (i + 2 < n) {
            uint32_t h = hash(i);
            chain[i] = head[h];
            head[h] = int64_t(i);
        }
    };

    size_t pos = 0;
    while (pos < n) {
        uint32_t limit = uint32_t(std::min<size_t>(len_max, n - pos));
        uint32_t rep_len = 0, rep_index = 0;
        for (uint32_t r = 0; r < 4; r++) {
            if (w.rep(r) > pos)
                continue;
            uint32_t len = common_length(data, pos, pos - w.rep(r), limit);
            if (len > rep_len) {
                rep_len = len;
                rep_index = r;
            }
        }
        uint32_t match_len = 0, match_dist = 0;
        // The hash reads three bytes, so the last two positions can use only repeats and literals.
        if (pos + 2 < n) {
            int64_t cand = head[hash(pos)];
            for (uint32_t tries = 0; cand >= 0 && tries < chain_limit; tries++, cand = chain[size_t(cand)]) {
                // Different bytes can share a hash, so the length is counted from the data.
                // Candidates come newest first and only a longer one wins, which keeps the nearest
                // distance on a tie.
                uint32_t len = common_length(data, pos, size_t(cand), limit);
                if (len > match_len) {
                    match_len = len;
                    match_dist = uint32_t(pos - size_t(cand) - 1);
                }
            }
        }

        size_t step = 1;
        // A repeat codes no distance, so it is taken even when it is one byte shorter than the
        // best match.
        if (rep_len >= 2 && rep_len + 1 >= match_len) {
            w.long_rep(rep_index, rep_len);
            step = rep_len;
        } else if (match_len >= 3 || (match_len == 2 && match_dist < 256)) {
            w.match(match_dist, match_len);
            step = match_len;
        } else if (pos >= w.rep(0) && data[pos - w.rep(0)] == data[pos]) {
            w.short_rep();
        } else {
            w.literal(data[pos]);
        }
        // Positions inside a match are entered too, so later matches can start there.
        for (size_t i = 0; i < step; i++)
            insert(pos + i);
        pos += step;
    }
    if (end_marker)
        w.end_marker();
    if (w.data() != data)
        std::abort();  // the writer's own view must be the input
    return w.finish();
}

// Both fields are little-endian and make a 13-byte header with the properties byte: a size of 100
// is stored as 0x64 and seven zero bytes.
bytes lzma_file(uint8_t properties, uint64_t unpacked_size, const bytes& coded, uint32_t dictionary) {
    bytes f{properties};
    for (int i = 0; i < 4; i++)
        f.push_back(uint8_t(dictionary >> (8 * i)));
    for (int i = 0; i < 8; i++)
        f.push_back(uint8_t(unpacked_size >> (8 * i)));
    f.insert(f.end(), coded.begin(), coded.end());
    return f;
}

}  // namespace test_lzma
