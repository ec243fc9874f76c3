// board-run as people use it: the console on stdout, one closing line on
// stderr, the exit status, and --dump.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "board/board.h"
#include "loader/memory_map.h"
#include "tests/support/image_builder.h"

namespace {

const std::string board_run = LOADER_BUILD_DIR "/bin/board-run";
const std::string demo_image = LOADER_BUILD_DIR "/target/demo-loader.elf";

// Paths go into shell commands: a checkout path may hold spaces.
std::string q(const std::string& path) { return "'" + path + "'"; }

std::string hex(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08x", v);
    return s;
}

// What every closing line of a boot that reached the kernel starts with.
const std::string entered = "kernel entered at 0x80060000 after [1-9][0-9]* instructions, a0\\.\\.a3 = [^;]*";

// A boot image around a raw kernel of a few big-endian words, built through
// the real image build; its files go with it.
struct kernel_image {
    std::string raw;
    test_image::built b;
    kernel_image(const std::string& name, const std::vector<uint32_t>& words)
        : raw(test_image::scratch_dir() + "/" + name + "-" + std::to_string(getpid()) + ".bin") {
        test_image::bytes bytes;
        for (uint32_t w : words)
            for (int shift = 24; shift >= 0; shift -= 8)
                bytes.push_back(uint8_t(w >> shift));
        test_image::write_file(raw, bytes);
        b = test_image::from_kernel(raw, name + "-" + std::to_string(getpid()));
    }
    ~kernel_image() {
        for (const std::string& f : {raw, b.elf, b.linked})
            std::remove(f.c_str());
    }
};

constexpr uint32_t nop = 0x00000000, b_self = 0x1000FFFF;
// Kernels as their first instructions, entered at 0x80060000.
const std::vector<uint32_t> halting_kernel = {nop, nop, nop, b_self, nop};  // halts at 0x8006000c
const std::vector<uint32_t> looping_kernel = {nop, 0x1000FFFE /* b 0x80060000 */, nop};

struct run_result {
    int status;
    std::string out, err;
    std::string last_err_line() const {
        size_t end = err.find_last_not_of('\n');
        if (end == std::string::npos)
            return "";
        size_t start = err.rfind('\n', end);
        return err.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
    }
};

std::string scratch(const std::string& what) {
    return test_image::scratch_dir() + "/board-run-" + what + "-" + std::to_string(getpid());
}

run_result run(const std::string& args) {
    const std::string out = scratch("stdout"), err = scratch("stderr");
    int raw = 0;
    test_image::run_command(q(board_run) + " " + args + " >" + q(out) + " 2>" + q(err), &raw);
    run_result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, "", ""};
    test_image::bytes o = test_image::read_file(out), e = test_image::read_file(err);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

TEST(board_run, boots_the_demo_image_and_says_how) {
    // The demo kernel ends in its first branch to itself.
    const test_image::bytes kernel = test_image::read_file(LOADER_BUILD_DIR "/demo/demo_kernel.bin");
    uint32_t halt = 0;
    for (size_t off = 0; off + 4 <= kernel.size() && !halt; off += 4)
        if (kernel[off] == 0x10 && kernel[off + 1] == 0x00 && kernel[off + 2] == 0xFF && kernel[off + 3] == 0xFF)
            halt = mm::kernel_load_address + uint32_t(off);
    ASSERT_NE(halt, 0u);

    run_result r = run(q(demo_image));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("\n\r\n\rTamrisk kernel loader for AR7XXX/AR9XXX\n\r", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Starting kernel at 80060000...\n\r\n\r"), std::string::npos) << r.out;
    // The kernel's own output follows: board-run keeps running it.
    EXPECT_NE(r.out.find("a0=a0a0a0a0 a1=a1a1a1a1 a2=a2a2a2a2 a3=a3a3a3a3"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_match(r.last_err_line(),
                                 std::regex("kernel entered at 0x80060000 after [1-9][0-9]* instructions, "
                                            "a0\\.\\.a3 = 0xa0a0a0a0, 0xa1a1a1a1, 0xa2a2a2a2, 0xa3a3a3a3; "
                                            "the kernel then halted at " + hex(halt) +
                                            " after [1-9][0-9]* instructions of its own")))
        << r.err;
}

// The closing line goes on to say how the followed kernel ended, at the
// instruction that ended it and counting the kernel's own instructions
// exactly; the exit status still only says whether the loader handed off.
TEST(board_run, says_how_the_followed_kernel_ended) {
    struct kernel_case {
        const char* name;
        std::vector<uint32_t> kernel;
        const char* args;
        const char* ending;       // regular expression for the rest of the closing line
        const char* note = "";    // regular expression for a line before it, if any
        const char* console = "";  // what the console ends with after the loader's last line
    };
    const kernel_case cases[] = {
        {"halts", halting_kernel, "", "; the kernel then halted at 0x8006000c after 5 instructions of its own"},
        {"syscall", {nop, nop, nop, 0x0000000C, nop, b_self, nop}, "",
         "; the kernel then faulted at 0x8006000c \\(instruction 0x0000000c\\) after 3 instructions of its own: "
         "exception 17 \\(syscall\\)"},
        {"break", {nop, nop, nop, 0x0000000D, nop, b_self, nop}, "",
         "; the kernel then faulted at 0x8006000c \\(instruction 0x0000000d\\) after 3 instructions of its own: "
         "exception 18 \\(break\\)"},
        {"reserved_instruction", {nop, nop, nop, 0xFC000000, nop, b_self, nop}, "",
         "; the kernel then faulted at 0x8006000c \\(instruction 0xfc000000\\) after 3 instructions of its own: "
         "exception 20 \\(reserved instruction\\)"},
        // lui t0, 0x8400; four nops; sw t1, 0(t0): a store just past the 64 MiB of RAM.
        {"stores_past_ram", {0x3C088400, nop, nop, nop, nop, 0xAD090000, b_self, nop}, "",
         "; the kernel then faulted at 0x80060014 \\(instruction 0xad090000\\) after 5 instructions of its own: "
         "store to 0x84000000, past the end of the board's 64 MiB of RAM"},
        // lui t0, 0x8200; lbu t1, -1(t0); lbu t1, 0(t0): the last byte of 32 MiB, then the one past it.
        {"loads_past_32_mib", {0x3C088200, 0x9109FFFF, 0x91090000, b_self, nop}, "--ram-size 32",
         "; the kernel then faulted at 0x80060008 \\(instruction 0x91090000\\) after 2 instructions of its own: "
         "load from 0x82000000, past the end of the board's 32 MiB of RAM"},
        {"loads_past_32_mib_uncached", {0x3C08A200, 0x9109FFFF, 0x91090000, b_self, nop}, "--ram-size 32",
         "; the kernel then faulted at 0x80060008 \\(instruction 0x91090000\\) after 2 instructions of its own: "
         "load from 0xa2000000, past the end of the board's 32 MiB of RAM"},
        // jr zero: a call through a null pointer; kuseg needs the TLB.
        {"jumps_to_zero", {0x00000008, nop}, "",
         "; the kernel then faulted at 0x00000000 after 2 instructions of its own: instruction fetch from "
         "0x00000000: exception 26 \\(TLB miss on load or fetch\\)"},
        // lui t0, 0xa007; li t1, 'K'; sw t1, 0(t0); lw t2, 0(t0); lui t3, 0xb802;
        // sw t2, 0(t3): RAM through kseg1, and what it read back on the console.
        {"uses_ram_uncached", {0x3C08A007, 0x2409004B, 0xAD090000, 0x8D0A0000, 0x3C0BB802, 0xAD6A0000, b_self, nop},
         "", "; the kernel then halted at 0x80060018 after 8 instructions of its own", "", "K"},
        {"waits", {nop, nop, 0x42000020, nop, b_self, nop}, "",
         "; the kernel then executed wait at 0x80060008 after 3 instructions of its own; this board has no "
         "interrupt source to wake it"},
        // lui t0, 0xb802; li t1, 'A'; sb t1, 3(t0): the data byte of THR on this bus.
        {"prints_with_sb", {0x3C08B802, 0x24090041, 0xA1090003, b_self, nop}, "",
         "; the kernel then halted at 0x8006000c after 5 instructions of its own",
         "board-run: 1 UART access this board does not model dropped, the first a 1-byte store of 0x41 to "
         "0xb8020003 by the instruction at 0x80060008"},
        // jr ra: back to wherever the loader's ra pointed.
        {"returns", {0x03E00008, nop}, "",
         "; the kernel then returned into the loader at 0x818[0-9a-f]{5} after 2 instructions of its own"},
        // Three instructions a turn: the budget ends after the first of the fourth.
        {"loops", looping_kernel, "--kernel-instructions 10",
         "; the kernel was still running at 0x80060004 after 10 instructions of its own, its budget of 10 spent"},
        {"not_followed", looping_kernel, "--kernel-instructions 0", "; the kernel was not followed"},
    };
    for (const kernel_case& c : cases) {
        kernel_image k(std::string("board-run-kernel-") + c.name, c.kernel);
        ASSERT_TRUE(k.b.ok) << c.name << "\n" << k.b.output;
        run_result r = run(q(k.b.elf) + " " + c.args);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
        EXPECT_TRUE(std::regex_match(r.last_err_line(), std::regex(entered + c.ending))) << c.name << "\n" << r.err;
        const std::string notes = r.err.substr(0, r.err.size() - r.last_err_line().size() - 1);
        EXPECT_TRUE(std::regex_match(notes, std::regex(*c.note ? std::string(c.note) + "\n" : ""))) << c.name << "\n"
                                                                                                   << r.err;
        const std::string loader_end = "Starting kernel at 80060000...\n\r\n\r";
        EXPECT_EQ(r.out.substr(r.out.find(loader_end) + loader_end.size()), c.console) << c.name << "\n" << r.out;
    }
}

TEST(board_run, hands_on_the_chosen_arguments_from_the_chosen_placement) {
    run_result r = run(q(demo_image) + " --load-address 0x81800000 --args 1,0x20,0x80000000,4294967295");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("a0=00000001 a1=00000020 a2=80000000 a3=ffffffff"), std::string::npos) << r.out;
    EXPECT_NE(r.last_err_line().find("a0..a3 = 0x00000001, 0x00000020, 0x80000000, 0xffffffff"), std::string::npos)
        << r.err;
}

TEST(board_run, a_spent_budget_is_a_failure) {
    run_result r = run(q(demo_image) + " --max-instructions 1000");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(r.last_err_line(),
                                 std::regex("still running at 0x8006[0-9a-f]{4} after 1000 instructions, "
                                            "its budget of 1000 spent")))
        << r.err;
}

TEST(board_run, a_halted_loader_is_a_failure) {
    test_image::bytes stream = test_image::stream_header(225, 1 << 16, 100);
    test_image::built b = test_image::from_stream(stream, "board-run-halt-" + std::to_string(getpid()));
    ASSERT_TRUE(b.ok) << b.output;
    run_result r = run(q(b.elf));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Incorrect LZMA stream properties!\n\r\n\rSystem halted!\n\r"), std::string::npos) << r.out;
    char at[16];
    std::snprintf(at, sizeof at, "0x%08x", b.symbols.at("_Z4haltv"));
    EXPECT_TRUE(std::regex_match(r.last_err_line(), std::regex(std::string("halted at ") + at +
                                                               " after [1-9][0-9]* instructions")))
        << r.err;
    for (const std::string& f : {b.elf, b.linked, b.elf.substr(0, b.elf.size() - 4) + ".lzma"})
        std::remove(f.c_str());
}

TEST(board_run, dumps_memory_as_the_boot_left_it) {
    const test_image::bytes kernel = test_image::read_file(LOADER_BUILD_DIR "/demo/demo_kernel.bin");
    ASSERT_FALSE(kernel.empty());
    const std::string image = scratch("dump-image"), state = scratch("dump-state");
    run_result r = run(q(demo_image) + " --dump " + q("0x80060000:" + std::to_string(kernel.size()) + ":" + image) +
                       " --dump " + q("0x80060000:4:" + state));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test_image::read_file(image), kernel);
    EXPECT_EQ(test_image::read_file(state), test_image::bytes(kernel.begin(), kernel.begin() + 4));
    std::remove(image.c_str());
    std::remove(state.c_str());
}

// A dump that cannot be written is a set-up error, said as such, and the boot
// still gets its closing line.
TEST(board_run, a_dump_it_cannot_write_still_ends_with_the_closing_line) {
    const std::string nowhere = scratch("no-such-dir") + "/kernel.bin";
    run_result r = run(q(demo_image) + " --dump " + q("0x80060000:4:" + nowhere));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("board-run: cannot write " + nowhere + "\n"), std::string::npos) << r.err;
    EXPECT_TRUE(std::regex_match(r.last_err_line(), std::regex(entered + "; the kernel then halted at .*"))) << r.err;
}

// RAM ends where --ram-size says: the loader, copied to 24 MiB, needs a
// little more than that, and a store just past the end is a fault like any.
TEST(board_run, ram_size_sets_where_ram_ends) {
    const struct {
        const char* mib;
        int status;
        const char* ending;
    } cases[] = {
        {"1", 1, "faulted at 0x8006[0-9a-f]{4} \\(instruction 0x[0-9a-f]{8}\\) after [1-9][0-9]* instructions: "
                 "store to 0x81800000, past the end of the board's 1 MiB of RAM"},
        {"24", 1, "faulted at 0x8006[0-9a-f]{4} \\(instruction 0x[0-9a-f]{8}\\) after [1-9][0-9]* instructions: "
                  "store to 0x81800000, past the end of the board's 24 MiB of RAM"},
        {"25", 0, "kernel entered at 0x80060000 .*"},
        {"256", 0, "kernel entered at 0x80060000 .*"},
    };
    for (const auto& c : cases) {
        run_result r = run(q(demo_image) + " --ram-size " + c.mib);
        EXPECT_EQ(r.status, c.status) << c.mib << "\n" << r.err;
        EXPECT_TRUE(std::regex_match(r.last_err_line(), std::regex(c.ending))) << c.mib << "\n" << r.err;
    }
}

// Mistakes in the command line or the set-up are told apart from a boot that
// went wrong: status 2, and no boot.
TEST(board_run, refuses_what_it_cannot_run) {
    const std::string demo = q(demo_image);
    const std::string cases[] = {
        "",
        demo + " --args 1,2,3",
        demo + " --load-address 0x80060002",
        demo + " --load-address banana",
        demo + " --dump 0x80060000:16",
        demo + " --dump 0x90000000:16:/dev/null",
        demo + " --dump 0x83fffff0:17:/dev/null",
        demo + " --ram-size 32 --dump 0x81fffff0:17:/dev/null",
        demo + " --ram-size 0",
        demo + " --ram-size 257",
        demo + " --ram-size 0x",
        demo + " --ram-size 64MiB",
        demo + " --frobnicate",
        q("/nonexistent/loader.elf"),
        q(LOADER_BUILD_DIR "/demo/demo_kernel.bin"),
    };
    for (const std::string& args : cases) {
        run_result r = run(args);
        EXPECT_EQ(r.status, 2) << args << "\n" << r.err;
        EXPECT_EQ(r.out, "") << args;
        EXPECT_NE(r.err.find("board-run: "), std::string::npos) << args << "\n" << r.err;
    }
}

// The loader copies itself forward, word by word, from its placement to the
// link address up to its state area, with no overlap handling. A placement
// whose source range meets that destination is warned of, first thing, and
// still booted; a placement that merely touches it, or is the link address
// itself, boots without a word.
TEST(board_run, warns_of_a_placement_whose_copy_overlaps_the_link_range) {
    kernel_image k("board-run-placement", halting_kernel);
    ASSERT_TRUE(k.b.ok) << k.b.output;
    const uint32_t link = mm::link_address, state = k.b.symbols.at("state_area_start"), copy = state - link;
    const struct {
        std::string args;
        uint32_t placement;
        bool warns;
    } cases[] = {
        {"", mm::load_address, false},
        {"--load-address " + hex(link), link, false},
        {"--load-address " + hex(link - copy), link - copy, false},
        {"--load-address " + hex(link - copy + 4), link - copy + 4, true},
        {"--load-address " + hex(link + copy - 4), link + copy - 4, true},
        {"--load-address " + hex(link + copy), link + copy, false},
    };
    for (const auto& c : cases) {
        run_result r = run(q(k.b.elf) + " " + c.args);
        const std::string first = r.err.substr(0, r.err.find('\n'));
        const std::string warning = "board-run: warning: load address " + hex(c.placement) +
                                    " overlaps the link range " + hex(link) + ".." + hex(state) + " ";
        EXPECT_EQ(first.rfind(warning, 0) == 0, c.warns) << c.args << "\n" << r.err;
        EXPECT_NE(r.status, 2) << c.args << "\n" << r.err;
        EXPECT_NE(r.out.find("Tamrisk kernel loader"), std::string::npos) << c.args << "\n" << r.out;
        if (!c.warns) {
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << c.args << "\n" << r.err;
            EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
            EXPECT_TRUE(std::regex_match(r.last_err_line(), std::regex(entered + "; the kernel then halted at "
                                                                                 "0x8006000c after 5 .*")))
                << c.args << "\n" << r.err;
        }
    }
}

// Each option's entry in --help carries the default the code starts from.
TEST(board_run, help_lists_every_option_with_its_default) {
    const board::options defaults;
    const uint32_t* a = board::default_args;
    const std::pair<std::string, std::string> entries[] = {
        {"--load-address ADDR", "p_vaddr"},
        {"--args A0,A1,A2,A3", hex(a[0]) + "," + hex(a[1]) + "," + hex(a[2]) + "," + hex(a[3])},
        {"--max-instructions N", std::to_string(defaults.max_instructions)},
        {"--kernel-instructions N", std::to_string(board::default_kernel_instructions)},
        {"--dump ADDR:LENGTH:FILE", "raw bytes"},
        {"--ram-size MIB", std::to_string(defaults.ram_size >> 20)},
    };
    run_result r = run("--help");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const auto& [option, default_text] : entries) {
        size_t at = r.out.find("\n  " + option);
        ASSERT_NE(at, std::string::npos) << option << "\n" << r.out;
        const std::string entry = r.out.substr(at, r.out.find("\n  -", at + 1) - at);
        EXPECT_NE(entry.find("default"), std::string::npos) << entry;
        EXPECT_NE(entry.find(default_text), std::string::npos) << entry;
    }
}

}  // namespace
