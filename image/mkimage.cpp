// Command-line front of the image build:
//   mkimage compress KERNEL STREAM   raw kernel -> the carried LZMA stream
//   mkimage check STREAM             refuse a stream the loader cannot boot
//   mkimage elf SEGMENT IMAGE        linked segment -> boot image file
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "image/boot_image.h"

namespace {

using boot_image::bytes;

[[noreturn]] void fail(const std::string& file, const std::string& why) {
    std::fprintf(stderr, "mkimage: %s: %s\n", file.c_str(), why.c_str());
    std::exit(1);
}

bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail(path, std::strerror(errno));
    bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        fail(path, "read error");
    return data;
}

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
                 "       mkimage check STREAM\n"
                 "       mkimage elf SEGMENT IMAGE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return usage();
    std::string cmd = argv[1];
    if (cmd == "compress" && argc == 4) {
        bytes stream;
        std::string why = boot_image::compress_kernel(read_file(argv[2]), stream);
        if (!why.empty())
            fail(argv[2], why);
        write_file(argv[3], stream);
    } else if (cmd == "check" && argc == 3) {
        std::string why = boot_image::check_stream(read_file(argv[2]));
        if (!why.empty())
            fail(argv[2], why);
    } else if (cmd == "elf" && argc == 4) {
        write_file(argv[3], boot_image::write_elf(read_file(argv[2])));
    } else {
        return usage();
    }
    return 0;
}
