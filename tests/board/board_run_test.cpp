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

// The closing line goes on to say how the followed kernel ended, counting the
// kernel's own instructions; the exit status still only says whether the
// loader handed off.
TEST(board_run, says_how_the_followed_kernel_ended) {
    struct kernel_case {
        const char* name;
        std::vector<uint32_t> kernel;
        const char* args;
        const char* ending;  // regular expression for the rest of the closing line
    };
    const kernel_case cases[] = {
        {"halts", halting_kernel, "", "; the kernel then halted at 0x8006000c after 5 instructions of its own"},
        // lui t0, 0x8400; lw t1, 0(t0): a load just past the 64 MiB of RAM.
        {"loads_past_ram", {0x3C088400, 0x8D090000, b_self, nop}, "",
         "; the kernel then faulted at 0x8006000[04]: [^;]*0x84000000[^;]*"},
        // jr zero: a call through a null pointer.
        {"jumps_to_zero", {0x00000008, nop}, "", "; the kernel then faulted at 0x[0-9a-f]{8}: [^;]*fetch[^;]*"},
        // Three instructions a turn: the tenth would start a fourth turn.
        {"loops", looping_kernel, "--kernel-instructions 10",
         "; the kernel was still running at 0x80060000 after 9 instructions of its own, its budget of 10 spent"},
        {"not_followed", looping_kernel, "--kernel-instructions 0", "; the kernel was not followed"},
    };
    for (const kernel_case& c : cases) {
        kernel_image k(std::string("board-run-kernel-") + c.name, c.kernel);
        ASSERT_TRUE(k.b.ok) << c.name << "\n" << k.b.output;
        run_result r = run(q(k.b.elf) + " " + c.args);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
        EXPECT_TRUE(std::regex_match(r.last_err_line(), std::regex(entered + c.ending))) << c.name << "\n" << r.err;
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
    EXPECT_EQ(r.last_err_line(), "instruction budget of 1000 spent");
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
    };
    run_result r = run("--help");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(std::to_string(defaults.ram_size >> 20) + " MiB"), std::string::npos) << r.out;
    for (const auto& [option, default_text] : entries) {
        size_t at = r.out.find("\n  " + option);
        ASSERT_NE(at, std::string::npos) << option << "\n" << r.out;
        const std::string entry = r.out.substr(at, r.out.find("\n  -", at + 1) - at);
        EXPECT_NE(entry.find("default"), std::string::npos) << entry;
        EXPECT_NE(entry.find(default_text), std::string::npos) << entry;
    }
}

}  // namespace
