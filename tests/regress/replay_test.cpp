// Replays every input of the fuzz targets' seed corpus and every finding
// kept beside this file through the same checks that libFuzzer runs.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_checks.h"

namespace {

using check = void (*)(const uint8_t*, size_t);

// Sorting matters because readdir gives names in no fixed order, and replay keeps this order when
// it reports. A directory that cannot be opened yields an empty list, just like an empty one, and
// names starting with a dot are left out.
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void replay(const std::string& target, check run) {
    std::vector<std::string> inputs = files_in(std::string(REPLAY_CORPUS) + "/" + target);
    // A fatal assertion returns from replay here, so an absent or empty seed directory cannot pass
    // as a test with nothing to do. The findings directory read next may be missing.
    ASSERT_FALSE(inputs.empty()) << "no seeds for " << target;
    for (const std::string& f : files_in(std::string(REPLAY_FINDINGS) + "/" + target)) inputs.push_back(f);
    for (const std::string& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A finding is recorded as a non-fatal failure, so the remaining inputs still run.
        try {
            run(data.data(), data.size());
        } catch (const fuzz_checks::finding& f) {
            ADD_FAILURE() << path << ": " << f.what();
        }
    }
}

TEST(replay, decode_stream) { replay("decode_stream", fuzz_checks::decode_stream); }
TEST(replay, against_liblzma) { replay("against_liblzma", fuzz_checks::against_liblzma); }
TEST(replay, lp_print) { replay("lp_print", fuzz_checks::lp_print); }

}  // namespace
