// The bytes on the serial line for every way a boot can end, with the real
// image on the board: success, a rejected header, a data error, an early end
// marker.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/loader/boot_support.h"

using namespace boot_test;

namespace {

// Success console after the greeting.
std::string success_tail() {
    return wire(text::decompressing) + wire(text::done) + wire(text::starting);
}

TEST(BootConsole, NoticeIsOnePlainLineWithinTheRunLimit) {
    image img = make_image(carried_stream(demo_kernel()), "notice");
    std::string notice = img.text_at(img.symbol("msg_notice"));
    ASSERT_FALSE(notice.empty());
    EXPECT_EQ(notice.back(), '\n');
    EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'), 1);
    EXPECT_EQ(notice.find('%'), std::string::npos);
    EXPECT_LE(notice.size(), 256u);
    EXPECT_TRUE(std::all_of(notice.begin(), notice.end() - 1, [](char c) { return c >= 0x20 && c < 0x7F; }));
}

TEST(BootConsole, SuccessfulBootSendsExactlyTheLoaderLines) {
    bytes kernel = demo_kernel();
    image img = make_image(carried_stream(kernel), "ok");
    board::machine m(small_boot());
    m.load(img.segment);
    board::ending end = m.boot();

    ASSERT_EQ(end.kind, board::ending_kind::kernel_entered) << end.describe();
    EXPECT_EQ(end.pc, kernel_base);
    // Nothing from the loader after the start message: the kernel's first
    // instruction is where the board stopped.
    EXPECT_EQ(m.console(), img.greeting() + success_tail());
    EXPECT_EQ(m.console().substr(0, 4), "\n\r\n\r");
    EXPECT_TRUE(words_match_console(m));
    EXPECT_EQ(m.read(kernel_base, kernel.size()), kernel);
}

// Headers the loader must turn away before decoding. The first two are bad
// properties bytes; the others would decode over the running loader or read
// past the stream, and are refused the same way.
struct rejected_case {
    const char* name;
    bytes (*stream)();
};
void PrintTo(const rejected_case& c, std::ostream* os) { *os << c.name; }

bytes with_header(uint8_t properties, uint64_t size) {
    bytes s = test_image::stream_header(properties, 8u << 20, size);
    bytes coded = carried_stream(bytes(64, 0x11));
    s.insert(s.end(), coded.begin() + header_size, coded.end());
    return s;
}

class RejectedHeader : public ::testing::TestWithParam<rejected_case> {};

TEST_P(RejectedHeader, HaltsBeforeDecodingWithNothingWritten) {
    const bytes stream = GetParam().stream();
    image img = make_image(stream, "rejected");
    board::machine m(small_boot());
    m.load(img.segment);
    board::ending end = m.boot();

    ASSERT_EQ(end.kind, board::ending_kind::halted) << end.describe();
    EXPECT_GE(end.pc, link_address);
    EXPECT_LT(end.pc, img.stream_start());
    EXPECT_EQ(m.console(), img.greeting() + wire(text::bad_properties) + wire(text::system_halted));
    EXPECT_TRUE(words_match_console(m));
    EXPECT_TRUE(loader_cache_ops(m).empty());
    EXPECT_FALSE(m.stored_in(kernel_base, link_address));

    state_words s = read_state(m, img);
    EXPECT_EQ(s.lc, 0u);
    EXPECT_EQ(s.lp, 0u);
    EXPECT_EQ(s.pb, 0u);
    EXPECT_EQ(s.prob_table, 0u);
    EXPECT_EQ(s.image_base, kernel_base);
    EXPECT_EQ(s.in_next + s.in_left, img.stream_end());
    if (stream.size() >= header_size) {
        uint32_t declared = uint32_t(stream[5]) | uint32_t(stream[6]) << 8 | uint32_t(stream[7]) << 16 |
                            uint32_t(stream[8]) << 24;
        EXPECT_EQ(s.in_next, img.stream_start() + header_size);
        EXPECT_EQ(s.image_size, declared);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Boot, RejectedHeader,
    ::testing::Values(rejected_case{"properties_225", [] { return with_header(225, 64); }},
                      rejected_case{"properties_255", [] { return with_header(255, 64); }},
                      rejected_case{"size_past_link_address", [] { return with_header(0x6D, 0x017A0001); }},
                      rejected_case{"size_unknown", [] { return with_header(0x6D, ~uint64_t(0)); }},
                      rejected_case{"shorter_than_header",
                                    [] { return bytes{0x6D, 0, 0, 0x80, 0, 64, 0, 0, 0, 0, 0, 0}; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Streams that fail while decoding. The output area keeps what was decoded
// before the error, which is a prefix of the data.
struct data_error_case {
    const char* name;
    bytes (*stream)(const bytes& kernel);
};
void PrintTo(const data_error_case& c, std::ostream* os) { *os << c.name; }

bytes cut_to(const bytes& kernel, size_t coded_kept) {
    bytes s = carried_stream(kernel);
    s.resize(header_size + coded_kept);
    return s;
}

class DataError : public ::testing::TestWithParam<data_error_case> {};

TEST_P(DataError, CompletesTheLineAndHaltsWithoutWriteBack) {
    const bytes kernel = demo_kernel();
    image img = make_image(GetParam().stream(kernel), "data-error");
    board::machine m(small_boot());
    m.load(img.segment);
    board::ending end = m.boot();

    ASSERT_EQ(end.kind, board::ending_kind::halted) << end.describe();
    EXPECT_GE(end.pc, link_address);
    EXPECT_LT(end.pc, img.stream_start());
    EXPECT_EQ(m.console(), img.greeting() + wire(text::decompressing) + wire(text::failed) +
                               wire(text::data_error) + wire(text::system_halted));
    EXPECT_TRUE(words_match_console(m));
    EXPECT_TRUE(loader_cache_ops(m).empty());

    auto spans = m.stored_spans(kernel_base, link_address);
    ASSERT_LE(spans.size(), 1u);
    if (!spans.empty()) {
        EXPECT_EQ(spans[0].first, kernel_base);
        uint32_t n = spans[0].second - kernel_base;
        ASSERT_LE(n, kernel.size());
        EXPECT_EQ(m.read(kernel_base, n), bytes(kernel.begin(), kernel.begin() + n));
    }
}

INSTANTIATE_TEST_SUITE_P(Boot, DataError,
                         ::testing::Values(
                             // Four coded bytes: the range decoder cannot even start.
                             data_error_case{"cut_in_range_start", [](const bytes& k) { return cut_to(k, 4); }},
                             data_error_case{"cut_mid_stream",
                                             [](const bytes& k) {
                                                 return cut_to(k, (carried_stream(k).size() - header_size) / 2);
                                             }},
                             // Coded as if the kernel had been seen already: the
                             // first symbol is a match into history the loader
                             // does not have.
                             data_error_case{"distance_before_start",
                                             [](const bytes& k) { return carried_stream_after(k, k); }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BootConsole, EndMarkerBeforeDeclaredSizeStartsKernelAfterFullWriteBack) {
    bytes kernel = demo_kernel();
    const uint32_t declared = uint32_t(kernel.size()) + 3000;
    image img = make_image(stream_with_end_marker(kernel, declared), "end-marker");
    board::machine m(small_boot());
    m.load(img.segment);
    board::ending end = m.boot();

    ASSERT_EQ(end.kind, board::ending_kind::kernel_entered) << end.describe();
    EXPECT_EQ(m.console(), img.greeting() + success_tail());
    EXPECT_TRUE(words_match_console(m));

    // Decoding stopped at the marker, the write-back did not.
    std::vector<std::pair<uint32_t, uint32_t>> decoded{{kernel_base, kernel_base + uint32_t(kernel.size())}};
    EXPECT_EQ(m.stored_spans(kernel_base, link_address), decoded);
    std::vector<uint32_t> lines;
    for (uint32_t l = kernel_base; l <= ((kernel_base + declared - 1) & ~31u); l += 32) lines.push_back(l);
    EXPECT_EQ(as_pairs(loader_cache_ops(m)), write_back_of(lines));
    EXPECT_EQ(read_state(m, img).image_size, declared);
}

}  // namespace
