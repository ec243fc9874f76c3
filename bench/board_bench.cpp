// Boot cost on the emulated board: one whole boot of an image, its
// instructions split by what ran them, and the size of the loader code.
//   board-bench IMAGE RAW TARGET_DIR
// IMAGE.linked gives the addresses, the target objects in TARGET_DIR which
// routine belongs to which part; RAW is what the boot must leave at the
// kernel load address. Prints "key value" lines.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"

namespace {

using bytes = std::vector<uint8_t>;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "board-bench: %s\n", why.c_str());
    std::exit(1);
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        die("cannot run " + command);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (pclose(p) != 0)
        die("failed: " + command);
    return out;
}

std::string cross() {
    const char* c = std::getenv("CROSS_COMPILE");
    return c && *c ? c : "mips-linux-gnu-";
}

struct symbol {
    uint32_t value;
    char type;
    std::string name;
};

std::vector<symbol> nm(const std::string& file, const std::string& flags) {
    std::vector<symbol> out;
    std::istringstream in(run("'" + cross() + "nm' " + flags + " '" + file + "'"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string value, type, name;
        if (f >> value >> type >> name)
            out.push_back({uint32_t(std::stoull(value, nullptr, 16)), type[0], name});
    }
    return out;
}

// Which part of the boot a routine belongs to, by the folder of the source
// that defines it; the inline console_printf lands in its callers' objects.
std::string part_of_object(const std::string& object) {
    if (object.rfind("boot_", 0) == 0)
        return "relocation";
    if (object.rfind("console_", 0) == 0)
        return "console";
    if (object.rfind("lzma_lzma_decode", 0) == 0)
        return "decoding";
    if (object.rfind("lzma_", 0) == 0)
        return "header";
    return "main";
}

std::map<std::string, std::string> routine_parts(const std::string& target_dir) {
    std::map<std::string, std::string> parts;
    DIR* d = opendir(target_dir.c_str());
    if (!d)
        die(target_dir + ": cannot list");
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 2 || name.compare(name.size() - 2, 2, ".o") != 0 || name == "loader.o")
            continue;
        for (const symbol& s : nm(target_dir + "/" + name, "--defined-only")) {
            if (s.type == 'W' || s.type == 'w') {
                if (s.name.find("console_printf") != std::string::npos)
                    parts[s.name] = "console";
                else if (!parts.count(s.name))
                    parts[s.name] = part_of_object(name);
            } else if (s.type == 'T' || s.type == 't') {
                parts[s.name] = part_of_object(name);
            }
        }
    }
    closedir(d);
    return parts;
}

// The cache write-back over the kernel is a loop inlined into run_loader:
// from the target of the backward branch that closes it to its delay slot.
board::named_range write_back_loop(const std::string& linked, uint32_t begin, uint32_t end) {
    char args[96];
    std::snprintf(args, sizeof args, " -d --start-address=0x%x --stop-address=0x%x ", begin, end);
    std::istringstream in(run("'" + cross() + "objdump'" + args + "'" + linked + "'"));
    std::string line;
    uint32_t first_cache = 0;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos || line.find('\t') == std::string::npos)
            continue;
        uint32_t at;
        try {
            at = uint32_t(std::stoul(line.substr(0, colon), nullptr, 16));
        } catch (...) {
            continue;
        }
        if (!first_cache && line.find("\tcache\t") != std::string::npos)
            first_cache = at;
        size_t lt = line.find(" <");
        if (first_cache && lt != std::string::npos && line.find("\tb") != std::string::npos) {
            size_t start = line.rfind(',', lt);
            if (start == std::string::npos)
                start = line.rfind('\t', lt);
            uint32_t target = uint32_t(std::stoul(line.substr(start + 1, lt - start - 1), nullptr, 16));
            if (target <= first_cache)
                return {"write-back", target, at + 8};
        }
    }
    die("no cache write-back loop found in run_loader");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: board-bench IMAGE RAW TARGET_DIR\n");
        return 2;
    }
    const std::string image = argv[1], linked = image + ".linked";
    std::ifstream raw_in(argv[2], std::ios::binary);
    bytes raw((std::istreambuf_iterator<char>(raw_in)), std::istreambuf_iterator<char>());
    if (raw.empty())
        die(std::string(argv[2]) + ": empty or unreadable");

    std::map<std::string, std::string> parts = routine_parts(argv[3]);
    std::vector<symbol> syms = nm(linked, "-n");
    std::map<std::string, uint32_t> at;
    for (const symbol& s : syms)
        at[s.name] = s.value;
    if (!at.count("startup") || !at.count("code_end") || !at.count("run_loader"))
        die(linked + ": startup, run_loader or code_end missing");
    const uint32_t link = at["startup"], code_end = at["code_end"];
    const board::options defaults;
    const uint32_t load = defaults.kernel_entry;  // the firmware places the segment there

    // Each routine runs from its symbol to the next one; startup runs at the
    // load address before it jumps to the link address.
    board::options o;
    std::vector<std::string> range_part;
    for (size_t i = 0; i < syms.size(); i++) {
        const symbol& s = syms[i];
        if (s.value < link || s.value >= code_end || !parts.count(s.name))
            continue;
        uint32_t next = code_end;
        for (size_t j = i + 1; j < syms.size(); j++)
            if (syms[j].value > s.value) {
                next = syms[j].value;
                break;
            }
        const std::string& part = parts[s.name];
        o.ranges.push_back({s.name, s.value, next});
        range_part.push_back(part);
        if (part == "relocation") {
            o.ranges.push_back({s.name + "@load", s.value - link + load, next - link + load});
            range_part.push_back(part);
        }
    }
    board::named_range loop = write_back_loop(linked, at["run_loader"], code_end);
    o.ranges.push_back(loop);
    range_part.push_back("write-back");

    board::machine m(o);
    m.load(board::read_boot_image_file(image));
    board::ending e = m.boot();
    if (e.kind != board::ending_kind::kernel_entered)
        die("boot did not reach the kernel: " + e.describe());
    if (m.read(load, raw.size()) != raw)
        die("decoded image differs from " + std::string(argv[2]));

    std::map<std::string, uint64_t> sum;
    for (size_t i = 0; i < o.ranges.size(); i++)
        sum[range_part[i]] += m.range_counts()[i];
    sum["main"] -= sum["write-back"];  // the loop lies inside run_loader
    uint64_t counted = 0;
    for (auto& kv : sum)
        counted += kv.second;

    const double n = double(raw.size());
    std::printf("board_out_bytes %zu\n", raw.size());
    std::printf("board_total %llu\n", (unsigned long long)e.instructions);
    for (const char* k : {"relocation", "header", "decoding", "write-back", "console", "main"})
        std::printf("board_%s %llu\n", k, (unsigned long long)sum[k]);
    std::printf("board_elsewhere %llu\n", (unsigned long long)(e.instructions - counted));
    std::printf("board_decoding_per_byte %.2f\n", double(sum["decoding"]) / n);
    std::printf("board_total_per_byte %.2f\n", double(e.instructions) / n);
    std::printf("code_bytes %u\n", code_end - link);
    uint32_t decoder_bytes = 0;
    for (size_t i = 0; i < o.ranges.size(); i++)
        if (range_part[i] == "decoding")
            decoder_bytes += o.ranges[i].end - o.ranges[i].begin;
    std::printf("decoder_bytes %u\n", decoder_bytes);
    return 0;
}
