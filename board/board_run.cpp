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
    "                 [--dump ADDR:LENGTH:FILE]... [--kernel-instructions N] [--ram-size MIB]\n";

// The board maps RAM from physical 0 up to 256 MiB, below the SoC's registers.
constexpr uint32_t max_ram_mib = 256;

// The option list with the defaults the code below starts from, so that the
// text cannot drift from what a run does.
std::string help() {
    const board::options defaults;
    const uint32_t* a = board::default_args;
    char s[4096];
    std::snprintf(s, sizeof s,
                  "%s"
                  "Boots IMAGE, an ELF boot image with one loadable segment, on the emulated board\n"
                  "as the boot firmware would, then follows the kernel.\n"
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
                  "  --ram-size MIB           RAM from physical 0, seen at 0x80000000 and, once the\n"
                  "                           kernel runs, at 0xa0000000; 1 to %u (default: %u)\n"
                  "  -h, --help               this text\n"
                  "Exit status: 0 the loader handed off to the kernel, 1 the boot did not reach the\n"
                  "kernel, 2 a usage or set-up error.\n",
                  usage, a[0], a[1], a[2], a[3], (unsigned long long)defaults.max_instructions,
                  (unsigned long long)board::default_kernel_instructions, max_ram_mib,
                  unsigned(defaults.ram_size >> 20));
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
    const char* verb = kernel->kind == board::ending_kind::budget_spent ? "; the kernel was " : "; the kernel then ";
    return line + verb + kernel->describe(boot.instructions, " of its own");
}

// The board models 32-bit THR stores and LSR loads only; anything else the
// guest does to the UART is dropped, so a kernel printing with sb would look
// silent without this line.
std::string stray_note(const std::vector<board::uart_stray>& strays) {
    if (strays.empty())
        return "";
    const board::uart_stray& s = strays.front();
    char value[16];
    std::snprintf(value, sizeof value, "0x%0*x", 2 * s.size, s.value);
    const std::string access = s.write ? std::string("store of ") + value + " to " : std::string("load from ");
    return std::to_string(strays.size()) + (strays.size() == 1 ? " UART access" : " UART accesses") +
           " this board does not model dropped, the first a " + std::to_string(s.size) + "-byte " + access +
           hex(mm::uart_base + s.offset) + " by the instruction at " + hex(s.pc);
}

}  // namespace

int main(int argc, char** argv) {
    std::string image;
    std::optional<uint32_t> placement;
    uint32_t args[4] = {board::default_args[0], board::default_args[1], board::default_args[2], board::default_args[3]};
    uint64_t max_instructions = board::options{}.max_instructions,
             kernel_instructions = board::default_kernel_instructions;
    uint32_t ram_mib = board::options{}.ram_size >> 20;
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
            } else if (a == "--ram-size") {
                const std::string v = value();
                const uint64_t mib = number(v, "RAM size");
                if (mib < 1 || mib > max_ram_mib)
                    throw bad_usage{"RAM size '" + v + "' is not 1 to " + std::to_string(max_ram_mib) + " MiB"};
                ram_mib = uint32_t(mib);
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
        o.ram_size = ram_mib << 20;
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

        // A dump that cannot be written is a set-up error, but the boot it
        // would have recorded still gets its closing line.
        bool dumps_written = true;
        for (const dump& d : dumps) {
            std::vector<uint8_t> bytes = m.read(d.address, d.length);
            FILE* f = std::fopen(d.file.c_str(), "wb");
            bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
            if (f && std::fclose(f) != 0)
                ok = false;
            if (!ok) {
                std::fprintf(stderr, "board-run: cannot write %s\n", d.file.c_str());
                dumps_written = false;
            }
        }
        std::optional<board::ending> kernel;
        if (boot.kind == board::ending_kind::kernel_entered && kernel_instructions > 0)
            kernel = m.follow_kernel(kernel_instructions);

        if (!m.violations().empty())
            std::fprintf(stderr, "board-run: %zu stale code lines fetched, the first at 0x%08x\n",
                         m.violations().size(), m.violations().front().line);
        const std::string strays = stray_note(m.uart_strays());
        if (!strays.empty())
            std::fprintf(stderr, "board-run: %s\n", strays.c_str());
        std::fprintf(stderr, "%s\n", closing_line(boot, kernel ? &*kernel : nullptr).c_str());
        if (!dumps_written)
            return 2;
        return boot.kind == board::ending_kind::kernel_entered ? 0 : 1;
    } catch (const board::error& e) {
        std::fprintf(stderr, "board-run: %s\n", e.what());
        return 2;
    }
}
