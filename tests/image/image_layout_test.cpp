// The boot image file as an independent reader (binutils readelf) sees it,
// and the segment's layout as the full link placed it.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <sstream>

#include "loader/memory_map.h"
#include "tests/support/image_builder.h"

using namespace test_image;

namespace {

// The trailing space lets each call below append its options directly to the quoted program name.
const std::string readelf = shell_quote(std::string(LOADER_CROSS_COMPILE) + "readelf") + " ";

// The generator is seeded explicitly and std::mt19937 is fully specified by the standard, so a
// given length and seed give the same bytes on each run and host. A failure can therefore be
// reproduced.
bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// A stream whose coded data is filler: the layout does not look inside it.
bytes filler_stream(size_t length) {
    bytes s = stream_header(0x6D, 8u << 20, 1000);
    // The header counts towards length, so length must be at least the header's size, or the
    // unsigned subtraction wraps to a huge count. Using the length as the seed gives streams of
    // different lengths different filler.
    bytes tail = random_bytes(length - s.size(), uint32_t(length));
    s.insert(s.end(), tail.begin(), tail.end());
    return s;
}

// Returns the rest of the line after "key:", since "." does not match a newline. A missing key
// yields a marker text instead of an empty string, so the comparison that fails names the key. The
// key goes into the pattern unescaped and must hold no regex metacharacters.
std::string field(const std::string& text, const std::string& key) {
    std::smatch m;
    std::regex re(key + R"(:\s+(.*))");
    return std::regex_search(text, m, re) ? m[1].str() : "<missing " + key + ">";
}

std::string hex(uint32_t v, int width = 8) {
    char buf[16];
    // The width is a minimum: shorter values are zero-padded to match readelf's columns, as
    // hex(0x1234, 6) gives "001234", and longer ones are not cut. Eight digits and the NUL fit the
    // buffer.
    snprintf(buf, sizeof buf, "%0*x", width, v);
    return buf;
}

uint32_t be32(const bytes& b, size_t at) {
    // The target is big endian, so the byte at the lowest offset is the most significant. The
    // casts come before the shifts to keep a byte of 0x80 or more out of the sign bit of int.
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

class image_layout : public ::testing::TestWithParam<size_t> {};

// One build is examined from several sides: ELF header, program header, section table, symbol
// table, then the raw bytes. The expected offsets all derive from the stream length and the linked
// stream_start, so a change in code size needs no edit here.
TEST_P(image_layout, readelf_sees_the_file_as_laid_out) {
    const size_t stream_length = GetParam();
    bytes stream = filler_stream(stream_length);
    built b = from_stream(stream, "layout-" + std::to_string(stream_length));
    ASSERT_TRUE(b.ok) << b.output;

    const uint32_t link = mm::link_address, load = mm::load_address;
    const uint32_t stream_start = b.symbols.at("stream_start");
    // The image runs from the link address to the end of the stream, so its length is the stream's
    // offset in the image plus the stream's own length. The check on stream_end confirms that
    // nothing is linked in between or after.
    const uint32_t length = uint32_t(stream_start - link + stream_length);
    ASSERT_EQ(b.symbols.at("stream_end"), link + length);

    bytes file = read_file(b.elf);
    // The segment starts at file offset 0x1000 and the symbol table follows at the next multiple
    // of 4. With a length of 0x2001 the segment ends at 0x3001 and the table starts at 0x3004.
    const uint32_t symtab = (0x1000 + length + 3) & ~3u;
    // The tables before the section headers are 96 bytes of symbols (6 entries of 16), 81 bytes of
    // symbol names and 33 bytes of section names. That makes 210, rounded up to 212 past symtab.
    // Adding a symbol or section changes these numbers and the hex sizes in the rows below.
    const uint32_t shoff = (symtab + 96 + 81 + 33 + 3) & ~3u;
    // The section headers come last in the file: 5 entries of 40 bytes are the 200.
    EXPECT_EQ(file.size(), shoff + 200u);

    std::string h = run_command(readelf + "-h " + shell_quote(b.elf));
    EXPECT_EQ(field(h, "Class"), "ELF32");
    EXPECT_EQ(field(h, "Data"), "2's complement, big endian");
    EXPECT_EQ(field(h, "OS/ABI"), "UNIX - System V");
    EXPECT_EQ(field(h, "Type"), "EXEC (Executable file)");
    EXPECT_EQ(field(h, "Machine"), "MIPS R3000");
    EXPECT_EQ(field(h, "Entry point address"), "0x80060000");
    EXPECT_EQ(field(h, "Start of program headers"), "52 (bytes into file)");
    EXPECT_EQ(field(h, "Start of section headers"), std::to_string(shoff) + " (bytes into file)");
    EXPECT_EQ(field(h, "Flags"), "0x0");
    EXPECT_EQ(field(h, "Size of this header"), "52 (bytes)");
    EXPECT_EQ(field(h, "Size of program headers"), "32 (bytes)");
    EXPECT_EQ(field(h, "Number of program headers"), "1");
    EXPECT_EQ(field(h, "Size of section headers"), "40 (bytes)");
    EXPECT_EQ(field(h, "Number of section headers"), "5");
    EXPECT_EQ(field(h, "Section header string table index"), "4");
    for (size_t i = 9; i < 16; i++) EXPECT_EQ(file[i], 0) << "ident byte " << i;

    std::string l = run_command(readelf + "-l -W " + shell_quote(b.elf));
    // The groups are file offset, virtual address, physical address, file size, memory size, flags
    // and alignment. The flags group is a lazy match because "R E" contains a space.
    std::regex load_re(R"(LOAD\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(.+?)\s+(0x\S+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l, m, load_re)) << l;
    EXPECT_EQ(m[1].str(), "0x001000");
    EXPECT_EQ(m[2].str(), "0x80060000");
    EXPECT_EQ(m[3].str(), "0x80060000");
    // File size and memory size are both the full length, so the segment asks the boot program for
    // no zero-filled tail.
    EXPECT_EQ(std::stoul(m[4].str(), nullptr, 16), length);
    EXPECT_EQ(std::stoul(m[5].str(), nullptr, 16), length);
    EXPECT_EQ(m[6].str(), "R E");
    EXPECT_EQ(m[7].str(), "0x1000");
    EXPECT_NE(l.find("There is 1 program header"), std::string::npos) << l;

    std::string s = run_command(readelf + "-S -W " + shell_quote(b.elf));
    auto section = [&](const std::string& row) {
        EXPECT_TRUE(std::regex_search(s, std::regex(row))) << row << "\n" << s;
    };
    section(R"(\[ 0\]\s+NULL\s+00000000 000000 000000 00\s+0\s+0\s+0)");
    section(R"(\[ 1\] \.text\s+PROGBITS\s+80060000 001000 )" + hex(length, 6) + R"( 00\s+AX\s+0\s+0\s+1)");
    // The symbol table's link field 3 names .strtab as its string table. Its info field 2 is the
    // index of the first global symbol, after the two local entries, so locals must stay in front.
    section(R"(\[ 2\] \.symtab\s+SYMTAB\s+00000000 )" + hex(symtab, 6) + R"( 000060 10\s+3\s+2\s+4)");
    section(R"(\[ 3\] \.strtab\s+STRTAB\s+00000000 )" + hex(symtab + 96, 6) + R"( 000051 00\s+0\s+0\s+1)");
    section(R"(\[ 4\] \.shstrtab\s+STRTAB\s+00000000 )" + hex(symtab + 177, 6) + R"( 000021 00\s+0\s+0\s+1)");

    std::string y = run_command(readelf + "-s -W " + shell_quote(b.elf));
    auto symbol = [&](const std::string& row) {
        EXPECT_TRUE(std::regex_search(y, std::regex(row))) << row << "\n" << y;
    };
    symbol(R"(0: 00000000\s+0 NOTYPE\s+LOCAL\s+DEFAULT\s+UND)");
    symbol(R"(1: 80060000\s+0 SECTION LOCAL\s+DEFAULT\s+1)");
    symbol(R"(2: 80060000\s+0 NOTYPE\s+GLOBAL DEFAULT\s+1 startup\n)");
    // This symbol is absolute because its value is a length, not an address. The newline closing
    // these patterns pins the end of the name, so a longer name does not pass.
    symbol(R"(3: )" + hex(length) + R"(\s+0 NOTYPE\s+GLOBAL DEFAULT\s+ABS _binary_loader_bin_size\n)");
    symbol(R"(4: 80060000\s+0 NOTYPE\s+GLOBAL DEFAULT\s+1 _binary_loader_bin_start\n)");
    symbol(R"(5: )" + hex(load + length) + R"(\s+0 NOTYPE\s+GLOBAL DEFAULT\s+1 _binary_loader_bin_end\n)");

    // The segment is the link's bytes, byte for byte, ending with the stream,
    // and the gaps around it are zero.
    std::string dump = scratch_dir() + "/layout-segment-" + std::to_string(stream_length);
    // The reference bytes come straight from the .loader section of the linked file, without ELF
    // headers, so they can be compared with the segment by plain offset.
    run_command(shell_quote(std::string(LOADER_CROSS_COMPILE) + "objcopy") + " -O binary -j .loader " +
                shell_quote(b.linked) + " " + shell_quote(dump));
    bytes expect = read_file(dump);
    // std::equal takes its length from the first range alone, so the size has to be settled before
    // the contents are compared.
    ASSERT_EQ(expect.size(), length);
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), file.begin() + 0x1000));
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), file.begin() + 0x1000 + (stream_start - link)));
    // 0x54 is 84, the 52-byte ELF header plus one 32-byte program header. The assertion stops at
    // the first bad byte instead of reporting up to 4012 of them.
    for (size_t i = 0x54; i < 0x1000; i++) ASSERT_EQ(file[i], 0) << i;
    for (size_t i = 0x1000 + length; i < symtab; i++) EXPECT_EQ(file[i], 0) << i;
    // The explicit count of 81 is needed because the names are separated by NULs, and a string
    // built from the bare literal would stop at the first one.
    EXPECT_EQ(std::string(file.begin() + symtab + 96, file.begin() + symtab + 177),
              std::string("\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0_binary_loader_bin_end\0",
                          81));
    EXPECT_EQ(std::string(file.begin() + symtab + 177, file.begin() + symtab + 210),
              std::string("\0.symtab\0.strtab\0.shstrtab\0.text\0", 33));
    EXPECT_EQ(be32(file, 0x18), load);
}

// 4096: an image end that is not aligned; the second length is adjusted in
// the test below to end exactly on the alignment unit.
INSTANTIATE_TEST_SUITE_P(lengths, image_layout, ::testing::Values(size_t(4096), size_t(100003)));

TEST(image_layout_bounds, state_area_follows_the_image_end) {
    // A first build with a short stream shows where the stream starts. The lengths below rely on
    // that address not moving when the stream grows, which the assertion on end % 32 confirms for
    // each build.
    built probe = from_stream(filler_stream(64), "bounds-probe");
    ASSERT_TRUE(probe.ok) << probe.output;
    const uint32_t start = probe.symbols.at("stream_start");

    // The cases are an aligned end, one byte past it and one byte short of the next boundary. If
    // start % 32 is 4, the padding is 28 and the length 92 + extra, which leaves end % 32 equal to
    // extra. The outer % 32 turns a padding of 32 into 0.
    for (uint32_t extra : {0u, 1u, 31u}) {
        // Choose a length that puts the image end extra bytes past a multiple of 32.
        uint32_t length = 64 + ((32 - (start + 64) % 32) % 32) + extra;
        built b = from_stream(filler_stream(length), "bounds-" + std::to_string(extra));
        ASSERT_TRUE(b.ok) << b.output;
        const uint32_t end = b.symbols.at("stream_end");
        ASSERT_EQ(end % 32, extra);
        const uint32_t state = b.symbols.at("loader_state");
        // The state area begins at the first multiple of 32 at or after the image end: an end that
        // is 1 past a boundary moves up 31 bytes, one that is 31 past moves up 1.
        EXPECT_EQ(state, extra == 0 ? end : (end + 31) & ~31u);
        EXPECT_EQ(b.symbols.at("state_area_start"), state);
        // From here the areas are stacked without gaps: 32 bytes of state, 8192 bytes of stack,
        // then the probability table. The stack grows down from 16 bytes below its top, away from
        // the table.
        EXPECT_EQ(b.symbols.at("state_area_end"), state + 32);
        EXPECT_EQ(b.symbols.at("stack_top"), state + 32 + 8192);
        EXPECT_EQ(b.symbols.at("initial_stack_pointer"), state + 32 + 8192 - 16);
        EXPECT_EQ(b.symbols.at("prob_table_base"), state + 32 + 8192);
    }
}

TEST(image_layout_texts, code_then_empty_text_then_messages_then_stream) {
    bytes stream = filler_stream(256);
    built b = from_stream(stream, "texts");
    ASSERT_TRUE(b.ok) << b.output;
    bytes file = read_file(b.elf);
    // Turns a link address into a position in the boot file: its offset from the link address,
    // past the 0x1000 bytes in front of the segment.
    auto at = [&](uint32_t link_addr) { return file.begin() + 0x1000 + (link_addr - mm::link_address); };

    // The order of the rows is the order expected in memory, so a new message must be entered at
    // its place, not just anywhere in the list.
    const struct { const char* symbol; std::string text; } texts[] = {
        {"empty_text", std::string()},
        {"msg_lp_print_fatal", "fatal error in lp_Print!"},
        {"msg_banner", "\n\nTamrisk kernel loader for AR7XXX/AR9XXX\n"},
        {"msg_notice", ""},  // own text, checked for its form only
        {"msg_bad_properties", "Incorrect LZMA stream properties!\n"},
        {"msg_system_halted", "\nSystem halted!\n"},
        {"msg_decompressing", "Decompressing kernel... "},
        {"msg_done", "done!\n"},
        {"msg_failed", "failed, "},
        {"msg_data_error", "data error!\n"},
        {"msg_starting_kernel", "Starting kernel at %08x...\n\n"},
    };
    uint32_t next = b.symbols.at("code_end");
    EXPECT_EQ(b.symbols.at("startup"), mm::link_address);
    for (auto& t : texts) {
        const uint32_t addr = b.symbols.at(t.symbol);
        EXPECT_EQ(addr, next) << t.symbol << " follows the previous text directly";
        std::string text(reinterpret_cast<const char*>(&*at(addr)));
        if (std::string(t.symbol) == "msg_notice") {
            EXPECT_FALSE(text.empty());
            EXPECT_LE(text.size(), 256u);
            EXPECT_EQ(text.back(), '\n');
            EXPECT_EQ(text.find('%'), std::string::npos);
            EXPECT_EQ(text.find('\n'), text.size() - 1);
        } else {
            EXPECT_EQ(text, t.text) << t.symbol;
        }
        // A text takes its characters and NUL, rounded up to 4: "done!\n" has 6 characters and
        // takes 8 bytes, "failed, " has 8 and takes 12, and the empty text still takes 4. The loop
        // checks that the terminator and padding are zero.
        const uint32_t taken = (uint32_t(text.size()) + 4) & ~3u;
        for (uint32_t i = uint32_t(text.size()); i < taken; i++) EXPECT_EQ(at(addr)[i], 0) << t.symbol;
        next = addr + taken;
    }
    EXPECT_EQ(b.symbols.at("stream_start"), next);
    EXPECT_EQ(next % 4, 0u);
}

// The loader calls nothing but its own routines and needs no start-up work
// beyond clearing loader_state.
TEST(image_layout_link, loader_is_self_contained) {
    // The object file is examined before linking, when outside references are still listed as
    // undefined. A helper call the compiler inserted by itself, such as memcpy, would show up
    // here.
    const std::string obj = std::string(LOADER_BUILD_DIR) + "/target/loader.o";
    std::string undefined = run_command(shell_quote(std::string(LOADER_CROSS_COMPILE) + "nm") + " -u " + shell_quote(obj));
    // Only the link-time boundaries come from the linker script.
    std::istringstream in(undefined);
    std::string kind, name;
    while (in >> kind >> name)
        EXPECT_TRUE(name == "stream_start" || name == "stream_end" || name == "state_area_start" ||
                    name == "state_area_end" || name == "loader_state" || name == "initial_stack_pointer" ||
                    name == "prob_table_base" || name == "stack_top")
            << "undefined in the loader: " << name;

    built b = from_stream(filler_stream(128), "self-contained");
    ASSERT_TRUE(b.ok) << b.output;
    std::string sections = run_command(readelf + "-S -W " + shell_quote(b.linked));
    // The leading space anchors each name at its start, while the open end lets ".rel" also catch
    // names such as .rela.dyn.
    for (const char* s : {".data", ".bss", ".sdata", ".sbss", ".rel", ".got", ".rodata "})
        EXPECT_EQ(sections.find(std::string(" ") + s), std::string::npos) << s << "\n" << sections;
    std::string relocs = run_command(readelf + "-r " + shell_quote(b.linked));
    EXPECT_NE(relocs.find("no relocations"), std::string::npos) << relocs;
}

}  // namespace
