// A kernel-sized payload (about 16 MB of MIPS code, data and text) through
// the whole boot: the RAM the kernel is entered with, the loader's state words
// and the write-back over every line of the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "loader/memory_map.h"
#include "tests/loader/boot_support.h"

using namespace boot_test;

namespace {

constexpr uint32_t corpus_size = 16000000;

bool has_size(const std::string& path, off_t size) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (size < 0 ? st.st_size > 0 : st.st_size == size);
}

// Building the corpus and compressing it take most of a minute, so both are
// kept in the build folder; a rename makes each file appear whole or not at
// all when test processes race.
std::string cached_stream() {
    const std::string base = test_image::scratch_dir() + "/loader-corpus-" + std::to_string(corpus_size);
    const std::string corpus = base + ".bin", stream = base + ".lzma";
    const std::string tmp = "." + std::to_string(getpid()) + ".tmp";
    if (!has_size(corpus, corpus_size)) {
        int status = 0;
        std::string out = test_image::run_command("CROSS_COMPILE='" LOADER_CROSS_COMPILE "' '" LOADER_SOURCE_DIR
                                                  "/bench/make-corpus.sh' '" +
                                                      corpus + tmp + "' " + std::to_string(corpus_size) + " 2>&1",
                                                  &status);
        if (status != 0)
            throw std::runtime_error("make-corpus.sh failed:\n" + out);
        std::rename((corpus + tmp).c_str(), corpus.c_str());
    }
    if (!has_size(stream, -1)) {
        test_image::write_file(stream + tmp, carried_stream(test_image::read_file(corpus)));
        std::rename((stream + tmp).c_str(), stream.c_str());
    }
    return base;
}

TEST(KernelSizedPayload, BootsByteExactWithStateWordsAndEveryLineWrittenBack) {
    const std::string base = cached_stream();
    const bytes corpus = test_image::read_file(base + ".bin");
    ASSERT_EQ(corpus.size(), corpus_size);
    // Through the checked path, as make image takes a ready stream.
    image img = make_image_checked(base + ".lzma", "corpus");

    board::machine m;
    m.load(img.segment);
    board::ending end = m.boot();
    ASSERT_EQ(end.kind, board::ending_kind::kernel_entered) << end.describe();
    EXPECT_EQ(m.console(), img.greeting() + wire(text::decompressing) + wire(text::done) + wire(text::starting));

    bytes ram = m.read(kernel_base, corpus_size);
    auto diff = std::mismatch(ram.begin(), ram.end(), corpus.begin());
    EXPECT_TRUE(diff.first == ram.end()) << "RAM differs from the payload first at offset "
                                         << (diff.first - ram.begin());
    EXPECT_EQ(m.stored_spans(kernel_base, link_address),
              (std::vector<std::pair<uint32_t, uint32_t>>{{kernel_base, kernel_base + corpus_size}}));

    // The state area follows the stream end, aligned; the table sits above
    // the state area and the 8 KiB stack.
    const uint32_t state_start = (img.stream_end() + mm::state_align - 1) & ~(mm::state_align - 1);
    ASSERT_EQ(img.symbol("loader_state"), state_start);
    state_words s = read_state(m, img);
    EXPECT_EQ(s.in_next, img.stream_start() + header_size);
    EXPECT_EQ(s.in_left, img.stream_length - header_size);
    EXPECT_EQ(s.lc, 1u);
    EXPECT_EQ(s.lp, 2u);
    EXPECT_EQ(s.pb, 2u);
    EXPECT_EQ(s.prob_table, state_start + 32 + 8192);
    EXPECT_EQ(s.image_size, corpus_size);
    EXPECT_EQ(s.image_base, kernel_base);

    // Every line from the first to the last, once per cache, data first.
    std::vector<board::cache_op> ops = loader_cache_ops(m);
    const uint32_t lines = ((kernel_base + corpus_size - 1) / 32) - kernel_base / 32 + 1;
    ASSERT_EQ(ops.size(), 2 * size_t(lines));
    for (uint32_t i = 0; i < lines; i++) {
        uint32_t line = kernel_base + 32 * i;
        const board::cache_op &d = ops[2 * i], &ic = ops[2 * i + 1];
        if (d.op != 0x15 || d.address != line || ic.op != 0x10 || ic.address != line) {
            ADD_FAILURE() << "line " << i << " (0x" << std::hex << line << "): got op 0x" << unsigned(d.op) << " at 0x"
                          << d.address << ", then op 0x" << unsigned(ic.op) << " at 0x" << ic.address;
            break;
        }
    }
    EXPECT_TRUE(m.unmaintained_lines(kernel_base, kernel_base + corpus_size).empty());
    EXPECT_TRUE(m.violations().empty());
}

}  // namespace
