// Host decoding speed: the loader's decoding core, compiled natively from the
// very header the board runs, against liblzma's .lzma decoder, both from
// memory to memory over the same stream.
//   host-bench time STREAM RAW [REPS]   median MB/s of each and their ratio
//   host-bench once core|liblzma STREAM RAW
//                                       one decode, for instruction counts
//                                       (callgrind --toggle-collect=decode_*)
// Prints "key value" lines; every decode is checked against RAW first.
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lzma/lzma_core.h"
#include "lzma/stream_format.h"

namespace {

using bytes = std::vector<uint8_t>;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "host-bench: %s\n", why.c_str());
    std::exit(1);
}

bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        die(path + ": cannot read");
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct header {
    uint32_t lc, lp, pb, size;
};

header read_header(const bytes& s) {
    if (s.size() < lzma::header_size || s[0] >= lzma::properties_limit)
        die("not an LZMA stream with a usable header");
    const uint32_t d = s[0];
    header h{d % 9, d / 9 % 5, d / 45, 0};
    for (int i = 3; i >= 0; i--)
        h.size = h.size << 8 | s[lzma::unpacked_size_offset + i];
    return h;
}

// Out of line and with these names, so that callgrind can count exactly one
// decode of each, table set-up and dictionary allocation included.
[[gnu::noinline]] bool decode_core(const bytes& stream, const header& h, uint8_t* out, uint32_t* table) {
    lzma::decode_result r = lzma::decode_stream(stream.data() + lzma::header_size, stream.data() + stream.size(), out, h.size,
                                                h.lc, h.lp, h.pb, table);
    return r.ok && r.out_written == h.size;
}

[[gnu::noinline]] bool decode_liblzma(const bytes& stream, const header& h, uint8_t* out) {
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&s, UINT64_MAX) != LZMA_OK)
        return false;
    s.next_in = stream.data();
    s.avail_in = stream.size();
    s.next_out = out;
    s.avail_out = h.size;
    lzma_ret ret = lzma_code(&s, LZMA_FINISH);
    bool ok = ret == LZMA_STREAM_END && s.total_out == h.size;
    lzma_end(&s);
    return ok;
}

struct bench {
    bytes stream, raw;
    header h;
    bytes out;
    std::vector<uint32_t> table;

    bench(const std::string& stream_path, const std::string& raw_path)
        : stream(read_file(stream_path)), raw(read_file(raw_path)), h(read_header(stream)) {
        if (raw.size() != h.size)
            die(raw_path + ": not the size the stream declares");
        out.assign(h.size + 1, 0);  // touched now, so no page fault lands in a timing
        table.assign(lzma::table_entries(h.lc, h.lp), 0);
    }

    void run(bool core) {
        std::memset(out.data(), 0, out.size());
        bool ok = core ? decode_core(stream, h, out.data(), table.data()) : decode_liblzma(stream, h, out.data());
        if (!ok || std::memcmp(out.data(), raw.data(), raw.size()) != 0)
            die(std::string(core ? "core" : "liblzma") + " decoded the stream wrongly");
    }

    double seconds(bool core) {
        auto t0 = std::chrono::steady_clock::now();
        bool ok = core ? decode_core(stream, h, out.data(), table.data()) : decode_liblzma(stream, h, out.data());
        auto t1 = std::chrono::steady_clock::now();
        if (!ok)
            die("decode failed while timing");
        return std::chrono::duration<double>(t1 - t0).count();
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "time" && (argc == 4 || argc == 5)) {
        bench b(argv[2], argv[3]);
        int reps = argc == 5 ? std::atoi(argv[4]) : 7;
        b.run(true);
        b.run(false);
        // Interleaved, so that a slow spell of the machine hits both alike.
        std::vector<double> core, lib;
        for (int i = 0; i < reps; i++) {
            core.push_back(b.seconds(true));
            lib.push_back(b.seconds(false));
        }
        double mb = b.h.size / 1e6;
        double core_mbs = mb / median(core), lib_mbs = mb / median(lib);
        std::printf("out_bytes %u\nin_bytes %zu\nreps %d\n", b.h.size, b.stream.size(), reps);
        std::printf("core_mbs %.1f\nliblzma_mbs %.1f\nratio %.3f\n", core_mbs, lib_mbs, core_mbs / lib_mbs);
        return 0;
    }
    if (mode == "once" && argc == 5) {
        std::string which = argv[2];
        if (which != "core" && which != "liblzma")
            die("once: core or liblzma");
        bench b(argv[3], argv[4]);
        b.run(which == "core");
        std::printf("out_bytes %u\n", b.h.size);
        return 0;
    }
    std::fprintf(stderr,
                 "usage: host-bench time STREAM RAW [REPS]\n"
                 "       host-bench once core|liblzma STREAM RAW\n");
    return 2;
}
