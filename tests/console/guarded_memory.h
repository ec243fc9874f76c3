// Memory with inaccessible pages on both sides, so a test crashes at once if
// the code under test reads one byte before or behind what it was given.
#ifndef TESTS_CONSOLE_GUARDED_MEMORY_H
#define TESTS_CONSOLE_GUARDED_MEMORY_H
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>

class guarded_memory {
public:
    guarded_memory() : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
        void* p = mmap(nullptr, 3 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::runtime_error("mmap");
        base_ = static_cast<char*>(p);
        if (mprotect(base_ + page_, page_, PROT_READ | PROT_WRITE) != 0)
            throw std::runtime_error("mprotect");
    }
    ~guarded_memory() { munmap(base_, 3 * page_); }
    guarded_memory(const guarded_memory&) = delete;
    guarded_memory& operator=(const guarded_memory&) = delete;

    // Copies size bytes so that the last one is the last readable byte.
    char* at_end(const void* bytes, size_t size) {
        char* p = base_ + 2 * page_ - size;
        std::memcpy(p, bytes, size);
        return p;
    }
    // Copies size bytes so that the first one is the first readable byte.
    char* at_start(const void* bytes, size_t size) {
        std::memcpy(base_ + page_, bytes, size);
        return base_ + page_;
    }
    // The first byte of the inaccessible page behind the readable one.
    const char* unreadable() const { return base_ + 2 * page_; }

private:
    size_t page_;
    char* base_;
};

#endif
