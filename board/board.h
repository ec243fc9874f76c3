// The emulated board: a MIPS32 big-endian CPU (libunicorn) with kseg0 RAM, the
// SoC's UART, the boot firmware's load-and-jump, and the traces tests ask about.
#ifndef BOARD_BOARD_H
#define BOARD_BOARD_H
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "loader/memory_map.h"

namespace board {

// Set-up mistakes (a file that is not a boot image, a placement outside RAM,
// calls in the wrong order). What the guest does is reported as an ending.
struct error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The one loadable segment of a boot image, as the boot firmware sees it.
struct boot_segment {
    uint32_t vaddr = 0;          // p_vaddr
    uint32_t entry = 0;          // e_entry, inside the segment
    std::vector<uint8_t> bytes;  // the p_filesz bytes at p_offset
};

// ELF32 big-endian MIPS executable with exactly one PT_LOAD; throws error
// naming what is wrong otherwise.
boot_segment read_boot_image(const std::vector<uint8_t>& file);
boot_segment read_boot_image_file(const std::string& path);

// How the line status register answers. Each wait for THRE (a run of polls
// ending in a ready answer) sees `polls` busy answers before the ready one.
enum class lsr_mode { always_ready, ready_after_polls, never_ready };
struct lsr_script {
    lsr_mode mode = lsr_mode::always_ready;
    uint32_t polls = 0;
    uint32_t ready_value = 0x60;  // THRE and TEMT, as an idle 16550 shows
    uint32_t busy_value = 0x00;
};

struct uart_event {
    enum kind_t : uint8_t { lsr_read, thr_write } kind;
    uint32_t value;  // the LSR word returned, or the word stored into THR
};
// A UART access other than a 32-bit THR store or 32-bit LSR load: the board
// models nothing else of the UART, so a store is dropped and a load reads 0.
struct uart_stray {
    uint32_t offset;
    uint8_t size;
    bool write;
    uint32_t value;  // stored value, 0 for loads
    uint32_t pc;     // the instruction that made it
};

struct cp0_access {
    uint32_t pc;
    uint8_t reg, sel;
    bool write;      // mtc0; otherwise mfc0
    uint32_t value;  // written: the source register; read: what arrived
};
struct cache_op {
    uint32_t pc;
    uint8_t op;  // the 5-bit operation field
    uint32_t address;
};
// A line fetched as code while its last store had not been followed by a
// data-cache write-back (op 0x15) and then an instruction-cache invalidate
// (op 0x10).
struct coherence_violation {
    uint32_t line;
    uint32_t pc;        // start of the block that fetched it
    bool written_back;  // the write-back was done, the invalidate missing
};

struct named_range {
    std::string name;
    uint32_t begin, end;  // [begin, end)
};

// waiting: the CPU executed `wait`, and nothing on this board raises an
// interrupt to end it. returned: after the hand-off, code ran in the loader's
// copy at the link address again (a kernel returning through ra).
enum class ending_kind { none, kernel_entered, halted, budget_spent, fault, stopped, waiting, returned };
struct ending {
    ending_kind kind = ending_kind::none;
    // The kernel entry, the halt loop, the next instruction when the budget
    // ran out, the faulting instruction (the fetched address for a fetch
    // fault), the `wait`, or where the loader was entered again.
    uint32_t pc = 0;
    // Executed when it ended, counted from the start of boot(): after
    // follow_kernel the kernel's own share is this less the count at its
    // entry. A faulting instruction is not counted; a `wait` is.
    uint64_t instructions = 0;
    uint32_t args[4] = {};      // a0..a3 on kernel entry
    uint64_t budget = 0;        // the budget this run was given
    uint32_t fault_address = 0;
    std::optional<uint32_t> word;  // the faulting instruction, unless its fetch failed
    std::string reason;         // for faults
    // One line for people. For a run that follows another, since is the
    // count the first one ended at and own the words after the count.
    std::string describe(uint64_t since = 0, const char* own = "") const;
};

constexpr uint32_t default_args[4] = {0xA0A0A0A0, 0xA1A1A1A1, 0xA2A2A2A2, 0xA3A3A3A3};
// How far board-run follows a kernel unless told otherwise: the demo kernel
// needs a few thousand instructions, a real one gets well into its start-up.
constexpr uint64_t default_kernel_instructions = 20000000;
// What every other general register holds on entry: 0xDEAD0000 + its number.
constexpr uint32_t garbage_register(unsigned n) { return 0xDEAD0000u + n; }

struct options {
    uint32_t ram_size = 64u << 20;          // at physical 0, a multiple of 4 KiB up to 256 MiB
    uint32_t kernel_entry = mm::kernel_load_address;
    uint32_t link_address = mm::link_address;
    uint64_t max_instructions = 4000000000ull;  // budget of boot()
    lsr_script lsr;
    std::optional<uint32_t> status;         // CP0 Status on entry, as is
    std::optional<uint32_t> config;         // CP0 Config on entry; only K0 takes
    // Until the board follows single instructions (the kernel, the last
    // block of a budget), CACHE/SYNC/MTC0/MFC0 are traced in this many bytes
    // from the start of the placed segment and of its copy at the link
    // address; from then on, everywhere.
    uint32_t trace_bytes = 8192;
    std::vector<named_range> ranges;        // per-range instruction counts
    // End the boot (ending stopped) when a block starts here, before it runs:
    // lets tests look at the machine as a routine is entered.
    std::optional<uint32_t> stop_at;
    std::function<void(uint8_t)> on_console;  // each console byte as it goes out
};

class machine {
public:
    explicit machine(options opts = {});
    ~machine();
    machine(const machine&) = delete;
    machine& operator=(const machine&) = delete;

    // The boot firmware's part: place the segment (at its vaddr unless told
    // otherwise), choose a0..a3, then boot() enters it.
    void load(const boot_segment& segment, std::optional<uint32_t> placement = {});
    void set_args(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);

    // Runs until the kernel entry is reached after code ran at or above the
    // link address, a branch to itself, the budget, a fault or a `wait`.
    // Until then RAM is used through kseg0 only, as the loader's own road
    // does: RAM through kseg1 or kuseg is a fault here, though the SoC
    // allows it.
    ending boot();
    // After kernel_entered: go on for up to n more instructions. The kernel
    // may jump back to its entry without that counting as a new entry, and
    // may use RAM through kseg1, uncached; it ends halted, budget_spent,
    // fault, waiting, returned or, at options.stop_at, stopped.
    ending follow_kernel(uint64_t n);

    // Guest memory (kseg0 addresses), big-endian words.
    void write(uint32_t address, const void* data, size_t size);
    void read(uint32_t address, void* data, size_t size) const;
    std::vector<uint8_t> read(uint32_t address, size_t size) const;
    uint32_t read_word(uint32_t address) const;
    void write_word(uint32_t address, uint32_t value);

    uint32_t reg(unsigned n) const;  // general register n
    uint32_t pc() const;
    uint32_t status() const;         // CP0 Status now
    uint32_t status_at_entry() const;
    uint32_t config_at_entry() const;  // CP0 Config as the segment found it

    // Instructions executed, exactly. Blocks that run whole are counted whole;
    // the kernel, and a budget ending inside a block, are followed one
    // instruction at a time; a fault or stray UART access during boot() is
    // found again by a second boot that does so from the start.
    uint64_t instructions() const;
    // One per options.ranges, counted by blocks: a block cut short by a
    // fault or the budget counts whole.
    const std::vector<uint64_t>& range_counts() const;

    const std::string& console() const;
    const std::vector<uart_event>& uart_log() const;
    const std::vector<uart_stray>& uart_strays() const;

    const std::vector<cp0_access>& cp0_trace() const;
    const std::vector<cache_op>& cache_trace() const;
    const std::vector<uint32_t>& sync_trace() const;  // pc of each sync

    // CPU stores into RAM (through kseg0, or kseg1 after the hand-off),
    // byte by byte.
    uint64_t store_count() const;
    bool stored_in(uint32_t begin, uint32_t end) const;
    std::vector<uint32_t> stored_lines(uint32_t begin, uint32_t end) const;
    // Maximal runs [first, second) of stored bytes within [begin, end).
    std::vector<std::pair<uint32_t, uint32_t>> stored_spans(uint32_t begin, uint32_t end) const;

    const std::vector<coherence_violation>& violations() const;
    // Lines in [begin, end) stored since their last complete write-back and
    // invalidate: what would still be stale if fetched now.
    std::vector<uint32_t> unmaintained_lines(uint32_t begin, uint32_t end) const;

    const options& settings() const;
    struct impl;

private:
    ending boot_again();
    std::unique_ptr<impl> p_;
};

}  // namespace board

#endif
