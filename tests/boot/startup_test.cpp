// startup on the board with the real loader: what run_loader finds when it is
// entered, for a move from the load address, a move from the highest
// placement whose copy stays clear of the link range, and no move at all.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "loader/memory_map.h"
#include "tests/boot/boot_support.h"

using boot_test::loader_image;

namespace {

// A realistic copy: the size of the carried kernel's image, 15 bytes more
// than the segment, like the real stream's end rounds up to the state area.
constexpr uint32_t copy_length = 0x81800000 - 0x81333280;  // 5,033,344 bytes
constexpr uint32_t fill_behind = 15;
constexpr uint32_t args[4] = {0x0BAD0A00, 0x0BAD0A01, 0x0BAD0A02, 0x0BAD0A03};

const loader_image& image() {
    static const loader_image img = boot_test::padded_image(copy_length, fill_behind);
    return img;
}

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Reports the first differing offset instead of megabytes of bytes.
::testing::AssertionResult same_bytes(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "size " << got.size() << ", expected " << want.size();
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i])
            return ::testing::AssertionFailure() << "first difference at offset " << i << ": " << int(got[i])
                                                 << ", expected " << int(want[i]);
    return ::testing::AssertionSuccess();
}

struct placement_case {
    const char* name;
    uint32_t at;
};
void PrintTo(const placement_case& c, std::ostream* os) { *os << c.name; }
const placement_case placements[] = {
    {"load_address", mm::load_address},
    {"highest_below_link", mm::link_address - copy_length},
    {"link_address", mm::link_address},
};

class startup_placement : public ::testing::TestWithParam<placement_case> {
protected:
    const loader_image& img = image();
    const uint32_t at = GetParam().at;
    const bool moved = at != mm::link_address;
    const uint32_t segment_length = uint32_t(img.segment.bytes.size());
    const uint32_t state_start = img.sym("state_area_start");
    const uint32_t state_end = img.sym("state_area_end");
    // Whatever RAM holds behind the placed segment, up to the copy length.
    std::vector<uint8_t> fill;
    std::unique_ptr<board::machine> m;

    void SetUp() override {
        ASSERT_EQ(state_start, mm::link_address + copy_length);
        ASSERT_EQ(segment_length, copy_length - fill_behind);
        for (uint32_t i = 0; i < fill_behind; ++i) fill.push_back(uint8_t(0xF1 + i));
    }

    board::ending boot(board::options o) {
        m = std::make_unique<board::machine>(o);
        m->load(img.segment, at);
        m->set_args(args[0], args[1], args[2], args[3]);
        m->write(at + segment_length, fill.data(), fill.size());
        for (uint32_t a = state_start; a < state_end; a += 4) m->write_word(a, 0xBAD5EED0 + a);
        return m->boot();
    }
};

TEST_P(startup_placement, run_loader_finds_the_image_state_and_registers_in_place) {
    board::options o;
    o.stop_at = img.sym("run_loader");
    o.ranges = {{"link side", mm::link_address, state_start}};
    board::ending e = boot(o);
    ASSERT_EQ(e.kind, board::ending_kind::stopped) << e.describe();
    ASSERT_EQ(e.pc, img.sym("run_loader"));

    // The copy: the segment, then the bytes that followed it in RAM. In place
    // those bytes simply stay where they were.
    std::vector<uint8_t> want = img.segment.bytes;
    want.insert(want.end(), fill.begin(), fill.end());
    EXPECT_EQ(m->read_word(mm::link_address), be32(img.segment.bytes, 0));
    EXPECT_EQ(m->read_word(state_start - 4), be32(want, want.size() - 4));
    EXPECT_TRUE(same_bytes(m->read(mm::link_address, copy_length), want));

    EXPECT_EQ(m->read(state_start, 32), std::vector<uint8_t>(32, 0)) << "loader_state";

    // Word stores only, and none outside the copy and the state area.
    using span = std::pair<uint32_t, uint32_t>;
    if (moved) {
        EXPECT_EQ(m->stored_spans(0x80000000, 0xFFFFFFFF), (std::vector<span>{{mm::link_address, state_end}}));
        EXPECT_EQ(m->store_count(), copy_length / 4 + 8);
    } else {
        EXPECT_EQ(m->stored_spans(0x80000000, 0xFFFFFFFF), (std::vector<span>{{state_start, state_end}}));
        EXPECT_EQ(m->store_count(), 8u);
    }

    EXPECT_EQ(m->reg(29), img.sym("stack_top") - 16) << "sp";
    EXPECT_EQ(m->reg(29), img.sym("initial_stack_pointer"));
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(m->reg(4 + i), args[i]) << "a" << i;

    // One pass, line by line: data write-back/invalidate, then instruction
    // invalidate of the same line, over every copied line.
    const std::vector<board::cache_op>& ops = m->cache_trace();
    if (moved) {
        ASSERT_EQ(ops.size(), 2 * size_t(copy_length / 32));
        for (size_t i = 0; i < ops.size(); ++i) {
            uint32_t line = mm::link_address + 32 * uint32_t(i / 2);
            uint8_t op = i % 2 ? 0x10 : 0x15;
            if (ops[i].op != op || ops[i].address != line) {
                ADD_FAILURE() << "cache operation " << i << " is 0x" << std::hex << int(ops[i].op) << " at 0x"
                              << ops[i].address << ", expected 0x" << int(op) << " at 0x" << line;
                break;
            }
        }
        EXPECT_EQ(m->sync_trace().size(), 1u);
    } else {
        EXPECT_TRUE(ops.empty());
        EXPECT_TRUE(m->sync_trace().empty());
    }
    // The state area is data, stored after the maintenance; the code is not.
    EXPECT_TRUE(m->unmaintained_lines(mm::link_address, state_start).empty());
    EXPECT_TRUE(m->violations().empty());
    // Everything before run_loader runs where the firmware placed it.
    if (moved)
        EXPECT_EQ(m->range_counts()[0], 0u);
}

// The whole road from each placement, to make sure nothing startup left
// behind trips up the rest of the loader.
TEST_P(startup_placement, the_kernel_boots) {
    board::ending e = boot({});
    ASSERT_EQ(e.kind, board::ending_kind::kernel_entered) << e.describe() << "\n" << m->console();
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(e.args[i], args[i]) << "a" << i;
    EXPECT_TRUE(m->violations().empty());
    const std::vector<uint8_t>& kernel = boot_test::demo_kernel();
    EXPECT_TRUE(same_bytes(m->read(mm::kernel_load_address, kernel.size()), kernel));
    const std::string& c = m->console();
    const std::string tail = "Starting kernel at 80060000...\n\r\n\r";
    EXPECT_TRUE(c.size() >= tail.size() && c.compare(c.size() - tail.size(), tail.size(), tail) == 0) << c;
}

INSTANTIATE_TEST_SUITE_P(, startup_placement, ::testing::ValuesIn(placements),
                         [](const ::testing::TestParamInfo<placement_case>& i) { return std::string(i.param.name); });

// An image end already on the state area's alignment: the state area starts
// there and the copy takes nothing from behind the segment.
TEST(startup_aligned_end, copies_exactly_the_segment) {
    const uint32_t length = 0x4000;
    const loader_image img = boot_test::padded_image(length, 0);
    ASSERT_EQ(img.segment.bytes.size(), length);
    ASSERT_EQ(img.sym("state_area_start"), mm::link_address + length);
    board::options o;
    o.stop_at = img.sym("run_loader");
    board::machine m(o);
    m.load(img.segment);
    m.write_word(mm::load_address + length, 0xFEEDF00D);
    board::ending e = m.boot();
    ASSERT_EQ(e.kind, board::ending_kind::stopped) << e.describe();
    using span = std::pair<uint32_t, uint32_t>;
    EXPECT_EQ(m.stored_spans(0x80000000, 0xFFFFFFFF),
              (std::vector<span>{{mm::link_address, mm::link_address + length + 32}}));
    EXPECT_EQ(m.store_count(), length / 4 + 8);
    EXPECT_TRUE(same_bytes(m.read(mm::link_address, length), img.segment.bytes));
    EXPECT_EQ(m.read_word(mm::link_address + length), 0u);
    EXPECT_EQ(m.cache_trace().size(), 2 * size_t(length / 32));
}

// Processor set-up, seen through the CP0 trace: the register order, the
// read of Status and Config right before each write, and the values.
struct cp0_case {
    uint32_t status_in, status_out;
    uint32_t config_in;  // only the K0 field can be set on this CPU model
};
void PrintTo(const cp0_case& c, std::ostream* os) {
    *os << std::hex << "Status 0x" << c.status_in << ", Config 0x" << c.config_in;
}
class startup_cp0 : public ::testing::TestWithParam<cp0_case> {};

TEST_P(startup_cp0, sets_up_the_processor_in_order) {
    const cp0_case c = GetParam();
    const loader_image& img = boot_test::demo_image();
    board::options o;
    o.stop_at = img.sym("run_loader");
    o.status = c.status_in;
    o.config = c.config_in;
    board::machine m(o);
    m.load(img.segment);
    board::ending e = m.boot();
    ASSERT_EQ(e.kind, board::ending_kind::stopped) << e.describe();
    ASSERT_EQ(m.status_at_entry(), c.status_in);
    ASSERT_EQ(m.config_at_entry() & 7, c.config_in & 7);

    struct step {
        uint8_t reg;
        bool write;
    };
    const step order[] = {{18, true}, {19, true}, {13, true}, {12, false}, {12, true},
                          {16, false}, {16, true}, {9, true},  {11, true}};
    const std::vector<board::cp0_access>& t = m.cp0_trace();
    ASSERT_EQ(t.size(), std::size(order));
    for (size_t i = 0; i < t.size(); ++i) {
        EXPECT_EQ(t[i].reg, order[i].reg) << "access " << i;
        EXPECT_EQ(t[i].write, order[i].write) << "access " << i;
        EXPECT_EQ(t[i].sel, 0) << "access " << i;
    }
    for (size_t i : {0, 1, 2, 7, 8}) EXPECT_EQ(t[i].value, 0u) << "access " << i;

    EXPECT_EQ(t[3].value, c.status_in);
    EXPECT_EQ(t[4].value, c.status_out);
    EXPECT_EQ(m.status(), c.status_out);

    EXPECT_EQ(t[5].value, m.config_at_entry());
    EXPECT_EQ(t[6].value, (m.config_at_entry() & ~7u) | 3);
}

INSTANTIATE_TEST_SUITE_P(, startup_cp0,
                         ::testing::Values(cp0_case{0x00400004, 0x10400000, 0x80000082},  // BEV, ERL; kseg0 uncached
                                           cp0_case{0xFFFFFFFF, 0xFFFFFFE0, 0x80000087},
                                           cp0_case{0x00000000, 0x10000000, 0x80000080},
                                           cp0_case{0x1000FF13, 0x1000FF00, 0x80000083}));  // IM kept

}  // namespace
