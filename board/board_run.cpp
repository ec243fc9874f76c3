// board-run: boot an image on the emulated board, show its serial console and
// say how the boot ended.
#include "board/board.h"
#include "loader/memory_map.h"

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

// The option list with the defaults the code below starts from, so that the
// text cannot drift from what a run does.
std::string help() {
    const board::options defaults;
    const uint32_t* a = board::default_args;
    char s[4096];
    std::snprintf(s, sizeof s,
                  "%s"
                  "Boots IMAGE, an ELF boot image with one loadable segment, on the emulated board\n"
                  "(RAM: %u MiB at 0x80000000) as the boot firmware would, then follows the kernel.\n"
                  "The console goes to standard output, one closing line to standard error.\n"
                  "Numbers are decimal or 0x-prefixed hex.\n"
                  "  --load-address ADDR      where the firmware places the segment (default: the\n"
                  "                           segment's own p_vaddr)\n"
                  "  --args A0,A1,A2,A3       a0..a3 the firmware hands on\n"
                  "                           (default: 0x%08x,0x%08x,0x%08x,0x%08x)\n"
                  "  --max-instructions N     budget for the boot up to the kernel (default: %llu)\n"
                  "  --kernel-instructions N  budget for following the kernel afterwards, 0 not to\n"
                  "                           follow it (default: %llu)\n"
                  "  --dump ADDR:LENGTH:FILE  write LENGTH raw bytes of guest memory from ADDR to\n"
                  "                           FILE as the boot left them, before the kernel is followed;\n"
                  "                           may be repeated (default: no dump)\n"
                  "  -h, --help               this text\n"
                  "Exit status: 0 the loader handed off to the kernel, 1 the boot did not reach the\n"
                  "kernel, 2 a usage or set-up error.\n",
                  usage, unsigned(defaults.ram_size >> 20), a[0], a[1], a[2], a[3],
                  (unsigned long long)defaults.max_instructions,
                  (unsigned long long)board::default_kernel_instructions);
    return s;
}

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

std::string hex(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08x", v);
    return s;
}

// The loader moves itself from its placement to the link address a word at a
// time, forward, up to the state area start (the segment's end rounded up as
// the link rounds it), and takes no care over overlap: if the two ranges meet
// it overwrites the bytes it has yet to copy, or the code doing the copying.
// The boot still runs, to show what becomes of it; the warning says up front
// that the loader does not support it.
std::string overlap_warning(uint32_t placement, uint32_t link, size_t segment_bytes) {
    const uint32_t state_start = mm::layout_for(link, uint32_t(segment_bytes)).state_start;
    const uint32_t copy = state_start - link;
    if (placement == link || placement >= state_start || link >= placement + copy)
        return "";
    return "load address " + hex(placement) + " overlaps the link range " + hex(link) + ".." +
           hex(state_start) + " that the loader copies itself to, forward and word by word, " +
           "without overlap handling";
}

// The closing line: how the boot ended and, when the kernel was followed, how
// that run ended. The board counts instructions from the start of the boot,
// so the kernel's own are what it added after its entry.
std::string closing_line(const board::ending& boot, const board::ending* kernel) {
    std::string line = boot.describe();
    if (boot.kind != board::ending_kind::kernel_entered)
        return line;
    if (!kernel)
        return line + "; the kernel was not followed";
    const unsigned long long own = kernel->instructions - boot.instructions;
    char s[256];
    switch (kernel->kind) {
    case board::ending_kind::halted:
        std::snprintf(s, sizeof s, "; the kernel then halted at 0x%08x after %llu instructions of its own",
                      kernel->pc, own);
        return line + s;
    case board::ending_kind::budget_spent:
        std::snprintf(s, sizeof s,
                      "; the kernel was still running at 0x%08x after %llu instructions of its own, "
                      "its budget of %llu spent",
                      kernel->pc, own, (unsigned long long)kernel->budget);
        return line + s;
    case board::ending_kind::fault:
        // No count: a block cut short by a fault counts whole, so the count
        // would overstate how far the kernel got.
        return line + "; the kernel then faulted at " + hex(kernel->pc) + ": " + kernel->reason;
    default:
        return line + "; the kernel then ended: " + kernel->describe();
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string image;
    std::optional<uint32_t> placement;
    uint32_t args[4] = {board::default_args[0], board::default_args[1], board::default_args[2], board::default_args[3]};
    uint64_t max_instructions = board::options{}.max_instructions,
             kernel_instructions = board::default_kernel_instructions;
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
                std::fputs(help().c_str(), stdout);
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
        const board::boot_segment segment = board::read_boot_image_file(image);
        m.load(segment, placement);
        m.set_args(args[0], args[1], args[2], args[3]);
        // A dump range outside RAM is a usage mistake: say so before booting,
        // not after the console has run.
        for (const dump& d : dumps)
            m.read(d.address, d.length);
        const std::string overlap =
            overlap_warning(placement.value_or(segment.vaddr), o.link_address, segment.bytes.size());
        if (!overlap.empty())
            std::fprintf(stderr, "board-run: warning: %s\n", overlap.c_str());
        board::ending boot = m.boot();

        for (const dump& d : dumps) {
            std::vector<uint8_t> bytes = m.read(d.address, d.length);
            FILE* f = std::fopen(d.file.c_str(), "wb");
            if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
                std::fprintf(stderr, "board-run: cannot write %s\n", d.file.c_str());
                return 2;
            }
        }
        std::optional<board::ending> kernel;
        if (boot.kind == board::ending_kind::kernel_entered && kernel_instructions > 0)
            kernel = m.follow_kernel(kernel_instructions);

        if (!m.violations().empty())
            std::fprintf(stderr, "board-run: %zu stale code lines fetched, the first at 0x%08x\n",
                         m.violations().size(), m.violations().front().line);
        std::fprintf(stderr, "%s\n", closing_line(boot, kernel ? &*kernel : nullptr).c_str());
        return boot.kind == board::ending_kind::kernel_entered ? 0 : 1;
    } catch (const board::error& e) {
        std::fprintf(stderr, "board-run: %s\n", e.what());
        return 2;
    }
}
