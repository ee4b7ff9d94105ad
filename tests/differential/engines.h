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
    bool run(const cpu_state& in, cpu_state& out, std::string& error);

    std::vector<port_access> ports;
    // The vector of the interrupt or exception that stopped the last run, or -1. Unicorn
    // leaves delivery to its embedder: the run stops with eip at the faulting instruction (an
    // exception) or after it (int n), nothing pushed.
    int interrupt = -1;

private:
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
