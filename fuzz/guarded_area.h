// Exact-size heap areas between poisoned guard zones, so that under
// AddressSanitizer any access just outside an area faults at once.
#ifndef FUZZ_GUARDED_AREA_H
#define FUZZ_GUARDED_AREA_H
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzz_checks {

template <class T>
class guarded_area {
public:
    // Wide enough that a stray index near either end lands in a guard, not
    // in a neighbouring allocation.
    static constexpr size_t guard_bytes = 4096;

    explicit guarded_area(size_t count)
        : count_(count), block_(new uint8_t[2 * guard_bytes + count * sizeof(T)]) {
        ASAN_POISON_MEMORY_REGION(block_, guard_bytes);
        ASAN_POISON_MEMORY_REGION(block_ + guard_bytes + count * sizeof(T), guard_bytes);
    }
    guarded_area(const T* items, size_t count) : guarded_area(count) {
        if (count != 0)
            std::memcpy(data(), items, count * sizeof(T));
    }
    ~guarded_area() {
        ASAN_UNPOISON_MEMORY_REGION(block_, 2 * guard_bytes + count_ * sizeof(T));
        delete[] block_;
    }
    guarded_area(const guarded_area&) = delete;
    guarded_area& operator=(const guarded_area&) = delete;

    T* data() { return reinterpret_cast<T*>(block_ + guard_bytes); }
    T* end() { return data() + count_; }
    size_t size() const { return count_; }
    T& operator[](size_t i) { return data()[i]; }

private:
    size_t count_;
    uint8_t* block_;
};

}  // namespace fuzz_checks

#endif
