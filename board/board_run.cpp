// board-run: boot an image on the emulated board, show its serial console and
// say how the boot ended.
#include "board/board.h"

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

const char usage[] =
    "usage: board-run IMAGE [--load-address ADDR] [--args A0,A1,A2,A3] [--max-instructions N]\n"
    "                 [--dump ADDR:LENGTH:FILE]... [--kernel-instructions N]\n";

struct bad_usage {
    std::string what;
};

uint64_t number(const std::string& s, const char* what) {
    const char* p = s.c_str();
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        base = 16, p += 2;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(p, &end, base);
    if (s.empty() || *p == '\0' || *p == '-' || *end != '\0' || errno != 0)
        throw bad_usage{std::string("bad ") + what + " '" + s + "'"};
    return v;
}

uint32_t number32(const std::string& s, const char* what) {
    uint64_t v = number(s, what);
    if (v > 0xFFFFFFFFull)
        throw bad_usage{std::string(what) + " '" + s + "' does not fit in 32 bits"};
    return uint32_t(v);
}

std::vector<std::string> split(const std::string& s, char c) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i)
        if (i == s.size() || s[i] == c)
            out.push_back(s.substr(start, i - start)), start = i + 1;
    return out;
}

struct dump {
    uint32_t address, length;
    std::string file;
};

}  // namespace

int main(int argc, char** argv) {
    std::string image;
    std::optional<uint32_t> placement;
    uint32_t args[4] = {board::default_args[0], board::default_args[1], board::default_args[2], board::default_args[3]};
    uint64_t max_instructions = board::options{}.max_instructions, kernel_instructions = 20000000;
    std::vector<dump> dumps;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc)
                    throw bad_usage{a + " needs a value"};
                return argv[++i];
            };
            if (a == "--load-address") {
                placement = number32(value(), "load address");
            } else if (a == "--args") {
                auto parts = split(value(), ',');
                if (parts.size() != 4)
                    throw bad_usage{"--args takes four values"};
                for (int k = 0; k < 4; ++k)
                    args[k] = number32(parts[k], "argument");
            } else if (a == "--max-instructions") {
                max_instructions = number(value(), "instruction count");
            } else if (a == "--kernel-instructions") {
                kernel_instructions = number(value(), "instruction count");
            } else if (a == "--dump") {
                std::string v = value();
                size_t c1 = v.find(':'), c2 = c1 == std::string::npos ? c1 : v.find(':', c1 + 1);
                if (c2 == std::string::npos || c2 + 1 == v.size())
                    throw bad_usage{"--dump takes ADDR:LENGTH:FILE"};
                dumps.push_back({number32(v.substr(0, c1), "dump address"),
                                 number32(v.substr(c1 + 1, c2 - c1 - 1), "dump length"), v.substr(c2 + 1)});
            } else if (a == "-h" || a == "--help") {
                std::fputs(usage, stdout);
                return 0;
            } else if (!a.empty() && a[0] == '-') {
                throw bad_usage{"unknown option " + a};
            } else if (image.empty()) {
                image = a;
            } else {
                throw bad_usage{"more than one image"};
            }
        }
        if (image.empty())
            throw bad_usage{"no image"};
    } catch (const bad_usage& e) {
        std::fprintf(stderr, "board-run: %s\n%s", e.what.c_str(), usage);
        return 2;
    }

    try {
        board::options o;
        o.max_instructions = max_instructions;
        o.on_console = [](uint8_t c) {
            std::fputc(c, stdout);
            std::fflush(stdout);
        };
        board::machine m(o);
        m.load(board::read_boot_image_file(image), placement);
        m.set_args(args[0], args[1], args[2], args[3]);
        // A dump range outside RAM is a usage mistake: say so before booting,
        // not after the console has run.
        for (const dump& d : dumps)
            m.read(d.address, d.length);
        board::ending boot = m.boot();

        for (const dump& d : dumps) {
            std::vector<uint8_t> bytes = m.read(d.address, d.length);
            FILE* f = std::fopen(d.file.c_str(), "wb");
            if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
                std::fprintf(stderr, "board-run: cannot write %s\n", d.file.c_str());
                return 2;
            }
        }
        if (boot.kind == board::ending_kind::kernel_entered && kernel_instructions > 0)
            m.follow_kernel(kernel_instructions);

        if (!m.violations().empty())
            std::fprintf(stderr, "board-run: %zu stale code lines fetched, the first at 0x%08x\n",
                         m.violations().size(), m.violations().front().line);
        std::fprintf(stderr, "%s\n", boot.describe().c_str());
        return boot.kind == board::ending_kind::kernel_entered ? 0 : 1;
    } catch (const board::error& e) {
        std::fprintf(stderr, "board-run: %s\n", e.what());
        return 2;
    }
}
