// Command-line front of the image build:
//   mkimage compress KERNEL STREAM          raw kernel -> the carried LZMA stream
//   mkimage check STREAM CARRIED            a ready stream -> the carried copy
//   mkimage elf SEGMENT STREAM IMAGE NAME   linked segment -> boot image file
// A refusal is one line on stderr naming the user's file; check prints on
// stdout what the build's summary should add about the stream, and elf
// prints the summary's figures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "image/boot_image.h"

namespace {

using boot_image::bytes;

[[noreturn]] void fail(const std::string& file, const std::string& why) {
    std::fprintf(stderr, "mkimage: %s: %s\n", file.c_str(), why.c_str());
    std::exit(1);
}

// size_check says from the file's size why it cannot serve, before a byte is
// read: a file of gigabytes is refused at once. Files that report no size
// (those under /proc) are held to it as they are read.
bytes read_file(const std::string& path, const std::function<std::string(uint64_t)>& size_check) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        fail(path, std::strerror(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0)
        fail(path, std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        fail(path, "not a regular file");
    std::string why = st.st_size > 0 ? size_check(uint64_t(st.st_size)) : "";
    if (!why.empty())
        fail(path, why);
    bytes data;
    uint8_t buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(path, std::string("read error: ") + std::strerror(errno));
        if (n == 0)
            break;
        data.insert(data.end(), buf, buf + n);
        why = size_check(data.size());
        if (!why.empty())
            fail(path, why);
    }
    ::close(fd);
    return data;
}

std::string any_size(uint64_t) { return ""; }

// Written beside the target and renamed into place, so a failure never
// leaves a partial file under the final name.
void write_file(const std::string& path, const bytes& data) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            fail(path, std::strerror(errno));
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        if (!out.flush()) {
            std::remove(tmp.c_str());
            fail(path, "write error");
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        fail(path, std::strerror(errno));
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: mkimage compress KERNEL STREAM\n"
                 "       mkimage check STREAM CARRIED\n"
                 "       mkimage elf SEGMENT STREAM IMAGE NAME\n");
    return 2;
}

// The summary's figures. A stream built unchecked may have a header the
// loader refuses, and then there is no table size to tell.
void print_figures(const bytes& segment, const bytes& stream) {
    const uint32_t seg = uint32_t(segment.size()), len = uint32_t(stream.size());
    boot_image::stream_header h;
    if (!boot_image::read_header(stream, h)) {
        std::printf("stream %u bytes, segment %u bytes (stream not checked)\n", len, seg);
        return;
    }
    const uint32_t end = boot_image::ram_end(seg, len, h.lc, h.lp) - 0x80000000u;
    std::printf("kernel %u bytes, stream %u bytes, segment %u bytes, RAM used up to physical 0x%08x (%.1f MiB)",
                uint32_t(h.size), len, seg, end, end / 1048576.0);
    if (end > boot_image::common_ram_size)
        std::printf("; warning: that is past %u MiB, more RAM than many AR7XXX/AR9XXX boards have",
                    boot_image::common_ram_size >> 20);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return usage();
    std::string cmd = argv[1];
    if (cmd == "compress" && argc == 4) {
        bytes stream;
        std::string why = boot_image::compress_kernel(read_file(argv[2], boot_image::check_kernel_size), stream);
        if (!why.empty())
            fail(argv[2], why);
        write_file(argv[3], stream);
    } else if (cmd == "check" && argc == 4) {
        bytes stream = read_file(argv[2], boot_image::check_stream_size);
        boot_image::stream_facts facts;
        std::string why = boot_image::check_stream(stream, facts);
        if (!why.empty())
            fail(argv[2], why);
        write_file(argv[3], stream);
        if (facts.size_recorded)
            std::printf("; the header recorded no size: the %u bytes up to the end marker were written into the "
                        "carried copy\n",
                        facts.decoded);
        else if (facts.decoded < facts.declared)
            std::printf("; its end marker ends decoding at %u of the %u declared bytes, all of which are "
                        "written back\n",
                        facts.decoded, facts.declared);
    } else if (cmd == "elf" && argc == 6) {
        const bytes segment = read_file(argv[2], any_size);
        std::string why = boot_image::check_segment(uint32_t(segment.size()));
        if (!why.empty())
            fail(argv[5], why);
        write_file(argv[4], boot_image::write_elf(segment));
        print_figures(segment, read_file(argv[3], any_size));
    } else {
        return usage();
    }
    return 0;
}
