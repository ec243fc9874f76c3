// Test-side LZMA encoder: a range encoder and a writer of chosen symbols on the
// decoder's probability model, and a greedy parse on top of that writer.
#ifndef TESTS_LZMA_LZMA_ENCODER_H
#define TESTS_LZMA_LZMA_ENCODER_H
#include <cstdint>
#include <vector>

namespace test_lzma {

using bytes = std::vector<uint8_t>;

class range_encoder {
public:
    void encode_bit(uint32_t& prob, uint32_t bit);
    void encode_direct_bits(uint32_t value, uint32_t count);
    // Flushes; the encoder is spent afterwards.
    bytes finish();
    // Whether the last bit left the range below 2^24 before renormalising:
    // then a decoder ends owing one byte, which the stream holds.
    bool last_bit_renormalised() const { return renormalised_; }

private:
    void normalise();
    void shift_low();

    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFF;
    uint8_t cache_ = 0;
    uint64_t cache_size_ = 1;
    bool renormalised_ = false;
    bytes out_;
};

// Emits exactly the symbols asked for, keeping the decoder's view (state,
// reps, output so far) so that contexts and matched literals come out right.
// Symbols that a decoder must refuse (a match before the first byte) are
// coded all the same; the output then holds zeros for the missing bytes.
class symbol_writer {
public:
    symbol_writer(uint32_t lc, uint32_t lp, uint32_t pb);

    void literal(uint8_t byte);
    // distance is the coded one: 0 names the previous byte; len is 2..273.
    void match(uint32_t distance, uint32_t len);
    void short_rep();
    // index 0..3 names rep0..rep3; len is 2..273.
    void long_rep(uint32_t index, uint32_t len);
    void end_marker(uint32_t len = 2);
    bytes finish() { return rc_.finish(); }

    const bytes& data() const { return data_; }
    uint32_t state() const { return state_; }
    uint32_t rep(uint32_t i) const { return rep_[i]; }
    bool owes_byte() const { return rc_.last_bit_renormalised(); }
    // The model as the decoder must have adapted it after the same symbols.
    const std::vector<uint32_t>& probs() const { return probs_; }

private:
    void bit(uint32_t index, uint32_t b) { rc_.encode_bit(probs_[index], b); }
    void tree(uint32_t base, uint32_t bits, uint32_t value);
    void reverse_tree(uint32_t base, uint32_t bits, uint32_t value);
    void length(uint32_t group, uint32_t value, uint32_t pos_state);
    void distance(uint32_t dist, uint32_t len_state);
    void copy(uint32_t len);
    uint8_t byte_at_rep0() const;
    uint32_t pos_state() const { return uint32_t(data_.size()) & pos_mask_; }
    void is_match_bit(uint32_t b);

    uint32_t lc_, lp_, pos_mask_;
    std::vector<uint32_t> probs_;
    range_encoder rc_;
    uint32_t state_ = 0;
    uint32_t rep_[4] = {1, 1, 1, 1};
    bytes data_;
};

// Range-coded data for data, parsed greedily over literals, matches, short
// and long repeats; optionally closed by an end marker.
bytes encode_greedy(const bytes& data, uint32_t lc, uint32_t lp, uint32_t pb, bool end_marker);

constexpr uint8_t properties_byte(uint32_t lc, uint32_t lp, uint32_t pb) { return uint8_t((pb * 5 + lp) * 9 + lc); }

// A .lzma file: the 13-byte header, then coded.
bytes lzma_file(uint8_t properties, uint64_t unpacked_size, const bytes& coded, uint32_t dictionary = 1u << 23);

}  // namespace test_lzma

#endif
