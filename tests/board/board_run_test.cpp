// board-run as people use it: the console on stdout, one closing line on
// stderr, the exit status, and --dump.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "tests/support/image_builder.h"

namespace {

const std::string board_run = LOADER_BUILD_DIR "/bin/board-run";
const std::string demo_image = LOADER_BUILD_DIR "/target/demo-loader.elf";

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
    test_image::run_command(board_run + " " + args + " >'" + out + "' 2>'" + err + "'", &raw);
    run_result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, "", ""};
    test_image::bytes o = test_image::read_file(out), e = test_image::read_file(err);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

TEST(board_run, boots_the_demo_image_and_says_how) {
    run_result r = run(demo_image);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("\n\r\n\rTamrisk kernel loader for AR7XXX/AR9XXX\n\r", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Starting kernel at 80060000...\n\r\n\r"), std::string::npos) << r.out;
    // The kernel's own output follows: board-run keeps running it.
    EXPECT_NE(r.out.find("a0=a0a0a0a0 a1=a1a1a1a1 a2=a2a2a2a2 a3=a3a3a3a3"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_match(r.last_err_line(),
                                 std::regex("kernel entered at 0x80060000 after [1-9][0-9]* instructions, "
                                            "a0\\.\\.a3 = 0xa0a0a0a0, 0xa1a1a1a1, 0xa2a2a2a2, 0xa3a3a3a3")))
        << r.err;
}

TEST(board_run, hands_on_the_chosen_arguments_from_the_chosen_placement) {
    run_result r = run(demo_image + " --load-address 0x81800000 --args 1,0x20,0x80000000,4294967295");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("a0=00000001 a1=00000020 a2=80000000 a3=ffffffff"), std::string::npos) << r.out;
    EXPECT_NE(r.last_err_line().find("a0..a3 = 0x00000001, 0x00000020, 0x80000000, 0xffffffff"), std::string::npos)
        << r.err;
}

TEST(board_run, a_spent_budget_is_a_failure) {
    run_result r = run(demo_image + " --max-instructions 1000");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.last_err_line(), "instruction budget of 1000 spent");
}

TEST(board_run, a_halted_loader_is_a_failure) {
    test_image::bytes stream = test_image::stream_header(225, 1 << 16, 100);
    test_image::built b = test_image::from_stream(stream, "board-run-halt-" + std::to_string(getpid()));
    ASSERT_TRUE(b.ok) << b.output;
    run_result r = run(b.elf);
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
    run_result r = run(demo_image + " --dump 0x80060000:" + std::to_string(kernel.size()) + ":'" + image +
                       "' --dump 0x80060000:4:'" + state + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test_image::read_file(image), kernel);
    EXPECT_EQ(test_image::read_file(state), test_image::bytes(kernel.begin(), kernel.begin() + 4));
    std::remove(image.c_str());
    std::remove(state.c_str());
}

// Mistakes in the command line or the set-up are told apart from a boot that
// went wrong: status 2, and no boot.
TEST(board_run, refuses_what_it_cannot_run) {
    const std::string cases[] = {
        "",
        demo_image + " --args 1,2,3",
        demo_image + " --load-address 0x80060002",
        demo_image + " --load-address banana",
        demo_image + " --dump 0x80060000:16",
        demo_image + " --dump 0x90000000:16:/dev/null",
        demo_image + " --dump 0x83fffff0:17:/dev/null",
        demo_image + " --frobnicate",
        "/nonexistent/loader.elf",
        LOADER_BUILD_DIR "/demo/demo_kernel.bin",
    };
    for (const std::string& args : cases) {
        run_result r = run(args);
        EXPECT_EQ(r.status, 2) << args << "\n" << r.err;
        EXPECT_EQ(r.out, "") << args;
        EXPECT_NE(r.err.find("board-run: "), std::string::npos) << args << "\n" << r.err;
    }
}

}  // namespace
