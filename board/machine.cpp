// The board around libunicorn 2.0.1: RAM, UART, the firmware's entry, the
// hooks that trace the boot and decide how it ended.
//
// How unicorn treats MIPS addresses (measured on this version):
// - uc_mem_map, uc_mem_map_ptr, uc_mmio_map, uc_mem_read and uc_mem_write take
//   kseg0 or kseg1 addresses and strip them to physical ones: mapping
//   0x80000000 makes the region 0..ram_size-1, mapping 0xB8020000 the region
//   at 0x18020000.
// - The CPU does the kseg0/kseg1 translation itself, so mapped RAM is reached
//   through both windows, and through kuseg too (identity) while Status.ERL
//   is set, as it is in unicorn's reset state 0x20400004. Until the hand-off
//   the board turns every such alias into a fault, holding the loader to
//   kseg0 RAM and the kseg1 UART; after it, the kernel may use RAM through
//   kseg1 as the SoC allows.
// - Memory hooks, invalid-access hooks, code and block hooks all see the
//   virtual address the code used. The PC register is the current
//   instruction's in memory hooks only because a code hook runs at every
//   instruction; without one it holds the start of the block. In the
//   exception hook it holds neither, so the code hook's last address names
//   the instruction that raised it.
// - uc_emu_stop from a block or code hook keeps that block or instruction
//   from running, and the PC stays at it; from any other hook the current
//   instruction completes, and the next code hook stops the run.
// - `wait` ends uc_emu_start without an error, with the PC behind it.
#include "board/board.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

namespace board {
namespace {

constexpr uint32_t kseg0 = 0x80000000, kseg1 = 0xA0000000;
// The most RAM the board takes; physical addresses above it up to the
// SoC's registers hold nothing.
constexpr uint32_t ram_window = 256u << 20;
constexpr uint32_t uart_kseg1 = 0xB8020000;
constexpr uint32_t uart_kseg0_alias = 0x98020000;
constexpr uint32_t uart_page = 0x1000;
constexpr uint32_t uart_thr = 0x00, uart_lsr = 0x14;
// Where the firmware's own few instructions run before the segment is entered.
constexpr uint32_t firmware_rom = 0xBFC00000;
constexpr uint32_t line_bytes = 32;

// Per 32-byte line: where it stands between its last store and a fetch.
enum line_state : uint8_t { line_clean = 0, line_stored = 1, line_written_back = 2 };

std::string hex(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08x", v);
    return s;
}

void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK)
        throw error(std::string(what) + ": " + uc_strerror(e));
}

bool is_mtc0(uint32_t w) { return (w & 0xFFE007F8) == 0x40800000; }
bool is_mfc0(uint32_t w) { return (w & 0xFFE007F8) == 0x40000000; }
bool is_cache(uint32_t w) { return (w >> 26) == 0x2F; }
bool is_sync(uint32_t w) { return (w & 0xFFFFF83F) == 0x0000000F; }
bool is_wait(uint32_t w) { return (w & 0xFE00003F) == 0x42000020; }  // bits 6..24 are free
// One test on the path every instruction takes: COP0 (mtc0 and mfc0 among it),
// CACHE, or a SPECIAL whose function is SYNC's.
bool may_be_traced(uint32_t w) {
    uint32_t op = w >> 26;
    return op == 0x10 || op == 0x2F || (op == 0 && (w & 0x3F) == 0x0F);
}

// Unconditional branches and jumps whose target is their own address.
bool is_branch_to_self(uint32_t w, uint32_t at) {
    uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, imm = w & 0xFFFF;
    if (op == 4 && rs == rt && imm == 0xFFFF)  // beq rs, rs, . (b .)
        return true;
    if (op == 1 && rs == 0 && (rt == 1 || rt == 0x11) && imm == 0xFFFF)  // bgez/bgezal $0, .
        return true;
    if (op == 2)  // j .
        return (((at + 4) & 0xF0000000) | ((w & 0x03FFFFFF) << 2)) == at;
    return false;
}

// Loads, and what else reads memory or raises the exceptions a load does.
bool reads_data(uint32_t w) {
    uint32_t op = w >> 26;
    return (op >= 0x20 && op <= 0x26) || (op >= 0x30 && op <= 0x37) || op == 0x2F;
}

constexpr char kuseg_erl[] = "kuseg, physical memory while Status.ERL is set";
constexpr char loader_road[] =
    "the loader's own road never uses (until the hand-off the board holds the boot to kseg0 RAM)";

const char* access_name(uc_mem_type type) {
    switch (type) {
    case UC_MEM_WRITE: case UC_MEM_WRITE_UNMAPPED: case UC_MEM_WRITE_PROT: return "store to ";
    case UC_MEM_FETCH: case UC_MEM_FETCH_UNMAPPED: case UC_MEM_FETCH_PROT: return "instruction fetch from ";
    default: return "load from ";
    }
}

const char* exception_name(uint32_t n) {
    // unicorn passes QEMU's MIPS exception numbers.
    static const char* const names[] = {
        "reset", "soft reset", "debug single step", "debug interrupt", "debug data break (load)",
        "debug data break (store)", "NMI", "machine check", "interrupt", "deferred watch",
        "debug instruction break", "instruction watch", "address error on load or fetch",
        "address error on store", "TLB refill", "bus error on fetch", "breakpoint (debug)", "syscall",
        "break", "coprocessor unusable", "reserved instruction", "integer overflow", "trap",
        "floating-point", "data watch", "TLB modified", "TLB miss on load or fetch", "TLB miss on store",
        "bus error on data", "thread", "MDMX", "coprocessor 2", "cache error"};
    return n < sizeof names / sizeof names[0] ? names[n] : "unknown";
}

}  // namespace

struct machine::impl {
    options o;
    uc_engine* uc = nullptr;
    uint8_t* ram = nullptr;
    std::vector<uint8_t> store_bits;  // one bit per RAM byte
    std::vector<uint8_t> lines;       // line_state per RAM line
    uint64_t stores = 0;

    bool loaded = false, booted = false;
    boot_segment segment;  // as loaded, for a second boot
    std::optional<uint32_t> placement;
    uint32_t start_pc = 0;
    uint32_t loader_end = 0;  // end of the segment's copy at the link address
    uint32_t args[4] = {default_args[0], default_args[1], default_args[2], default_args[3]};
    uint32_t status_entry = 0, config_entry = 0;

    // Run state, read by the hooks.
    bool firmware = false;     // the firmware's own instructions are running
    bool ran_at_link = false;  // something ran at or above the link address
    bool in_kernel = false;    // follow_kernel is running
    uint64_t count = 0, budget = 0, budget_given = 0;
    // Blocks are counted whole until something needs single instructions
    // (the kernel, a budget ending inside a block): the code hook that counts
    // them costs the boot about a third of its speed.
    bool precise = false;
    bool want_precise = false;  // the run stopped at resume_at to become precise
    uint32_t resume_at = 0;
    uint32_t insn_pc = 0;      // the instruction running now, or the last one; its block's start until precise
    std::vector<uc_hook> trace_hooks;
    ending end;
    std::vector<uint64_t> range_counts;

    std::string console;
    std::vector<uart_event> uart_log;
    std::vector<uart_stray> uart_strays;
    uint32_t busy_answers = 0;  // in the current wait for THRE

    std::vector<cp0_access> cp0;
    std::vector<cache_op> cache;
    std::vector<uint32_t> syncs;
    std::vector<coherence_violation> violations;
    // An mfc0 whose result is read at the next instruction.
    bool read_pending = false;
    size_t pending_index = 0;
    uint32_t pending_pc = 0, pending_rt = 0;

    uint32_t reg(int id) const {
        uint32_t v = 0;
        uc_reg_read(uc, id, &v);
        return v;
    }
    bool in_ram(uint32_t address, uint32_t size = 1) const {
        uint32_t off = address - kseg0;
        return off < o.ram_size && size <= o.ram_size - off;
    }
    uint32_t ram_word(uint32_t address) const {
        const uint8_t* p = ram + (address - kseg0);
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }

    void stop(ending_kind kind, uint32_t pc) {
        if (end.kind != ending_kind::none)
            return;
        end.kind = kind;
        end.pc = pc;
        end.instructions = count;
        end.budget = budget_given;
        uc_emu_stop(uc);
    }
    // A fault before the instruction at pc could be fetched.
    void fetch_fault(uint32_t pc, std::string reason) {
        if (end.kind != ending_kind::none)
            return;
        end.fault_address = pc;
        end.reason = std::move(reason);
        stop(ending_kind::fault, pc);
    }
    // A fault of the instruction running now, which does not count as
    // executed. Until precise, all that is known is its block, counted whole.
    void fault(uint32_t address, std::string reason) {
        if (end.kind != ending_kind::none)
            return;
        end.fault_address = address;
        if (precise)
            end.word = ram_word(insn_pc);
        end.reason = std::move(reason);
        if (precise)
            --count;
        stop(ending_kind::fault, insn_pc);
    }

    // Where the CPU fetched next after the instruction at pc, when that
    // fetch failed. In a delay slot the branch was taken, since its
    // fall-through lies in the same RAM; otherwise the next word.
    uint32_t fetched_after(uint32_t pc) const {
        uint32_t before = in_ram(pc - 4, 4) ? ram_word(pc - 4) : 0;
        uint32_t op = before >> 26, funct = before & 0x3F;
        if (op == 0 && (funct == 0x08 || funct == 0x09))  // jr, jalr
            return reg(UC_MIPS_REG_0 + int((before >> 21) & 31));
        if (op == 2 || op == 3)  // j, jal
            return (pc & 0xF0000000) | ((before & 0x03FFFFFF) << 2);
        if (op == 1 || (op >= 4 && op <= 7) || (op >= 0x14 && op <= 0x17))  // b*, b*l
            return pc + (uint32_t(int32_t(int16_t(before & 0xFFFF))) << 2);
        return pc + 4;
    }

    // What a virtual address that reaches neither RAM nor the UART is.
    std::string nothing_at(uint32_t a) const {
        char s[128];
        uint32_t phys = a & 0x1FFFFFFF;
        if (a < kseg0)
            phys = a;  // kuseg: identity while Status.ERL is set, else the TLB raises an exception first
        if (a >= 0xC0000000)
            std::snprintf(s, sizeof s, "0x%08x, mapped only through the TLB, which holds nothing here", a);
        else if (phys >= o.ram_size && phys < ram_window)
            std::snprintf(s, sizeof s, "0x%08x, past the end of the board's %u MiB of RAM", a, o.ram_size >> 20);
        else
            std::snprintf(s, sizeof s, "0x%08x: physical 0x%08x holds no device on this board (it has RAM and the UART)",
                          a, phys);
        return s;
    }

    void check_fetch(uint32_t address, uint32_t size) {
        uint32_t first = (address - kseg0) / line_bytes, last = (address - kseg0 + size - 1) / line_bytes;
        for (uint32_t l = first; l <= last; ++l) {
            if (lines[l] == line_clean)
                continue;
            violations.push_back({kseg0 + l * line_bytes, address, lines[l] == line_written_back});
            lines[l] = line_clean;  // reported once per store
        }
    }

    void mark_stored(uint32_t off, int size, bool cached) {
        ++stores;
        for (int i = 0; i < size; ++i) {
            uint32_t b = off + i;
            if (b >= o.ram_size)
                break;
            store_bits[b >> 3] |= uint8_t(1u << (b & 7));
            if (cached)
                lines[b / line_bytes] = line_stored;
        }
    }

    uint32_t lsr_answer() {
        const lsr_script& s = o.lsr;
        switch (s.mode) {
        case lsr_mode::always_ready:
            return s.ready_value;
        case lsr_mode::never_ready:
            return s.busy_value;
        case lsr_mode::ready_after_polls:
            if (busy_answers < s.polls) {
                ++busy_answers;
                return s.busy_value;
            }
            busy_answers = 0;
            return s.ready_value;
        }
        return s.ready_value;
    }

    void trace(uint32_t a, uint32_t w);
    // An mfc0's value is in its register once the next instruction starts.
    void settle_mfc0(uint32_t a) {
        if (read_pending) {
            if (a == pending_pc + 4)
                cp0[pending_index].value = reg(UC_MIPS_REG_0 + pending_rt);
            read_pending = false;
        }
    }
    void go_precise();
    void run(uint32_t pc);
    void run_firmware();

    static void on_block(uc_engine*, uint64_t address, uint32_t size, void* user);
    static void on_instruction(uc_engine*, uint64_t address, uint32_t size, void* user);
    static void on_traced(uc_engine*, uint64_t address, uint32_t size, void* user);
    static void on_store(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* user);
    static void on_uncached_ram(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user);
    static void on_kuseg(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* user);
    static void on_cached_uart(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* user);
    static bool on_invalid(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* user);
    static void on_exception(uc_engine*, uint32_t number, void* user);
    static uint64_t on_uart_read(uc_engine*, uint64_t offset, unsigned size, void* user);
    static void on_uart_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user);
};

// Runs before every block: the endings a block start decides, the coherence
// check and the per-range counts. The decoder's blocks are a handful of
// instructions, so this is kept to a few compares on the common path.
void machine::impl::on_block(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
    impl& m = *static_cast<impl*>(user);
    if (m.firmware)
        return;
    uint32_t a = uint32_t(address), n = size / 4;
    if (!m.in_ram(a, size ? size : 4)) {
        if (a - kseg1 < m.o.ram_size || a < m.o.ram_size)
            m.fetch_fault(a, "instruction fetch from " + hex(a) + ": RAM through " + (a < kseg0 ? kuseg_erl : "kseg1") +
                                 ", which the SoC allows but this board runs code from kseg0 only");
        else
            m.fetch_fault(a, "instruction fetch from " + m.nothing_at(a));
        return;
    }
    if (a == m.o.kernel_entry && m.ran_at_link && !m.in_kernel) {
        m.check_fetch(a, size);  // the jump into the kernel fetches this block
        for (int i = 0; i < 4; ++i)
            m.end.args[i] = m.reg(UC_MIPS_REG_A0 + i);
        m.stop(ending_kind::kernel_entered, a);
        return;
    }
    if (m.o.stop_at && a == *m.o.stop_at) {
        m.stop(ending_kind::stopped, a);
        return;
    }
    // The loader leaves nothing to come back to: a kernel here has returned
    // through ra, or called the loader, and would run its boot again.
    if (m.in_kernel && a >= m.o.link_address && a < m.loader_end) {
        m.stop(ending_kind::returned, a);
        return;
    }
    if (is_branch_to_self(m.ram_word(a), a)) {
        m.stop(ending_kind::halted, a);
        return;
    }
    if (!m.precise) {
        if (m.budget - m.count < n) {  // the budget ends inside this block
            m.want_precise = true;
            m.resume_at = a;
            uc_emu_stop(uc);
            return;
        }
        m.count += n;
        m.insn_pc = a;
    }
    if (a >= m.o.link_address)
        m.ran_at_link = true;
    if (size)
        m.check_fetch(a, size);
    for (size_t i = 0; i < m.o.ranges.size(); ++i) {
        const named_range& r = m.o.ranges[i];
        uint32_t lo = std::max(a, r.begin), hi = std::min(a + size, r.end);
        if (lo < hi)
            m.range_counts[i] += (hi - lo) / 4;
    }
}

// Once precise, runs before every instruction: it counts them one by one, so
// that the budget ends exactly and a fault names its instruction, and traces
// the few that tests ask about, wherever they are. The block hook has checked
// that the block lies in RAM.
void machine::impl::on_instruction(uc_engine* uc, uint64_t address, uint32_t, void* user) {
    impl& m = *static_cast<impl*>(user);
    if (m.firmware)
        return;
    uint32_t a = uint32_t(address);
    if (m.end.kind != ending_kind::none) {  // decided during the instruction before
        uc_emu_stop(uc);
        return;
    }
    if (m.count == m.budget) {
        m.stop(ending_kind::budget_spent, a);
        return;
    }
    ++m.count;
    m.insn_pc = a;
    m.settle_mfc0(a);
    uint32_t w = m.ram_word(a);
    if (may_be_traced(w))
        m.trace(a, w);
}

// Until precise: hooked at single addresses where the segment held a traced
// instruction; the word may have changed since, so it is decoded again.
void machine::impl::on_traced(uc_engine*, uint64_t address, uint32_t, void* user) {
    impl& m = *static_cast<impl*>(user);
    if (m.firmware)
        return;
    uint32_t a = uint32_t(address);
    m.settle_mfc0(a);
    if (m.in_ram(a, 4))
        m.trace(a, m.ram_word(a));
}

void machine::impl::trace(uint32_t a, uint32_t w) {
    uint8_t rt = (w >> 16) & 31, rd = (w >> 11) & 31, sel = w & 7;
    if (is_mtc0(w)) {
        cp0.push_back({a, rd, sel, true, reg(UC_MIPS_REG_0 + rt)});
    } else if (is_mfc0(w)) {
        cp0.push_back({a, rd, sel, false, 0});
        read_pending = true;
        pending_index = cp0.size() - 1;
        pending_pc = a;
        pending_rt = rt;
    } else if (is_cache(w)) {
        uint32_t ea = reg(UC_MIPS_REG_0 + ((w >> 21) & 31)) + uint32_t(int32_t(int16_t(w & 0xFFFF)));
        uint8_t op = rt;
        cache.push_back({a, op, ea});
        if (in_ram(ea)) {
            uint8_t& s = lines[(ea - kseg0) / line_bytes];
            if (op == 0x15 && s == line_stored)
                s = line_written_back;
            else if (op == 0x10 && s == line_written_back)
                s = line_clean;
        }
    } else if (is_sync(w)) {
        syncs.push_back(a);
    }
}

void machine::impl::on_store(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
    impl& m = *static_cast<impl*>(user);
    if (!m.firmware)
        m.mark_stored(uint32_t(address) - kseg0, size, true);
}

// RAM through kseg1. The loader's road never takes it, and until the
// hand-off the board holds it to that. After it, the kernel may: kseg1 is
// uncached, so the access goes to RAM past the data cache. The board models
// that cache as the code check does: a line stored through kseg0 keeps its
// new bytes in the cache until a write-back. Every other line reads the same
// through either window, so the one RAM array serves both. A line with such
// a store pending is another matter: whether RAM holds the new bytes depends
// on whether the cache has evicted the line yet, which no program can count
// on and the board cannot foresee, so rather than pick one answer it stops
// there and says why. (A clean line the cache holds would go stale under an
// uncached store too; loads through kseg0 are not traced, so that goes
// unseen.)
void machine::impl::on_uncached_ram(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
    impl& m = *static_cast<impl*>(user);
    if (m.firmware)
        return;
    uint32_t a = uint32_t(address), off = a - kseg1;
    if (!m.in_kernel) {
        m.fault(a, access_name(type) + hex(a) + ": RAM through kseg1, which the SoC allows but " + loader_road);
        return;
    }
    if (m.lines[off / line_bytes] == line_stored) {
        m.fault(a, std::string("uncached ") + access_name(type) + hex(a) +
                       ", a line stored through kseg0 and not written back since: " +
                       (type == UC_MEM_WRITE ? "the line's write-back, whenever it comes, overwrites this store"
                                             : "RAM holds the new bytes only once the data cache evicts the line, "
                                               "which cannot be foreseen"));
        return;
    }
    if (type == UC_MEM_WRITE)
        m.mark_stored(off, size, false);
}

// kuseg reaches physical memory while Status.ERL is set, as in unicorn's
// reset state and on the SoC; with ERL clear it needs the TLB, and the
// access raises its own exception.
void machine::impl::on_kuseg(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* user) {
    impl& m = *static_cast<impl*>(user);
    constexpr uint32_t status_erl = 0x4;
    if (m.firmware || m.in_kernel || !(m.reg(UC_MIPS_REG_CP0_STATUS) & status_erl))
        return;  // this hook comes before the TLB's exception
    uint32_t a = uint32_t(address);
    m.fault(a, access_name(type) + hex(a) + ": " + kuseg_erl + ", which the SoC allows but " + loader_road);
}

void machine::impl::on_cached_uart(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* user) {
    impl& m = *static_cast<impl*>(user);
    if (m.firmware)
        return;
    uint32_t a = uint32_t(address);
    m.fault(a, access_name(type) + hex(a) + ": the UART through kseg0, cached; its registers are reached uncached at " +
                   hex(uart_kseg1 + (a - uart_kseg0_alias)));
}

bool machine::impl::on_invalid(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* user) {
    impl& m = *static_cast<impl*>(user);
    uint32_t a = uint32_t(address);
    if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT)
        m.fetch_fault(a, access_name(type) + m.nothing_at(a));
    else
        m.fault(a, access_name(type) + m.nothing_at(a));
    return false;
}

void machine::impl::on_exception(uc_engine*, uint32_t number, void* user) {
    impl& m = *static_cast<impl*>(user);
    std::string reason = std::string("exception ") + std::to_string(number) + " (" + exception_name(number) + ")";
    // These come from a fetch too. Raised after an instruction that reads
    // no data, it is the next fetch that failed, before its own code hook.
    const bool may_be_fetch = number == 12 || number == 14 || number == 15 || number == 26;
    if (m.precise && may_be_fetch && !reads_data(m.ram_word(m.insn_pc))) {
        uint32_t target = m.fetched_after(m.insn_pc);
        m.fetch_fault(target, "instruction fetch from " + hex(target) + ": " + reason);
    } else {
        m.fault(0, reason);
    }
}

uint64_t machine::impl::on_uart_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
    impl& m = *static_cast<impl*>(user);
    if (m.end.kind == ending_kind::fault)
        return 0;
    if (offset == uart_lsr && size == 4) {
        uint32_t v = m.lsr_answer();
        m.uart_log.push_back({uart_event::lsr_read, v});
        return v;
    }
    m.uart_strays.push_back({uint32_t(offset), uint8_t(size), false, 0, m.insn_pc});
    return 0;
}

void machine::impl::on_uart_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    impl& m = *static_cast<impl*>(user);
    if (m.end.kind == ending_kind::fault)
        return;
    if (offset == uart_thr && size == 4) {
        m.uart_log.push_back({uart_event::thr_write, uint32_t(value)});
        m.console.push_back(char(value & 0xFF));
        if (m.o.on_console)
            m.o.on_console(uint8_t(value & 0xFF));
        return;
    }
    m.uart_strays.push_back({uint32_t(offset), uint8_t(size), true, uint32_t(value), m.insn_pc});
}

// The firmware's own last instructions: Config has no unicorn register, so a
// few instructions in a scratch ROM page set its K0 field and read it back.
void machine::impl::run_firmware() {
    std::vector<uint32_t> code;
    if (o.config) {
        code.push_back(0x3C080000 | (*o.config >> 16));     // lui  t0, hi
        code.push_back(0x35080000 | (*o.config & 0xFFFF));  // ori  t0, t0, lo
        code.push_back(0x40888000);                         // mtc0 t0, Config
        code.push_back(0x000000C0);                         // ehb
    }
    code.push_back(0x40098000);  // mfc0 t1, Config
    uint8_t bytes[64] = {};
    for (size_t i = 0; i < code.size(); ++i)
        for (int b = 0; b < 4; ++b)
            bytes[4 * i + b] = uint8_t(code[i] >> (24 - 8 * b));
    check(uc_mem_map(uc, firmware_rom, uart_page, UC_PROT_READ | UC_PROT_EXEC), "mapping the firmware page");
    check(uc_mem_write(uc, firmware_rom, bytes, sizeof bytes), "writing the firmware page");
    firmware = true;
    uc_err e = uc_emu_start(uc, firmware_rom, firmware_rom + 4 * code.size(), 0, 0);
    firmware = false;
    check(e, "running the firmware's set-up");
    config_entry = reg(UC_MIPS_REG_T1);
    check(uc_mem_unmap(uc, firmware_rom, uart_page), "unmapping the firmware page");
}

// Single-address hooks would be searched at every instruction once a code
// hook covers them all, so they go; translated code has its code hooks
// compiled in, so it goes too.
void machine::impl::go_precise() {
    for (uc_hook h : trace_hooks)
        check(uc_hook_del(uc, h), "removing a trace hook");
    trace_hooks.clear();
    uc_hook h;
    check(uc_hook_add(uc, &h, UC_HOOK_CODE, (void*)on_instruction, this, 1, 0), "instruction hook");
    // Code runs from kseg0 RAM only. (Flushing every block instead costs a
    // second.)
    check(uc_ctl_remove_cache(uc, kseg0, uint64_t(kseg0) + o.ram_size), "dropping translated code");
    precise = true;
}

void machine::impl::run(uint32_t pc) {
    end = ending{};
    // No aligned PC equals 0xFFFFFFFF, so only the hooks and `wait` end the run.
    uc_err e = uc_emu_start(uc, pc, 0xFFFFFFFF, 0, 0);
    if (want_precise && end.kind == ending_kind::none) {
        want_precise = false;
        go_precise();
        e = uc_emu_start(uc, resume_at, 0xFFFFFFFF, 0, 0);
    }
    if (end.kind != ending_kind::none)
        return;
    // `wait` ends its block and leaves the PC behind it.
    const uint32_t after = reg(UC_MIPS_REG_PC);
    if (e == UC_ERR_OK && in_ram(after - 4, 4) && is_wait(ram_word(after - 4)))
        stop(ending_kind::waiting, after - 4);
    else
        fetch_fault(reg(UC_MIPS_REG_PC),
                    e != UC_ERR_OK ? uc_strerror(e) : std::string("emulation stopped without a reason"));
}

machine::machine(options opts) : p_(new impl) {
    impl& m = *p_;
    m.o = std::move(opts);
    if (m.o.ram_size == 0 || m.o.ram_size % 4096 != 0 || m.o.ram_size > (256u << 20))
        throw error("RAM size must be a multiple of 4 KiB up to 256 MiB");
    m.range_counts.assign(m.o.ranges.size(), 0);
    m.store_bits.assign(m.o.ram_size / 8, 0);
    m.lines.assign(m.o.ram_size / line_bytes, line_clean);

    check(uc_open(UC_ARCH_MIPS, uc_mode(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &m.uc), "uc_open");
    check(uc_ctl_set_cpu_model(m.uc, UC_CPU_MIPS32_74KF), "selecting the 74Kf");
    void* ram = mmap(nullptr, m.o.ram_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ram == MAP_FAILED)
        throw error("cannot allocate the board's RAM");
    m.ram = static_cast<uint8_t*>(ram);
    check(uc_mem_map_ptr(m.uc, kseg0, m.o.ram_size, UC_PROT_ALL, m.ram), "mapping RAM");
    check(uc_mmio_map(m.uc, uart_kseg1, uart_page, impl::on_uart_read, &m, impl::on_uart_write, &m),
          "mapping the UART");

    // Everything else outside RAM and the UART is unmapped: the invalid-access
    // hook names it.
    uc_hook h;
    const uint32_t ram_end = m.o.ram_size - 1;
    check(uc_hook_add(m.uc, &h, UC_HOOK_BLOCK, (void*)impl::on_block, &m, 1, 0), "block hook");
    check(uc_hook_add(m.uc, &h, UC_HOOK_MEM_WRITE, (void*)impl::on_store, &m, kseg0, kseg0 + ram_end), "store hook");
    const int loads_and_stores = UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
    check(uc_hook_add(m.uc, &h, loads_and_stores, (void*)impl::on_uncached_ram, &m, kseg1, kseg1 + ram_end),
          "kseg1 RAM hook");
    check(uc_hook_add(m.uc, &h, loads_and_stores, (void*)impl::on_kuseg, &m, 0, kseg0 - 1), "kuseg hook");
    check(uc_hook_add(m.uc, &h, loads_and_stores, (void*)impl::on_cached_uart, &m, uart_kseg0_alias,
                      uart_kseg0_alias + uart_page - 1),
          "kseg0 UART hook");
    check(uc_hook_add(m.uc, &h, UC_HOOK_MEM_INVALID, (void*)impl::on_invalid, &m, 1, 0), "invalid-access hook");
    check(uc_hook_add(m.uc, &h, UC_HOOK_INTR, (void*)impl::on_exception, &m, 1, 0), "exception hook");
}

machine::~machine() {
    if (p_->uc)
        uc_close(p_->uc);
    if (p_->ram)
        munmap(p_->ram, p_->o.ram_size);
}

void machine::load(const boot_segment& segment, std::optional<uint32_t> placement) {
    impl& m = *p_;
    if (m.loaded)
        throw error("a segment is already loaded");
    uint32_t at = placement.value_or(segment.vaddr);
    if (at % 4 != 0)
        throw error("placement " + hex(at) + " is not word-aligned");
    if (segment.bytes.empty() || !m.in_ram(at, uint32_t(segment.bytes.size())))
        throw error("segment of " + std::to_string(segment.bytes.size()) + " bytes at " + hex(at) +
                    " does not fit in kseg0 RAM");
    if (segment.entry - segment.vaddr >= segment.bytes.size())
        throw error("entry point lies outside the segment");
    write(at, segment.bytes.data(), segment.bytes.size());
    m.start_pc = at + (segment.entry - segment.vaddr);
    m.loader_end = m.o.link_address + uint32_t(segment.bytes.size());
    m.segment = segment;
    m.placement = placement;
    m.loaded = true;
    if (m.precise)
        return;  // the instruction hook traces everything

    // Single-address code hooks: unicorn decides at translation time whether
    // an instruction calls a code hook, so the hot loops pay nothing.
    std::set<uint32_t> hooked;
    size_t scan = std::min<size_t>(segment.bytes.size(), m.o.trace_bytes) & ~size_t(3);
    for (size_t off = 0; off < scan; off += 4) {
        const uint8_t* b = segment.bytes.data() + off;
        uint32_t w = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        if (!is_mtc0(w) && !is_mfc0(w) && !is_cache(w) && !is_sync(w))
            continue;
        for (uint32_t base : {at, m.o.link_address}) {
            hooked.insert(base + uint32_t(off));
            if (is_mfc0(w))
                hooked.insert(base + uint32_t(off) + 4);  // where the result can be read
        }
    }
    for (uint32_t a : hooked) {
        uc_hook h;
        check(uc_hook_add(m.uc, &h, UC_HOOK_CODE, (void*)impl::on_traced, &m, a, a), "trace hook");
        m.trace_hooks.push_back(h);
    }
}

void machine::set_args(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
    uint32_t* a = p_->args;
    a[0] = a0, a[1] = a1, a[2] = a2, a[3] = a3;
}

ending machine::boot() {
    impl& m = *p_;
    if (!m.loaded)
        throw error("boot() before load()");
    if (m.booted)
        throw error("boot() runs once per machine");
    m.booted = true;
    m.run_firmware();
    if (m.o.status)
        check(uc_reg_write(m.uc, UC_MIPS_REG_CP0_STATUS, &*m.o.status), "setting Status");
    m.status_entry = m.reg(UC_MIPS_REG_CP0_STATUS);
    for (unsigned n = 1; n < 32; ++n) {
        uint32_t v = garbage_register(n);
        uc_reg_write(m.uc, UC_MIPS_REG_0 + n, &v);
    }
    uint32_t hi = garbage_register(32), lo = garbage_register(33);
    uc_reg_write(m.uc, UC_MIPS_REG_HI, &hi);
    uc_reg_write(m.uc, UC_MIPS_REG_LO, &lo);
    for (int i = 0; i < 4; ++i)
        uc_reg_write(m.uc, UC_MIPS_REG_A0 + i, &m.args[i]);
    m.budget = m.budget_given = m.o.max_instructions;
    m.run(m.start_pc);
    if (!m.precise && (m.end.kind == ending_kind::fault || !m.uart_strays.empty()))
        return boot_again();  // m may be gone by now
    return m.end;
}

// A fault or a stray UART access was seen in a block, whose instructions
// were counted whole. The boot depends on nothing but its inputs, so a second
// boot from the same ones, precise from the start, finds the instruction;
// the machine takes that boot's state as its own, as it would have been
// had it been precise all along. Should the second boot go another way, the
// first one's account stands.
ending machine::boot_again() {
    impl& m = *p_;
    options o = m.o;
    o.on_console = nullptr;  // the first boot has shown the console already
    machine again(o);
    again.p_->go_precise();
    again.load(m.segment, m.placement);
    std::copy(m.args, m.args + 4, again.p_->args);
    const ending e = again.boot();
    if (e.kind != m.end.kind || e.fault_address != m.end.fault_address ||
        again.p_->uart_strays.size() != m.uart_strays.size())
        return m.end;
    again.p_->o.on_console = m.o.on_console;
    std::swap(p_, again.p_);
    return e;
}

ending machine::follow_kernel(uint64_t n) {
    impl& m = *p_;
    if (m.end.kind != ending_kind::kernel_entered || m.in_kernel)
        throw error("follow_kernel() needs a boot that entered the kernel");
    if (!m.precise)
        m.go_precise();
    m.in_kernel = true;
    m.budget_given = n;
    m.budget = m.count + n;
    m.run(m.o.kernel_entry);
    return m.end;
}

void machine::write(uint32_t address, const void* data, size_t size) {
    if (!p_->in_ram(address, uint32_t(size)) || size > p_->o.ram_size)
        throw error("write of " + std::to_string(size) + " bytes at " + hex(address) + " outside kseg0 RAM");
    // Through unicorn, so that translated code over the range is dropped.
    check(uc_mem_write(p_->uc, address, data, size), "writing guest memory");
}

void machine::read(uint32_t address, void* data, size_t size) const {
    if (!p_->in_ram(address, uint32_t(size)) || size > p_->o.ram_size)
        throw error("read of " + std::to_string(size) + " bytes at " + hex(address) + " outside kseg0 RAM");
    std::memcpy(data, p_->ram + (address - kseg0), size);
}

std::vector<uint8_t> machine::read(uint32_t address, size_t size) const {
    std::vector<uint8_t> v(size);
    read(address, v.data(), size);
    return v;
}

uint32_t machine::read_word(uint32_t address) const {
    uint8_t b[4];
    read(address, b, 4);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

void machine::write_word(uint32_t address, uint32_t value) {
    uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    write(address, b, 4);
}

uint32_t machine::reg(unsigned n) const {
    if (n > 31)
        throw error("no general register " + std::to_string(n));
    return p_->reg(UC_MIPS_REG_0 + int(n));
}
uint32_t machine::pc() const { return p_->reg(UC_MIPS_REG_PC); }
uint32_t machine::status() const { return p_->reg(UC_MIPS_REG_CP0_STATUS); }
uint32_t machine::status_at_entry() const { return p_->status_entry; }
uint32_t machine::config_at_entry() const { return p_->config_entry; }

uint64_t machine::instructions() const { return p_->count; }
const std::vector<uint64_t>& machine::range_counts() const { return p_->range_counts; }
const std::string& machine::console() const { return p_->console; }
const std::vector<uart_event>& machine::uart_log() const { return p_->uart_log; }
const std::vector<uart_stray>& machine::uart_strays() const { return p_->uart_strays; }
const std::vector<cp0_access>& machine::cp0_trace() const { return p_->cp0; }
const std::vector<cache_op>& machine::cache_trace() const { return p_->cache; }
const std::vector<uint32_t>& machine::sync_trace() const { return p_->syncs; }
const std::vector<coherence_violation>& machine::violations() const { return p_->violations; }
uint64_t machine::store_count() const { return p_->stores; }
const options& machine::settings() const { return p_->o; }

namespace {
// [begin, end) clipped to RAM, as offsets.
std::pair<uint32_t, uint32_t> clip(uint32_t begin, uint32_t end, uint32_t ram_size) {
    uint64_t lo = std::max<uint64_t>(begin, kseg0), hi = std::min<uint64_t>(end, uint64_t(kseg0) + ram_size);
    if (lo >= hi)
        return {0, 0};
    return {uint32_t(lo - kseg0), uint32_t(hi - kseg0)};
}
}  // namespace

bool machine::stored_in(uint32_t begin, uint32_t end) const {
    auto [lo, hi] = clip(begin, end, p_->o.ram_size);
    const std::vector<uint8_t>& bits = p_->store_bits;
    for (uint32_t b = lo; b < hi;) {
        // 64 bytes of RAM per bitmap word: campaigns ask this of megabytes per boot.
        if (b % 64 == 0 && hi - b >= 64) {
            uint64_t word;
            std::memcpy(&word, &bits[b / 8], sizeof word);
            if (word)
                return true;
            b += 64;
            continue;
        }
        if (b % 8 == 0 && hi - b >= 8) {
            if (bits[b / 8])
                return true;
            b += 8;
            continue;
        }
        if (bits[b / 8] >> (b % 8) & 1)
            return true;
        ++b;
    }
    return false;
}

std::vector<uint32_t> machine::stored_lines(uint32_t begin, uint32_t end) const {
    std::vector<uint32_t> out;
    auto [lo, hi] = clip(begin, end, p_->o.ram_size);
    if (lo == hi)
        return out;
    for (uint32_t line = lo & ~(line_bytes - 1); line < hi; line += line_bytes) {
        uint32_t a = std::max(line, lo), b = std::min(line + line_bytes, hi);
        if (stored_in(kseg0 + a, kseg0 + b))
            out.push_back(kseg0 + line);
    }
    return out;
}

std::vector<std::pair<uint32_t, uint32_t>> machine::stored_spans(uint32_t begin, uint32_t end) const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    auto [lo, hi] = clip(begin, end, p_->o.ram_size);
    const std::vector<uint8_t>& bits = p_->store_bits;
    bool open = false;
    uint32_t start = 0;
    for (uint32_t b = lo; b < hi; ++b) {
        if (!open && b % 8 == 0 && hi - b >= 8 && bits[b / 8] == 0) {
            b += 7;
            continue;
        }
        bool s = bits[b / 8] >> (b % 8) & 1;
        if (s && !open)
            open = true, start = b;
        else if (!s && open)
            open = false, out.push_back({kseg0 + start, kseg0 + b});
    }
    if (open)
        out.push_back({kseg0 + start, kseg0 + hi});
    return out;
}

std::vector<uint32_t> machine::unmaintained_lines(uint32_t begin, uint32_t end) const {
    std::vector<uint32_t> out;
    auto [lo, hi] = clip(begin, end, p_->o.ram_size);
    if (lo == hi)
        return out;
    for (uint32_t l = lo / line_bytes; l <= (hi - 1) / line_bytes; ++l)
        if (p_->lines[l] != line_clean)
            out.push_back(kseg0 + l * line_bytes);
    return out;
}

std::string ending::describe(uint64_t since, const char* own) const {
    char n[64];
    std::snprintf(n, sizeof n, " after %llu instructions%s", (unsigned long long)(instructions - since), own);
    const std::string at = hex(pc), after = n;
    switch (kind) {
    case ending_kind::kernel_entered: {
        char s[96];
        std::snprintf(s, sizeof s, ", a0..a3 = 0x%08x, 0x%08x, 0x%08x, 0x%08x", args[0], args[1], args[2], args[3]);
        return "kernel entered at " + at + after + s;
    }
    case ending_kind::halted:
        return "halted at " + at + after;
    case ending_kind::stopped:
        return "stopped at " + at + after;
    case ending_kind::budget_spent:
        return "still running at " + at + after + ", its budget of " + std::to_string(budget) + " spent";
    case ending_kind::fault:
        return "faulted at " + at + (word ? " (instruction " + hex(*word) + ")" : "") + after + ": " + reason;
    case ending_kind::waiting:
        return "executed wait at " + at + after + "; this board has no interrupt source to wake it";
    case ending_kind::returned:
        return "returned into the loader at " + at + after;
    case ending_kind::none:
        break;
    }
    return "not run";
}

}  // namespace board
