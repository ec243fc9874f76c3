// Drives image/build-image.sh from tests; paths come from the build.
#include "tests/support/image_builder.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "image/boot_image.h"

namespace test_image {
namespace {

std::string quote(const std::string& s) { return shell_quote(s); }

// Callers quote the paths inside args themselves, because args and env go into the shell command
// as they are. On failure the result carries the output but no symbols.
built run_build(const std::string& name, const std::string& args, const std::string& env = "") {
    built b;
    b.elf = scratch_dir() + "/" + name + ".elf";
    b.linked = b.elf + ".linked";
    // Files left by an earlier run under the same name are removed, so they cannot be mistaken for
    // the result of a build that failed.
    std::remove(b.elf.c_str());
    std::remove(b.linked.c_str());
    std::string cmd = env + " BUILD=" + quote(LOADER_BUILD_DIR) + " CROSS_COMPILE=" + quote(LOADER_CROSS_COMPILE) +
                      " " + quote(LOADER_SOURCE_DIR "/image/build-image.sh") + " " + quote(b.elf) + " " + args +
                      " 2>&1";
    int status = 0;
    b.output = run_command(cmd, &status);
    // This is the raw status from pclose, or -1 if the shell could not be started; zero means a
    // normal exit with code 0.
    b.ok = status == 0;
    if (!b.ok)
        return b;
    // A line such as "00100000 T start" stores 0x100000 under start. Undefined symbols have no
    // value column, so their lines yield only two words and are skipped.
    std::istringstream nm(run_command(quote(std::string(LOADER_CROSS_COMPILE) + "nm") + " " + quote(b.linked)));
    std::string line;
    while (std::getline(nm, line)) {
        std::istringstream f(line);
        std::string value, type, sym;
        if (f >> value >> type >> sym)
            b.symbols[sym] = uint32_t(std::stoull(value, nullptr, 16));
    }
    return b;
}

}  // namespace

std::string scratch_dir() {
    std::string dir = std::string(LOADER_BUILD_DIR) + "/test-scratch";
    // The result is ignored because the directory usually exists already. Only the last level is
    // created, so the build directory must be there first.
    mkdir(dir.c_str(), 0755);
    return dir;
}

// A file that cannot be opened reads as empty.
bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Nothing is special to the shell inside single quotes except the quote itself, which is written
// by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Captures standard output only; a command that wants its errors included must redirect them, as
// run_build does.
std::string run_command(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    // Appending by count keeps zero bytes in the output.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    if (status)
        *status = rc;
    return out;
}

// The stream file, the image and its linked companion all take their names from name, so reusing
// one overwrites the earlier files.
built from_stream(const bytes& stream, const std::string& name) {
    std::string path = scratch_dir() + "/" + name + ".lzma";
    write_file(path, stream);
    return run_build(name, "--stream " + quote(path) + " --unchecked");
}

built from_kernel(const std::string& kernel_path, const std::string& name, const std::string& env) {
    return run_build(name, "--kernel " + quote(kernel_path), env);
}

built from_stream_checked(const std::string& stream_path, const std::string& name, const std::string& env) {
    return run_build(name, "--stream " + quote(stream_path), env);
}

bytes stream_header(uint8_t properties, uint32_t dictionary, uint64_t unpacked_size) {
    return boot_image::lzma_alone_header(properties, dictionary, unpacked_size);
}

// The CR comes after the LF, not before it: "a\nb" becomes "a\n\rb".
std::string wire(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += '\r';
    }
    return out;
}

}  // namespace test_image
