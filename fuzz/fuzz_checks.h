// The properties each fuzz target checks, as plain functions over one input,
// so that libFuzzer and the replay test in tests/regress run the same code.
#ifndef FUZZ_FUZZ_CHECKS_H
#define FUZZ_FUZZ_CHECKS_H
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace fuzz_checks {

// A broken property. libFuzzer builds turn it into an abort, so the input is
// kept as a finding; the replay test catches it and names the file.
struct finding : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline void expect(bool holds, const std::string& what) {
    if (!holds)
        throw finding(what);
}

// A whole LZMA stream, header included, through the header reader and the
// decoding core into bounded, guarded areas.
void decode_stream(const uint8_t* data, size_t size);
// Control bytes, then data: encoded by liblzma (or the test-side encoder for
// lc + lp above 4) and decoded again, which must give the data back exactly.
void against_liblzma(const uint8_t* data, size_t size);
// A format (up to the first NUL) and argument bytes, through lp_Print or
// console_printf to the recording UART, against a model of the format language.
void lp_print(const uint8_t* data, size_t size);

}  // namespace fuzz_checks

#endif
