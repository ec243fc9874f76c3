// Host uart_write_char: the target's polling steps over a recording fake.
#include "console/uart_host.h"

#include "console/console.h"
#include "console/uart_poll.h"

namespace fake_uart {
namespace {

struct script {
    std::vector<access> log;
    uint32_t busy_polls = 0;
    bool never_ready = false;
    uint32_t busy_left = 0;  // busy reads before the current wait sees empty
    uint64_t polls = 0;
};

script& state() {
    static script s;
    return s;
}

struct fake_registers {
    static uint32_t read_lsr() {
        script& s = state();
        if (++s.polls > poll_limit)
            throw stuck{};
        uint32_t value = lsr_ready;
        if (s.never_ready) {
            value = lsr_busy;
        } else if (s.busy_left > 0) {
            s.busy_left--;
            value = lsr_busy;
        }
        s.log.push_back({access::lsr_poll, value});
        // The next wait starts over once this one has seen the register empty.
        if (value == lsr_ready)
            s.busy_left = s.busy_polls;
        return value;
    }
    static void write_thr(uint32_t word) { state().log.push_back({access::thr_store, word}); }
};

}  // namespace

void reset() { state() = script{}; }

void set_busy_polls(uint32_t busy_polls) {
    state().busy_polls = busy_polls;
    state().busy_left = busy_polls;
}

void set_never_ready() { state().never_ready = true; }

const std::vector<access>& accesses() { return state().log; }

std::vector<uint32_t> words() {
    std::vector<uint32_t> out;
    for (const access& a : state().log)
        if (a.kind == access::thr_store)
            out.push_back(a.value);
    return out;
}

std::string text() {
    std::string out;
    for (uint32_t w : words()) out.push_back(static_cast<char>(w & 0xFF));
    return out;
}

}  // namespace fake_uart

void uart_write_char(int32_t word) { uart_send_word<fake_uart::fake_registers>(word); }
