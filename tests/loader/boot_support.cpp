// Streams from liblzma, images around them and readings of the board.
#include "tests/loader/boot_support.h"

#include <lzma.h>

#include <cctype>
#include <stdexcept>

namespace boot_test {
namespace {

constexpr uint32_t dictionary_size = 8u << 20;
constexpr uint8_t carried_properties = (2 * 5 + 2) * 9 + 1;  // pb 2, lp 2, lc 1

lzma_options_lzma carried_options() {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, 6))
        throw std::runtime_error("liblzma: no preset 6");
    opt.dict_size = dictionary_size;
    opt.lc = 1;
    opt.lp = 2;
    opt.pb = 2;
    return opt;
}

bytes header(uint64_t unpacked_size) {
    bytes h{carried_properties};
    for (int i = 0; i < 4; i++) h.push_back(uint8_t(dictionary_size >> (8 * i)));
    for (int i = 0; i < 8; i++) h.push_back(uint8_t(unpacked_size >> (8 * i)));
    return h;
}

bytes raw_known_size(const bytes& data, const bytes* history) {
    lzma_options_lzma opt = carried_options();
    opt.ext_flags = 0;
    opt.ext_size_low = uint32_t(data.size());
    opt.ext_size_high = uint32_t(uint64_t(data.size()) >> 32);
    if (history) {
        opt.preset_dict = history->data();
        opt.preset_dict_size = uint32_t(history->size());
    }
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    bytes coded(data.size() + data.size() / 4 + 4096);
    size_t n = 0;
    lzma_ret r = lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), coded.data(), &n, coded.size());
    if (r != LZMA_OK)
        throw std::runtime_error("liblzma raw encoder failed: " + std::to_string(int(r)));
    coded.resize(n);
    bytes s = header(data.size());
    s.insert(s.end(), coded.begin(), coded.end());
    return s;
}

}  // namespace

bytes carried_stream(const bytes& data) { return raw_known_size(data, nullptr); }

bytes carried_stream_after(const bytes& history, const bytes& data) { return raw_known_size(data, &history); }

bytes stream_with_end_marker(const bytes& data, uint64_t declared_size) {
    // The .lzma encoder always closes with an end marker and records the
    // size as unknown; the header is then given the size to declare.
    lzma_options_lzma opt = carried_options();
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&strm, &opt) != LZMA_OK)
        throw std::runtime_error("liblzma: .lzma encoder refused the options");
    bytes out(data.size() + data.size() / 4 + 4096);
    strm.next_in = data.data();
    strm.avail_in = data.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    lzma_ret r = lzma_code(&strm, LZMA_FINISH);
    size_t n = out.size() - strm.avail_out;
    lzma_end(&strm);
    if (r != LZMA_STREAM_END)
        throw std::runtime_error("liblzma .lzma encoder failed: " + std::to_string(int(r)));
    out.resize(n);
    if (out.size() < header_size || out[0] != carried_properties)
        throw std::runtime_error("liblzma wrote an unexpected .lzma header");
    for (int i = 0; i < 8; i++) out[5 + i] = uint8_t(declared_size >> (8 * i));
    return out;
}

bytes demo_kernel() {
    bytes k = test_image::read_file(LOADER_BUILD_DIR "/demo/demo_kernel.bin");
    if (k.empty())
        throw std::runtime_error("demo kernel not built: " LOADER_BUILD_DIR "/demo/demo_kernel.bin");
    return k;
}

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

std::string image::text_at(uint32_t link) const {
    std::string s;
    for (size_t off = link - link_address; off < segment.bytes.size() && segment.bytes[off]; ++off)
        s += char(segment.bytes[off]);
    return s;
}

std::string image::greeting() const { return wire(text::banner) + wire(text_at(symbol("msg_notice"))); }

namespace {
image finish(test_image::built b, uint32_t stream_length) {
    if (!b.ok)
        throw std::runtime_error("image build failed:\n" + b.output);
    image img;
    img.build = std::move(b);
    img.segment = board::read_boot_image_file(img.build.elf);
    img.stream_length = stream_length;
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

state_words read_state(const board::machine& m, const image& img) {
    uint32_t at = img.symbol("loader_state");
    uint32_t w[8];
    for (int i = 0; i < 8; i++) w[i] = m.read_word(at + 4 * i);
    return {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]};
}

std::vector<board::cache_op> loader_cache_ops(const board::machine& m) {
    std::vector<board::cache_op> out;
    for (const board::cache_op& op : m.cache_trace())
        if (op.pc >= link_address)
            out.push_back(op);
    return out;
}

std::vector<std::pair<uint8_t, uint32_t>> write_back_of(const std::vector<uint32_t>& lines) {
    std::vector<std::pair<uint8_t, uint32_t>> out;
    for (uint32_t line : lines) {
        out.push_back({0x15, line});
        out.push_back({0x10, line});
    }
    return out;
}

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
        uint32_t want = uint32_t(int32_t(int8_t(console[i])));
        if (e.value != want)
            return ::testing::AssertionFailure() << "THR word " << i << " is 0x" << std::hex << e.value
                                                 << ", expected 0x" << want;
        ++i;
    }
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
