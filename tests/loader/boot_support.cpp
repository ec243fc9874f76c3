// Streams from liblzma, images around them and readings of the board.
#include "tests/loader/boot_support.h"

#include <cctype>
#include <stdexcept>

namespace boot_test {

bytes demo_kernel() {
    bytes k = test_image::read_file(LOADER_BUILD_DIR "/demo/demo_kernel.bin");
    // An empty result is treated as a missing file, so a test cannot go on with a kernel of no
    // bytes.
    if (k.empty())
        throw std::runtime_error("demo kernel not built: " LOADER_BUILD_DIR "/demo/demo_kernel.bin");
    return k;
}

// The tag must differ between images made in one test, since suite and test name are the same for
// both. Outside a running test the name is just "loader-" and the tag. Characters such as the "/"
// in parameterized test names become "_", which keeps the result a single file name.
std::string unique_name(const std::string& tag) {
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "loader-" + tag;
    if (t)
        name += std::string("-") + t->test_suite_name() + "-" + t->name();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
            c = '_';
    return name;
}

uint32_t image::symbol(const std::string& name) const {
    auto it = build.symbols.find(name);
    if (it == build.symbols.end())
        throw std::runtime_error("no symbol " + name + " in " + build.linked);
    return it->second;
}

// The offset in the segment is the distance from link_address, so 0x81800010 reads from byte 16.
// Reading ends at a NUL or the end of the segment. An address below link_address wraps to a large
// offset and gives an empty text.
std::string image::text_at(uint32_t link) const {
    std::string s;
    for (size_t off = link - link_address; off < segment.bytes.size() && segment.bytes[off]; ++off)
        s += char(segment.bytes[off]);
    return s;
}

// The banner comes from the separately written constant, so a change to it is noticed. The notice
// is read back from the image, so its wording may change freely.
std::string image::greeting() const { return wire(text::banner) + wire(text_at(symbol("msg_notice"))); }

namespace {
// Failures are thrown because gtest's fatal assertions need a function returning void. The build
// result is checked before its ELF file is read.
image finish(test_image::built b, uint32_t stream_length) {
    if (!b.ok)
        throw std::runtime_error("image build failed:\n" + b.output);
    image img;
    img.build = std::move(b);
    img.segment = board::read_boot_image_file(img.build.elf);
    img.stream_length = stream_length;
    // stream_start() subtracts the stream length from the segment end. This check keeps the result
    // from falling below link_address.
    if (img.segment.bytes.size() < stream_length)
        throw std::runtime_error("segment shorter than its stream");
    return img;
}
}  // namespace

image make_image(const bytes& stream, const std::string& tag) {
    return finish(test_image::from_stream(stream, unique_name(tag)), uint32_t(stream.size()));
}

image make_image_checked(const std::string& stream_path, const std::string& tag) {
    uint32_t length = uint32_t(test_image::read_file(stream_path).size());
    return finish(test_image::from_stream_checked(stream_path, unique_name(tag)), length);
}

// The loader's state is read as eight consecutive words, at offsets 0 to 28, and assigned by
// position. The order of the fields in state_words must therefore match the order in memory.
state_words read_state(const board::machine& m, const image& img) {
    uint32_t at = img.symbol("loader_state");
    uint32_t w[8];
    for (int i = 0; i < 8; i++) w[i] = m.read_word(at + 4 * i);
    return {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]};
}

std::vector<board::cache_op> loader_cache_ops(const board::machine& m) {
    std::vector<board::cache_op> out;
    // This test on the program counter works because startup's placement lies below link_address.
    for (const board::cache_op& op : m.cache_trace())
        if (op.pc >= link_address)
            out.push_back(op);
    return out;
}

// Lines A and B give 0x15 A, 0x10 A, 0x15 B, 0x10 B. The order within a pair matters: the new code
// must reach memory before the instruction cache can fetch it again.
std::vector<std::pair<uint8_t, uint32_t>> write_back_of(const std::vector<uint32_t>& lines) {
    std::vector<std::pair<uint8_t, uint32_t>> out;
    for (uint32_t line : lines) {
        out.push_back({0x15, line});
        out.push_back({0x10, line});
    }
    return out;
}

// Keeps just operation and address, so a recorded trace can be compared directly with
// write_back_of.
std::vector<std::pair<uint8_t, uint32_t>> as_pairs(const std::vector<board::cache_op>& ops) {
    std::vector<std::pair<uint8_t, uint32_t>> out;
    for (const board::cache_op& op : ops) out.push_back({op.op, op.address});
    return out;
}

::testing::AssertionResult words_match_console(const board::machine& m) {
    if (!m.uart_strays().empty())
        return ::testing::AssertionFailure() << m.uart_strays().size() << " UART accesses other than THR/LSR words";
    const std::string& console = m.console();
    size_t i = 0;
    for (const board::uart_event& e : m.uart_log()) {
        if (e.kind != board::uart_event::thr_write)
            continue;
        if (i >= console.size())
            return ::testing::AssertionFailure() << "more THR words than console bytes";
        // Characters are expected sign-extended to the full word: "A" is 0x00000041, but a byte
        // 0xE9 is 0xFFFFFFE9.
        uint32_t want = uint32_t(int32_t(int8_t(console[i])));
        if (e.value != want)
            return ::testing::AssertionFailure() << "THR word " << i << " is 0x" << std::hex << e.value
                                                 << ", expected 0x" << want;
        ++i;
    }
    // The loop catches surplus words; this catches the reverse, console bytes left over after the
    // last word.
    if (i != console.size())
        return ::testing::AssertionFailure() << "console holds bytes no THR word carried";
    return ::testing::AssertionSuccess();
}

board::options small_boot() {
    board::options o;
    o.max_instructions = 50'000'000;
    return o;
}

}  // namespace boot_test
