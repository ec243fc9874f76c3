// The LZMA decoding core: range decoder, probability model and decoding loop
// over caller-given buffers. Header-only, so that each front door expands it.
#ifndef LZMA_LZMA_CORE_H
#define LZMA_LZMA_CORE_H
#include <stdint.h>

namespace lzma {

// The adaptive model: 11-bit probabilities of a 0, moved by 1/32 of the gap.
constexpr uint32_t prob_bits = 11;
constexpr uint32_t prob_one = 1u << prob_bits;
constexpr uint32_t prob_initial = prob_one / 2;
constexpr uint32_t move_bits = 5;
// The range is renormalised below this, one byte at a time.
constexpr uint32_t top_value = 1u << 24;
constexpr uint32_t range_init_bytes = 5;

constexpr uint32_t state_count = 12;
constexpr uint32_t first_match_state = 7;  // states 7..11 follow a match or repeat
constexpr uint32_t pos_state_rows = 16;    // row width whatever pb is
constexpr uint32_t dist_slot_bits = 6;
constexpr uint32_t len_states = 4;
constexpr uint32_t first_align_slot = 14;  // from here the low 4 bits use dist_align
constexpr uint32_t align_bits = 4;
constexpr uint32_t match_len_min = 2;
constexpr uint32_t end_marker = 0xFFFFFFFF;

// Length coder, relative to its group.
constexpr uint32_t len_choice = 0;
constexpr uint32_t len_choice2 = 1;
constexpr uint32_t len_low = 2;
constexpr uint32_t len_mid = len_low + pos_state_rows * 8;
constexpr uint32_t len_high = len_mid + pos_state_rows * 8;
constexpr uint32_t len_coder_size = len_high + 256;

// Group offsets in the table, in entries.
constexpr uint32_t is_match = 0;
constexpr uint32_t is_rep = is_match + state_count * pos_state_rows;
constexpr uint32_t is_rep_g0 = is_rep + state_count;
constexpr uint32_t is_rep_g1 = is_rep_g0 + state_count;
constexpr uint32_t is_rep_g2 = is_rep_g1 + state_count;
constexpr uint32_t is_rep0_long = is_rep_g2 + state_count;
constexpr uint32_t dist_slot = is_rep0_long + state_count * pos_state_rows;
constexpr uint32_t dist_special = dist_slot + (len_states << dist_slot_bits);
constexpr uint32_t dist_align = dist_special + 114;
constexpr uint32_t match_len = dist_align + (1u << align_bits);
constexpr uint32_t rep_len = match_len + len_coder_size;
constexpr uint32_t literal = rep_len + len_coder_size;
constexpr uint32_t literal_coder_size = 0x300;

static_assert(is_rep == 192 && is_rep0_long == 240 && dist_slot == 432 && dist_special == 688, "table layout");
static_assert(dist_align == 802 && match_len == 818 && rep_len == 1332 && literal == 1846, "table layout");

constexpr uint32_t table_entries(uint32_t lc, uint32_t lp) { return literal + (literal_coder_size << (lc + lp)); }

// Invariants between operations: in_ptr <= in_end, and in_ptr only moves
// forward one byte at a time; range is 0xFFFFFFFF after range_start, at
// least 2^24 after every refill and never below 2^16 after a bit, so one
// refill byte always restores 2^24; code < range holds for an undamaged
// stream only, and nothing relies on it.
struct range_decoder {
    uint32_t range;
    uint32_t code;
    const uint8_t* in_ptr;
    const uint8_t* in_end;
    // The two constants every bit uses, carried here so that decode_stream
    // can pin them in registers (see opaque); always top_value and prob_one.
    uint32_t top = top_value;
    uint32_t one = prob_one;
};

// Hands v back unchanged, hidden from the compiler's view of where it came
// from. Without this the board build rebuilds the loop's constants (the
// refill bound, the model's one, the table base, the literal coder bits)
// before nearly every use, to spare registers; keeping them saves more than
// the spills cost (board decoding of the corpus 62.1 -> 60.1 instructions
// per output byte, 144 bytes less code).
template <typename T>
[[gnu::always_inline]] inline T opaque(T v) {
    asm("" : "+r"(v));
    return v;
}

// Every operation that can meet the input end returns false for the data
// error and leaves its result unset; the caller stops at once.

[[gnu::always_inline]] inline void prob_table_init(uint32_t* table, uint32_t lc, uint32_t lp) {
    uint32_t count = table_entries(lc, lp);
    for (uint32_t i = 0; i < count; i++)
        table[i] = prob_initial;
}

// The first byte is shifted out of code again: any value decodes the same.
[[gnu::always_inline]] inline bool range_start(range_decoder& rc, const uint8_t* in, const uint8_t* in_end) {
    rc.in_end = in_end;
    if (uint32_t(in_end - in) < range_init_bytes) {
        rc.in_ptr = in;
        return false;
    }
    uint32_t code = 0;
    for (uint32_t i = 0; i < range_init_bytes; i++)
        code = (code << 8) | in[i];
    rc.code = code;
    rc.in_ptr = in + range_init_bytes;
    rc.range = 0xFFFFFFFF;
    return true;
}

// Runs before every bit, never after one: the final check relies on the
// last bit leaving its renormalisation undone.
[[gnu::always_inline]] inline bool range_refill(range_decoder& rc) {
    if (rc.range < rc.top) {
        if (rc.in_ptr == rc.in_end)
            return false;
        rc.range <<= 8;
        rc.code = (rc.code << 8) | *rc.in_ptr++;
    }
    return true;
}

// Tree walks keep their node as a byte offset from the tree (4 per entry),
// so that an entry is one add away from the tree on the board.
constexpr uint32_t entry_bytes = sizeof(uint32_t);

// A literal coder's plain tree ends at entry 0x100; its matched entries for
// a match bit of 1 lie another 0x100 entries on.
constexpr uint32_t literal_tree_end = 0x100 * entry_bytes;

[[gnu::always_inline]] inline uint32_t* entry_at(uint32_t* tree, uint32_t offset) {
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(tree) + offset);
}

// The adaptive bit, with what the caller does for a 0 and for a 1 placed
// inside its two branches: no bit value is formed where none is needed.
template <typename on_zero_t, typename on_one_t>
[[gnu::always_inline]] inline bool decode_bit_then(range_decoder& rc, uint32_t* prob, on_zero_t on_zero,
                                                   on_one_t on_one) {
    if (!range_refill(rc))
        return false;
    uint32_t p = *prob;
    uint32_t bound = (rc.range >> prob_bits) * p;
    if (rc.code < bound) {
        rc.range = bound;
        *prob = p + ((rc.one - p) >> move_bits);
        on_zero();
    } else {
        rc.range -= bound;
        rc.code -= bound;
        *prob = p - (p >> move_bits);
        on_one();
    }
    return true;
}

[[gnu::always_inline]] inline bool decode_bit(range_decoder& rc, uint32_t* prob, uint32_t& bit) {
    return decode_bit_then(rc, prob, [&] { bit = 0; }, [&] { bit = 1; });
}

// One step down a tree: node (a byte offset) moves to its child.
[[gnu::always_inline]] inline bool tree_step(range_decoder& rc, uint32_t* tree, uint32_t& node) {
    return decode_bit_then(rc, entry_at(tree, node), [&] { node <<= 1; },
                           [&] { node = (node << 1) + entry_bytes; });
}

// count >= 1; first bit most significant. A direct bit is as often 0 as 1,
// so a branch on it would be mispredicted half the time on the host: the
// loop goes without one (host decoding of the compressible stream about 12%
// faster, the corpus 6%; the board pays 0.5 instructions per output byte).
// The plain unsigned compare stays, rather than the sign of code - range,
// so that a damaged code >= 2 * range decodes as defined.
[[gnu::always_inline]] inline bool decode_direct_bits(range_decoder& rc, uint32_t count, uint32_t& value) {
    uint32_t v = 0;
    do {
        if (!range_refill(rc))
            return false;
        rc.range >>= 1;
        const uint32_t bit = rc.code >= rc.range;
        rc.code -= rc.range & (0u - bit);
        v = (v << 1) | bit;
    } while (--count);
    value = v;
    return true;
}

// tree[node] for node 1..2^bits-1; first bit most significant.
[[gnu::always_inline]] inline bool decode_bit_tree(range_decoder& rc, uint32_t* tree, uint32_t bits, uint32_t& value) {
    const uint32_t end = entry_bytes << bits;
    uint32_t node = entry_bytes;
    tree = opaque(tree);  // one add per bit, not two (board corpus 57.7 -> 57.5)
    do {
        if (!tree_step(rc, tree, node))
            return false;
    } while (node < end);
    value = (node - end) / entry_bytes;
    return true;
}

// As decode_bit_tree, but the first bit is the least significant.
[[gnu::always_inline]] inline bool decode_reverse_tree(range_decoder& rc, uint32_t* tree, uint32_t bits,
                                                       uint32_t& value) {
    const uint32_t end = 1u << bits;
    uint32_t node = entry_bytes, v = 0, weight = 1;
    do {
        if (!decode_bit_then(rc, entry_at(tree, node), [&] { node <<= 1; },
                             [&] {
                                 node = (node << 1) + entry_bytes;
                                 v += weight;
                             }))
            return false;
        weight <<= 1;
    } while (weight < end);
    value = v;
    return true;
}

// A range left below 2^24 owes one more byte; the stream must still hold it.
[[gnu::always_inline]] inline bool range_final_check(const range_decoder& rc) {
    return !(rc.range < top_value && rc.in_ptr == rc.in_end);
}

// Length value 0..271 from the match_len or rep_len group; the copy is two
// more. One tree walk serves low, mid and high, which keeps the expanded
// code small.
[[gnu::always_inline]] inline bool decode_length(range_decoder& rc, uint32_t* group, uint32_t pos_state,
                                                 uint32_t& value) {
    uint32_t b;
    if (!decode_bit(rc, group + len_choice, b))
        return false;
    uint32_t* tree = group + len_low + pos_state * 8;
    uint32_t bits = 3, offset = 0;
    if (b) {
        if (!decode_bit(rc, group + len_choice2, b))
            return false;
        tree += len_mid - len_low;
        offset = 8;
        if (b) {
            tree = group + len_high;
            bits = 8;
            offset = 16;
        }
    }
    uint32_t v;
    if (!decode_bit_tree(rc, tree, bits, v))
        return false;
    value = offset + v;
    return true;
}

// A machine word at any alignment, allowed to alias the output bytes.
typedef uintptr_t copy_word [[gnu::aligned(1), gnu::may_alias]];

struct decode_result {
    bool ok;               // false: data error, decoding stopped at once
    uint32_t in_used;      // coded bytes read
    uint32_t out_written;  // output bytes written, from out[0] on
    // The range decoder's code where decoding stopped. An encoder's flush
    // leaves it 0 once the last symbol is taken; a stream whose data goes
    // on beyond the point where decoding stopped leaves it all but never 0.
    uint32_t code;
};

// Decodes the range-coded data [in, in_end) into out[0..image_size), the
// output being its own dictionary. table holds table_entries(lc, lp)
// entries. Stops early, without error, at an end marker.
//
// Loop invariants: the pos = op - out bytes before op are written, each
// once, in order; prev is op[-1] (0 at pos 0); rep0..rep3 hold distance + 1
// and, once pos >= 1, none exceeds pos, since every new rep0 is tested
// before its first copy; state >= 7 only after a match or repeat, so a
// matched literal never reads before out[0]. The loop keeps the output
// pointer rather than pos: a byte goes out with one store and one add.
[[gnu::always_inline]] inline decode_result decode_stream(const uint8_t* in, const uint8_t* in_end, uint8_t* out,
                                                          uint32_t image_size, uint32_t lc, uint32_t lp,
                                                          uint32_t pb, uint32_t* table) {
    prob_table_init(table, lc, lp);
    range_decoder rc;
    if (!range_start(rc, in, in_end))
        return {false, 0, 0, 0};
    rc.top = opaque(rc.top);
    rc.one = opaque(rc.one);
    table = opaque(table);

    const uint32_t pos_mask = (1u << pb) - 1;
    // The coder number c = ((pos AND lit_pos_mask) << lc) + (prev >> (8 - lc))
    // is the lc + lp bits of pos << 8 | prev from bit 8 - lc up. Moved up to
    // bit 10 they are c * 1024, a third of the coder's offset in bytes.
    const uint32_t coder_shift = lc + 2;
    const uint32_t coder_bits = opaque(((1u << (lc + lp)) - 1) << 10);
    uint32_t* const literals = table + literal;
    uint8_t* op = out;
    uint8_t* const out_end = out + image_size;
    // The state is kept times 16, as the row of is_match and is_rep0_long
    // it selects: those two bits are then one add from pos_state.
    constexpr auto row = [](uint32_t state) { return state * pos_state_rows; };
    uint32_t state_row = 0, prev = 0;
    uint32_t rep0 = 1, rep1 = 1, rep2 = 1, rep3 = 1;

    auto fail = [&]() { return decode_result{false, uint32_t(rc.in_ptr - in), uint32_t(op - out), rc.code}; };

    while (op != out_end) {
        const uint32_t pos = uint32_t(op - out);
        const uint32_t pos_state = pos & pos_mask;
        uint32_t bit;
        if (!decode_bit(rc, table + is_match + state_row + pos_state, bit))
            return fail();

        if (bit == 0) {
            const uint32_t third = ((pos << 8 | prev) << coder_shift) & coder_bits;
            uint32_t* const coder = entry_at(literals, third * 3);
            uint32_t node = entry_bytes;  // entry 1, as a byte offset
            // The state moves on first: only the choice of mode below reads it.
            if (state_row < row(first_match_state)) {
                state_row = state_row < row(4) ? 0 : state_row - row(3);
                // Two of the eight bits a turn: half the loop tests, for 192
                // bytes of code (board decoding of the corpus 59.9 -> 57.7
                // instructions per output byte; four a turn gives 57.1 for
                // 176 bytes more).
                do {
                    if (!tree_step(rc, coder, node) || !tree_step(rc, coder, node))
                        return fail();
                } while (node < literal_tree_end);
            } else {
                state_row = state_row < row(10) ? state_row - row(3) : state_row - row(6);
                // Follow the byte at rep0 until the first bit that differs;
                // match holds its next bit where it selects the entries of a
                // match bit of 1.
                uint32_t match = uint32_t(*(op - rep0)) << 3;
                bool same = true;
                do {
                    const uint32_t match_bit = match & literal_tree_end;
                    match <<= 1;
                    if (!decode_bit_then(rc, entry_at(coder, literal_tree_end + match_bit + node),
                                         [&] {
                                             node <<= 1;
                                             same = match_bit == 0;
                                         },
                                         [&] {
                                             node = (node << 1) + entry_bytes;
                                             same = match_bit != 0;
                                         }))
                        return fail();
                } while (same && node < literal_tree_end);
                while (node < literal_tree_end) {
                    if (!tree_step(rc, coder, node))
                        return fail();
                }
            }
            prev = (node / entry_bytes) & 0xFF;
            *op++ = uint8_t(prev);
            continue;
        }

        if (!decode_bit(rc, table + is_rep + state_row / pos_state_rows, bit))
            return fail();
        const bool new_match = bit == 0;
        uint32_t* len_group = table + match_len;
        if (new_match) {
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            state_row = state_row < row(first_match_state) ? row(7) : row(10);
        } else {
            if (!decode_bit(rc, table + is_rep_g0 + state_row / pos_state_rows, bit))
                return fail();
            if (bit == 0) {
                if (!decode_bit(rc, table + is_rep0_long + state_row + pos_state, bit))
                    return fail();
                if (bit == 0) {
                    // One byte from rep0; only at pos 0 could it reach before out[0].
                    if (pos == 0)
                        return fail();
                    state_row = state_row < row(first_match_state) ? row(9) : row(11);
                    prev = *(op - rep0);
                    *op++ = uint8_t(prev);
                    continue;
                }
            } else {
                uint32_t dist;
                if (!decode_bit(rc, table + is_rep_g1 + state_row / pos_state_rows, bit))
                    return fail();
                if (bit == 0) {
                    dist = rep1;
                } else {
                    if (!decode_bit(rc, table + is_rep_g2 + state_row / pos_state_rows, bit))
                        return fail();
                    if (bit == 0) {
                        dist = rep2;
                    } else {
                        dist = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = dist;
            }
            state_row = state_row < row(first_match_state) ? row(8) : row(11);
            len_group = table + rep_len;
        }

        // One length decode for both kinds keeps a single expansion of it.
        uint32_t len;
        if (!decode_length(rc, len_group, pos_state, len))
            return fail();

        if (new_match) {
            uint32_t len_state = len < len_states - 1 ? len : len_states - 1;
            // The 6-bit slot tree two bits a turn, as the plain literal
            // (board decoding of the corpus 57.3 -> 56.7, 64 bytes).
            uint32_t* const slots = opaque(table + dist_slot + (len_state << dist_slot_bits));
            uint32_t node = entry_bytes;
            do {
                if (!tree_step(rc, slots, node) || !tree_step(rc, slots, node))
                    return fail();
            } while (node < (entry_bytes << dist_slot_bits));
            const uint32_t slot = node / entry_bytes - (1u << dist_slot_bits);
            uint32_t dist = slot;
            if (slot >= 4) {
                uint32_t n = (slot >> 1) - 1;
                dist = (2 | (slot & 1)) << n;
                uint32_t* tree;
                uint32_t mid = 0;
                if (slot < first_align_slot) {
                    // Formed only for these slots: for the top ones this base
                    // would point far beyond the table, undefined even unused.
                    tree = table + dist_special + dist - slot - 1;
                } else {
                    if (!decode_direct_bits(rc, n - align_bits, mid))
                        return fail();
                    tree = table + dist_align;
                    n = align_bits;
                }
                uint32_t low;
                if (!decode_reverse_tree(rc, tree, n, low))
                    return fail();
                dist += (mid << align_bits) + low;
            }
            if (dist == end_marker)
                break;
            rep0 = dist + 1;
        }

        // Tested after the length and distance are taken, before any byte moves.
        if (rep0 > pos)
            return fail();
        uint32_t count = len + match_len_min;
        if (count > uint32_t(out_end - op))
            count = uint32_t(out_end - op);
        // Forwards: a distance shorter than the length reads what this copy
        // has just written. A source a machine word or more behind holds a
        // whole written word, so those go a word at a time with the same
        // result, each byte still stored once.
        const uint8_t* src = op - rep0;
        uint8_t* dst = op;
        uint8_t* const end = op + count;
        op = end;
        if (rep0 >= sizeof(copy_word)) {
            uint8_t* const words_end = dst + (count & ~uint32_t(sizeof(copy_word) - 1));
            while (dst != words_end) {
                *reinterpret_cast<copy_word*>(dst) = *reinterpret_cast<const copy_word*>(src);
                src += sizeof(copy_word);
                dst += sizeof(copy_word);
            }
        }
        while (dst != end)
            *dst++ = *src++;
        prev = end[-1];
    }

    if (!range_final_check(rc))
        return fail();
    return {true, uint32_t(rc.in_ptr - in), uint32_t(op - out), rc.code};
}

}  // namespace lzma

#endif
