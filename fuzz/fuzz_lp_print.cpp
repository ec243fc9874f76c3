// Arbitrary formats and argument words through lp_Print (or console_printf)
// to the recording UART, checked against a model of the format language
// written from its description: the words on the wire, where it stops, and
// how many argument words it takes.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/uart_host.h"
#include "fuzz/fuzz_checks.h"
#include "fuzz/guarded_area.h"
#include "tests/support/host_halt.h"

namespace fuzz_checks {
namespace {

using words = std::vector<uint32_t>;

constexpr int32_t field_limit = 256;
const std::string overflow_text = "fatal error in lp_Print!";

// What the model expects: the wire and whether the engine stops for good.
struct expected {
    words wire;
    bool halts = false;
    uint32_t args_taken = 0;
};

struct model {
    const char* format;
    const uint32_t* args;  // null while only counting
    expected e;

    // One counted run as console_write sends it.
    void send(const char* text, int32_t length) {
        if (length == 1 && text[0] == '\0')
            return;
        for (int32_t i = 0; i < length; i++) {
            e.wire.push_back(uint32_t(int32_t(static_cast<signed char>(text[i]))));
            if (text[i] == '\n')
                e.wire.push_back('\r');
        }
    }
    void overflow() {
        send(overflow_text.data(), int32_t(overflow_text.size()));
        e.halts = true;
    }
    uint32_t next_word() { return args ? args[e.args_taken++] : (e.args_taken++, 0); }

    static std::string number(uint32_t value, uint32_t base, bool negative, int32_t width, bool left, char pad,
                              bool upper) {
        std::string digits;
        do {
            uint32_t d = value % base;
            digits.insert(digits.begin(), char(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10));
            value /= base;
        } while (value != 0);
        const int32_t m = int32_t(digits.size()) + (negative ? 1 : 0);
        const size_t fill = width > m ? size_t(width - m) : 0;
        const std::string sign = negative ? "-" : "";
        if (left)
            return sign + digits + std::string(fill, ' ');
        if (negative && pad == '0')
            return sign + std::string(fill, '0') + digits;
        return std::string(fill, pad) + sign + digits;
    }

    void run() {
        const char* at = format;
        for (;;) {
            const char* text = at;
            while (*at != '%' && *at != '\0') at++;
            if (at - text > field_limit)
                return overflow();
            send(text, int32_t(at - text));
            if (*at == '\0')
                return;
            at++;
            if (*at == 'l')
                at++;
            bool left = false;
            char pad = ' ';
            if (*at == '-')
                left = true, at++;
            if (*at == '0')
                pad = '0', at++;
            uint32_t w = 0;
            while (*at >= '0' && *at <= '9') w = w * 10 + uint32_t(*at++ - '0');
            const int32_t width = int32_t(w);
            if (*at == '.') {
                at++;
                while (*at >= '0' && *at <= '9') at++;
            }
            const char c = *at;
            if (c == '\0')
                continue;
            at++;
            uint32_t base = 0;
            switch (c) {
            case 'b': base = 2; break;
            case 'o': case 'O': base = 8; break;
            case 'd': case 'D': case 'u': case 'U': base = 10; break;
            case 'x': case 'X': base = 16; break;
            default: break;
            }
            if (base) {
                uint32_t value = next_word();
                if (width > field_limit)
                    return overflow();
                const bool negative = (c == 'd' || c == 'D') && int32_t(value) < 0;
                if (negative)
                    value = 0u - value;
                const std::string f = number(value, base, negative, width, left, pad, c == 'X');
                send(f.data(), int32_t(f.size()));
            } else if (c == 'c' || c == 's') {
                const uint32_t word = next_word();
                std::string body = c == 'c' ? std::string(1, char(word)) : std::string(args ? word_string(word) : "");
                const int32_t length = std::max(c == 'c' ? 1 : int32_t(body.size()), width);
                if (length > field_limit)
                    return overflow();
                const std::string fill(size_t(length) - body.size(), ' ');
                const std::string f = left ? body + fill : fill + body;
                send(f.data(), int32_t(f.size()));
            } else {
                send(&c, 1);
            }
        }
    }
};

}  // namespace

void lp_print(const uint8_t* data, size_t size) {
    if (size == 0)
        return;
    // Byte 0 picks the door; the format runs to the first NUL, the argument
    // words are the bytes behind it, repeated as needed.
    const bool through_printf = data[0] & 1;
    const uint8_t* begin = data + 1;
    const uint8_t* end = data + size;
    const uint8_t* nul = std::find(begin, end, 0);
    const std::string text(begin, nul);
    const uint8_t* arg_bytes = nul == end ? end : nul + 1;
    const size_t arg_count = size_t(end - arg_bytes);

    guarded_area<char> format(text.c_str(), text.size() + 1);

    // Counting without strings gives an upper bound (a long string can stop
    // the format sooner); the model over the words then gives the exact
    // number, and exactly that many are handed over, so that taking one more
    // runs into the guard.
    model counting{format.data(), nullptr, {}};
    counting.run();
    words supplied(counting.e.args_taken);
    for (uint32_t i = 0; i < supplied.size(); i++) {
        uint32_t w = 0;
        for (uint32_t b = 0; b < 4; b++)
            w = w << 8 | (arg_count ? arg_bytes[(4 * i + b) % arg_count] : 0);
        supplied[i] = w;
    }
    model m{format.data(), supplied.data(), {}};
    m.run();
    const uint32_t taken = m.e.args_taken;
    supplied.resize(taken);
    guarded_area<uint32_t> args(supplied.data(), supplied.size());

    fake_uart::reset();
    bool halted = false;
    try {
        if (through_printf && taken <= 6) {
            // console_printf lays its arguments out itself, on the stack.
            words a(supplied);
            a.resize(6);
            console_printf(format.data(), a[0], a[1], a[2], a[3], a[4], a[5]);
        } else {
            lp_Print(format.data(), args.data());
        }
    } catch (const loader_halted&) {
        halted = true;
    }
    const words wire = fake_uart::words();
    auto show = [&](const words& w) {
        std::string s;
        for (uint32_t x : w) s += x == '\n' ? std::string("\\n") : x == '\r' ? "\\r" : std::string(1, char(x));
        return s;
    };
    expect(halted == m.e.halts, std::string(halted ? "stopped" : "did not stop") + " on format \"" + text + "\"");
    expect(wire == m.e.wire, "format \"" + text + "\": wire \"" + show(wire) + "\", model \"" + show(m.e.wire) + "\"");
}

}  // namespace fuzz_checks
