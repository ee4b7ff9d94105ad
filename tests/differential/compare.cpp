/*
 * Turns the outcomes of two runs of one case into readable lines, one for each difference that the
 * case's exclusions do not cover. Stop errors come first, then registers, segments, eip, flags,
 * memory and port traffic, with Unicorn's value printed before the core's. An empty list is what a
 * caller takes as agreement, so an exclusion has to be applied before a line is pushed. The
 * helpers keep no state; describe_state() stands apart from the comparison and prints a single
 * state for a report.
 */
#include "compare.h"

#include <cstdio>
#include <cstring>

namespace diff {

namespace {

const char* const reg_names[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
const char* const sreg_names[6] = {"es", "cs", "ss", "ds", "fs", "gs"};

// The digits argument is a minimum width: hex(0x3F, 4) gives 003F, while a wider value is printed
// in full rather than cut.
std::string hex(uint32_t v, int digits) {
    char b[16];
    std::snprintf(b, sizeof b, "%0*X", digits, v);
    return b;
}

std::string describe_ports(const std::vector<port_access>& p) {
    std::string s;
    for (const port_access& a : p)
        s += std::string(a.write ? " out " : " in ") + hex(a.port, 4) + "/" + std::to_string(a.size) +
             "=" + hex(a.value, 2 * a.size);
    return s.empty() ? " none" : s;
}

}  // namespace

std::string describe_state(const cpu_state& s) {
    std::string t;
    for (int k = 0; k < 8; ++k) t += std::string(reg_names[k]) + "=" + hex(s.regs[k], 8) + " ";
    for (int k = 0; k < 6; ++k) t += std::string(sreg_names[k]) + "=" + hex(s.sregs[k], 4) + " ";
    return t + "eip=" + hex(s.eip, 8) + " eflags=" + hex(s.eflags, 8);
}

std::vector<std::string> compare(const test_case& c, const outcome& u, const outcome& v) {
    std::vector<std::string> d;
    if (!u.error.empty()) d.push_back("unicorn: " + u.error);
    if (!v.error.empty()) d.push_back("core: " + v.error);
    for (int k = 0; k < 8; ++k) {
        // Ignored bits drop out of the test only: with ignore at FFFF0000, keep is 0000FFFF and a
        // difference in the upper half passes, yet a reported line still shows both whole values.
        const uint32_t keep = ~c.ignore[k];
        if ((u.cpu.regs[k] ^ v.cpu.regs[k]) & keep)
            d.push_back(std::string(reg_names[k]) + ": " + hex(u.cpu.regs[k], 8) + " / " +
                        hex(v.cpu.regs[k], 8) +
                        (c.ignore[k] ? " (bits " + hex(keep, 8) + " compared)" : ""));
    }
    for (int k = 0; k < 6; ++k)
        if (u.cpu.sregs[k] != v.cpu.sregs[k])
            d.push_back(std::string(sreg_names[k]) + ": " + hex(u.cpu.sregs[k], 4) + " / " +
                        hex(v.cpu.sregs[k], 4));
    if (u.cpu.eip != v.cpu.eip)
        d.push_back("eip (after the hlt): " + hex(u.cpu.eip, 8) + " / " + hex(v.cpu.eip, 8));
    const uint32_t fmask = ~c.undefined;
    if ((u.cpu.eflags ^ v.cpu.eflags) & fmask)
        d.push_back("eflags: " + hex(u.cpu.eflags, 8) + " / " + hex(v.cpu.eflags, 8) + " (differ in " +
                    hex((u.cpu.eflags ^ v.cpu.eflags) & fmask, 8) + ", not compared " +
                    hex(c.undefined, 8) + ")");
    // Equal memory, the usual result, skips the byte loop. A null pointer on either side means
    // memory is not compared.
    if (u.memory && v.memory && std::memcmp(u.memory, v.memory, memsize) != 0) {
        int shown = 0, total = 0;
        auto ignored = [&c](uint32_t a) {
            for (auto [lo, hi] : c.ignore_memory)
                if (a >= lo && a < hi) return true;
            return false;
        };
        // The scan goes on after 16 printed lines so that the total is right: 20 differing bytes
        // give 16 lines and "... 4 more bytes differ". Ignored bytes count in neither number.
        for (uint32_t a = 0; a < memsize; ++a) {
            if (u.memory[a] == v.memory[a] || ignored(a)) continue;
            ++total;
            if (shown < 16) {
                d.push_back("memory " + hex(a, 5) + ": " + hex(u.memory[a], 2) + " / " +
                            hex(v.memory[a], 2));
                ++shown;
            }
        }
        if (total > shown) d.push_back("... " + std::to_string(total - shown) + " more bytes differ");
    }
    if (u.ports != v.ports)
        d.push_back("ports:" + describe_ports(u.ports) + " /" + describe_ports(v.ports));
    return d;
}

}  // namespace diff
