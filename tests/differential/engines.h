// The two machines a differential case runs on: Unicorn, and the core driven only through vm.h.
// Both see the same 1 MiB + 64 KiB of guest memory and the same port values; each runs from the
// state it is given until the hlt that follows the instruction under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct uc_struct;
struct uc_context;

namespace diff {

constexpr uint32_t memsize = 0x110000;

// The mode every case of a test program runs in: real mode, or protected mode at CPL 0 with
// 32-bit code (each program defines it once). In protected mode the segment registers hold
// selectors of a GDT of the test's own (see cases.h) whose descriptors put each segment where
// real mode would, so that the same cases serve both.
extern const bool code32;

// The linear base of the segment a selector names: selector x 16 in real mode; in protected
// mode the descriptors for selector s and s + 8 share the base (s & FFF0h) x 16.
inline uint32_t segment_base(uint16_t selector) {
    return code32 ? uint32_t(selector & 0xFFF0u) * 16 : uint32_t(selector) * 16;
}

struct cpu_state {
    uint32_t regs[8];   // eax, ecx, edx, ebx, esp, ebp, esi, edi
    uint16_t sregs[6];  // es, cs, ss, ds, fs, gs
    uint32_t eip;
    uint32_t eflags;
};

struct port_access {
    uint32_t port;
    uint32_t size;
    bool write;
    uint32_t value;
    bool operator==(const port_access&) const = default;
};

// What a read of `size` bytes from `port` returns, in both machines: a fixed scramble of the
// port number, so that ports and widths that differ give values that differ.
uint32_t port_input(uint32_t port, uint32_t size);

class unicorn_machine {
public:
    unicorn_machine() = default;
    unicorn_machine(const unicorn_machine&) = delete;
    unicorn_machine& operator=(const unicorn_machine&) = delete;
    ~unicorn_machine();

    bool open(std::string& error);
    uint8_t* memory() { return mem_.data(); }
    ::uc_struct* handle() { return uc_; }
    // Drops the translations of code bytes that were changed behind Unicorn's back.
    void forget_code(uint32_t lo, uint32_t hi);
    // Returns false with a message if Unicorn stopped on an error rather than on the hlt.
    // Unicorn names an exception's vector, never its error code: in protected mode the frame
    // made here carries `error_code` when it is not negative, the one the case expects.
    bool run(const cpu_state& in, cpu_state& out, std::string& error, int64_t error_code = -1);

    std::vector<port_access> ports;
    // The vector of the interrupt or exception that stopped the last run, or -1. Unicorn
    // leaves delivery to its embedder: the run stops with eip at the faulting instruction (an
    // exception) or after it (int n), nothing pushed.
    int interrupt = -1;

private:
    bool deliver_protected(uint32_t vector, int64_t error_code);

    ::uc_struct* uc_ = nullptr;
    ::uc_context* fresh_ = nullptr;
    std::vector<uint8_t> mem_;
};

class core_machine {
public:
    bool open(std::string& error);
    uint8_t* memory();
    // Runs until the machine halts, or stops it after `limit` instructions.
    void run(const cpu_state& in, cpu_state& out, uint32_t limit);
    bool halted() const;

    std::vector<port_access> ports;
};

}  // namespace diff
