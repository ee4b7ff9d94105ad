// The two machines of a test program, opened once per process over equal memory, and one case
// run on both.
#pragma once

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cases.h"
#include "compare.h"
#include "engines.h"

namespace diff {

// The two machines, opened once per process over equal memory: random bytes everywhere but
// the code segment (hlt throughout, so that whatever path an instruction takes ends at one)
// and the interrupt vectors (all to a hlt in it).
class machines {
public:
    static machines& get() {
        static machines m;
        return m;
    }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    unicorn_machine uc;
    core_machine core;

    // Returns the differences. `inspect` sees the core's final state and memory before the
    // two memories are made equal again.
    using inspector = std::function<void(const cpu_state& core, const uint8_t* core_memory)>;
    std::vector<std::string> run(const test_case& c, const inspector& inspect = nullptr) {
        uint8_t* um = uc.memory();
        uint8_t* cm = core.memory();
        const uint32_t at = segment_base(c.start.sregs[1]) + c.start.eip;
        const uint32_t n = uint32_t(c.code.size());
        std::memcpy(um + at, c.code.data(), n);
        std::memcpy(cm + at, c.code.data(), n);
        uc.forget_code(at, at + n + 1);

        outcome u, v;
        uc.run(c.start, u.cpu, u.error, c.error_code);
        core.run(c.start, v.cpu, 1000);
        if (!core.halted()) v.error = "no hlt reached within 1000 instructions";
        if (inspect) inspect(v.cpu, cm);
        u.memory = um;
        v.memory = cm;
        u.ports = uc.ports;
        v.ports = core.ports;
        // Compared with the instruction still in place: a write over it would show.
        std::vector<std::string> d = compare(c, u, v);
        // Both must start the next case from the same memory, excluded bytes included.
        if (!d.empty() || (!c.ignore_memory.empty() && std::memcmp(cm, um, memsize) != 0))
            std::memcpy(cm, um, memsize);
        std::memset(um + at, hlt, n);
        std::memset(cm + at, hlt, n);
        uc.forget_code(at, at + n + 1);
        return d;
    }

private:
    machines() {
        if (!uc.open(error_) || !core.open(error_)) return;
        std::mt19937_64 rng(0x5EED);
        uint8_t* um = uc.memory();
        for (uint32_t a = 0; a < memsize; ++a) um[a] = uint8_t(rng());
        prepare_memory(um);
        std::memcpy(core.memory(), um, memsize);
    }
    std::string error_;
};

}  // namespace diff
