// The machine is driven through vm.h alone, as an embedding program would drive it.
#include "harness.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "vm.h"

namespace harness {

namespace {

// Where each recorded register lives in the machine: cpuregs for the general registers,
// cpusregs for the segment registers.
struct place {
    bool segment;
    int slot;
};
constexpr place places[] = {
    {false, 0}, {false, 3}, {false, 1}, {false, 2},  // ax bx cx dx
    {true, 1},  {true, 2},  {true, 3},  {true, 0},   // cs ss ds es
    {false, 4}, {false, 5}, {false, 6}, {false, 7},  // sp bp si di
};
constexpr int general_order[8] = {moo::ax, moo::cx, moo::dx, moo::bx, moo::sp, moo::bp, moo::si, moo::di};
constexpr const char* sreg_names[6] = {"es", "cs", "ss", "ds", "fs", "gs"};
constexpr int sreg_order[4] = {moo::es, moo::cs, moo::ss, moo::ds};

// The flag bits a 16-bit real-mode machine defines below IOPL; 12-15 are never compared.
constexpr uint32_t compared_flags = 0x0FFF;
constexpr const char* flag_names[12] = {"CF", "bit1", "PF", "bit3", "AF", "bit5",
                                        "ZF", "SF",   "TF", "IF",   "DF", "OF"};

Device port_device;

struct {
    uint64_t hook_calls = 0;
    uint64_t limit = 0;
    const std::vector<moo::port_byte>* recorded_reads = nullptr;
    size_t next_read = 0;
    outcome* current = nullptr;
} run_state;

void count_instruction() {
    if (++run_state.hook_calls >= run_state.limit) vmrun = 0;
}

// Reads are served from the recorded bus values in bus order, a byte at a time, so that a
// word access and two byte accesses take the same bytes; past the recording the bus floats.
uint32_t on_port(Device*, uint32_t port, uint32_t size, int write, uint32_t value) {
    uint32_t result = 0;
    for (uint32_t k = 0; k < size; ++k) {
        const auto p = static_cast<uint16_t>(port + k);
        if (write) {
            run_state.current->writes.push_back({p, static_cast<uint8_t>(value >> (8 * k))});
        } else {
            run_state.current->read_ports.push_back(p);
            const auto& recorded = *run_state.recorded_reads;
            const uint8_t b = run_state.next_read < recorded.size() ? recorded[run_state.next_read++].value : 0xFF;
            result |= uint32_t{b} << (8 * k);
        }
    }
    return result;
}

uint16_t expected_reg(const moo::test& t, int r) {
    return t.fina.has(static_cast<moo::reg>(r)) ? t.fina.regs[r] : t.init.regs[r];
}

std::string hex(uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, v);
    return buf;
}

// A register's value with four digits, or eight when the high half is in use.
std::string reg_text(uint32_t v) { return hex(v, v > 0xFFFF ? 8 : 4); }

std::string ports_text(const std::vector<uint16_t>& ports) {
    std::string s = "[";
    for (size_t k = 0; k < ports.size() && k < 16; ++k) {
        if (k) s += ' ';
        s += hex(ports[k], 4);
    }
    if (ports.size() > 16) s += " ... " + std::to_string(ports.size()) + " in all";
    return s + "]";
}

std::string bytes_text(const std::vector<moo::port_byte>& bytes) {
    std::string s = "[";
    for (size_t k = 0; k < bytes.size() && k < 16; ++k) {
        if (k) s += ' ';
        s += hex(bytes[k].port, 4) + "=" + hex(bytes[k].value, 2);
    }
    if (bytes.size() > 16) s += " ... " + std::to_string(bytes.size()) + " in all";
    return s + "]";
}

// The 64 KiB windows of the given segment bases, merged, within guest memory.
std::vector<std::pair<uint32_t, uint32_t>> windows(std::vector<uint32_t> segments) {
    std::sort(segments.begin(), segments.end());
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t s : segments) {
        const uint32_t lo = s * 16, hi = std::min(lo + 0x10000, vmmemsize);
        if (lo >= hi) continue;
        if (!out.empty() && lo <= out.back().second)
            out.back().second = std::max(out.back().second, hi);
        else
            out.emplace_back(lo, hi);
    }
    return out;
}

// Calls found(address) for every non-zero byte in [lo, hi) and clears it. Clean memory is all
// zero, so most blocks are passed over by one wide test.
template <typename Found>
void scan_and_clear(uint32_t lo, uint32_t hi, Found found) {
    constexpr uint32_t block = 64;
    uint32_t a = lo;
    for (; a + block <= hi; a += block) {
        uint64_t words[block / 8];
        std::memcpy(words, vmmemaddr + a, block);
        uint64_t any = 0;
        for (uint64_t w : words) any |= w;
        if (!any) continue;
        for (uint32_t k = a; k < a + block; ++k)
            if (vmmemaddr[k]) found(k);
        std::memset(vmmemaddr + a, 0, block);
    }
    for (; a < hi; ++a)
        if (vmmemaddr[a]) {
            found(a);
            vmmemaddr[a] = 0;
        }
}

}  // namespace

uint64_t instruction_limit_of(const moo::test& t) {
    for (uint8_t b : t.bytes)
        if (b == 0xF2 || b == 0xF3) return rep_instruction_limit;
    return instruction_limit;
}

bool init(std::string& error) {
    const int32_t r = VMn_Init(memory_size, 0, 0, 12);
    if (r != 1) {
        error = "VMn_Init returned " + std::to_string(r);
        return false;
    }
    VMn_SetHostHook(count_instruction);
    if (!CreateHeap(256) || !AddRange(&port_device.ioranges, 0, 0xFFFF)) {
        error = "no range node for the port device";
        return false;
    }
    port_device.port = on_port;
    if (!AddDevice(&port_device)) {
        error = "AddDevice refused the port device";
        return false;
    }
    return true;
}

void close() {
    VMn_Close();
    VMn_ForgetDevices();
    FreeHeap();
    port_device = Device{};
}

outcome run(const moo::test& t, const std::vector<moo::port_byte>& recorded_reads) {
    outcome o;
    for (int r = 0; r < moo::ip; ++r) {
        const place& p = places[r];
        if (p.segment)
            cpusregs[p.slot] = t.init.regs[r];
        else
            cpuregs[p.slot] = t.init.regs[r];
    }
    cpusregs[4] = cpusregs[5] = 0;
    eip = t.init.regs[moo::ip];
    // IOPL and NT cannot be set in real mode; the recording's initial values carry noise there.
    eflags = t.init.regs[moo::flags] & compared_flags;
    for (const moo::ram_byte& b : t.init.ram)
        if (b.address < vmmemsize) vmmemaddr[b.address] = b.value;

    run_state.hook_calls = 0;
    run_state.limit = o.limit = instruction_limit_of(t);
    run_state.recorded_reads = &recorded_reads;
    run_state.next_read = 0;
    run_state.current = &o;
    vmhalted = 0;
    vmrun = 1;
    VMn_Start();
    run_state.current = nullptr;

    o.halted = vmhalted != 0;
    o.hit_limit = run_state.hook_calls >= o.limit;
    std::memcpy(o.regs, cpuregs, sizeof o.regs);
    std::memcpy(o.sregs, cpusregs, sizeof o.sregs);
    o.eip = eip;
    o.eflags = eflags;
    return o;
}

std::vector<std::string> compare_and_clean(const moo::test& t, uint16_t flags_mask, const outcome& o,
                                           const moo::port_traffic& recorded) {
    std::vector<std::string> diffs;
    if (!o.halted)
        diffs.push_back(o.hit_limit ? "did not halt within " + std::to_string(o.limit) + " instructions"
                                    : "stopped without halting");

    for (int k = 0; k < 8; ++k) {
        const int r = general_order[k];
        const uint32_t want = expected_reg(t, r);
        if (o.regs[k] != want)
            diffs.push_back(std::string(moo::reg_names[r]) + ": expected " + reg_text(want) + ", got " + reg_text(o.regs[k]));
    }
    for (int k = 0; k < 6; ++k) {
        const uint16_t want = k < 4 ? expected_reg(t, sreg_order[k]) : 0;
        if (o.sregs[k] != want)
            diffs.push_back(std::string(sreg_names[k]) + ": expected " + hex(want, 4) + ", got " + hex(o.sregs[k], 4));
    }
    const uint32_t want_ip = expected_reg(t, moo::ip);
    if (o.eip != want_ip) diffs.push_back("ip: expected " + reg_text(want_ip) + ", got " + reg_text(o.eip));
    const uint32_t want_flags = expected_reg(t, moo::flags);
    const uint32_t flag_diff = (want_flags ^ o.eflags) & flags_mask & compared_flags;
    for (int b = 0; b < 12; ++b)
        if ((flag_diff >> b) & 1)
            diffs.push_back(std::string("flag ") + flag_names[b] + ": expected " + std::to_string((want_flags >> b) & 1) +
                            ", got " + std::to_string((o.eflags >> b) & 1));

    // The final state lists only the bytes that changed: every other initial byte must have
    // kept its value, and every byte outside the initial list that was written is listed.
    std::unordered_map<uint32_t, uint8_t> expected;
    for (const moo::ram_byte& b : t.init.ram) expected[b.address] = b.value;
    for (const moo::ram_byte& b : t.fina.ram) expected[b.address] = b.value;
    std::vector<std::pair<uint32_t, std::string>> memory;
    for (const auto& [a, want] : expected) {
        if (a >= vmmemsize) {
            memory.emplace_back(a, "ram " + hex(a, 6) + ": beyond guest memory");
            continue;
        }
        if (vmmemaddr[a] != want)
            memory.emplace_back(a, "ram " + hex(a, 6) + ": expected " + hex(want, 2) + ", got " + hex(vmmemaddr[a], 2));
    }
    std::vector<uint32_t> segments{o.sregs, o.sregs + 6};
    for (int r : sreg_order) {
        segments.push_back(t.init.regs[r]);
        segments.push_back(expected_reg(t, r));
    }
    uint32_t unlisted = 0;
    for (const auto& [lo, hi] : windows(segments))
        scan_and_clear(lo, hi, [&](uint32_t a) {
            if (expected.count(a)) return;
            if (++unlisted <= 16)
                memory.emplace_back(a, "ram " + hex(a, 6) + ": not written on the recorded processor, got " +
                                           hex(vmmemaddr[a], 2));
        });
    for (const auto& entry : expected)
        if (entry.first < vmmemsize) vmmemaddr[entry.first] = 0;
    std::sort(memory.begin(), memory.end());
    for (auto& m : memory) diffs.push_back(std::move(m.second));
    if (unlisted > 16) diffs.push_back("... " + std::to_string(unlisted) + " unlisted bytes written in all");
    // A run that went astray may have written anywhere; the windows are clean by now, so the
    // sweep finds only bytes beyond them (a whole sweep per test would be too slow).
    if (!o.halted)
        if (const uint32_t beyond = sweep_memory())
            diffs.push_back(std::to_string(beyond) + " bytes written outside the segment windows");

    std::vector<uint16_t> want_ports;
    for (const moo::port_byte& b : recorded.reads) want_ports.push_back(b.port);
    if (o.read_ports != want_ports)
        diffs.push_back("port reads: expected " + ports_text(want_ports) + ", got " + ports_text(o.read_ports));
    if (o.writes != recorded.writes)
        diffs.push_back("port writes: expected " + bytes_text(recorded.writes) + ", got " + bytes_text(o.writes));
    return diffs;
}

uint32_t sweep_memory() {
    uint32_t n = 0;
    scan_and_clear(0, vmmemsize, [&](uint32_t) { ++n; });
    return n;
}

std::string describe_initial(const moo::test& t) {
    std::string s;
    for (int r = 0; r < moo::reg_count; ++r) {
        if (r) s += ' ';
        s += std::string(moo::reg_names[r]) + "=" + hex(t.init.regs[r], 4);
    }
    s += "\n  initial ram:";
    for (size_t k = 0; k < t.init.ram.size(); ++k) {
        if (k == 48) {
            s += " ... ";
            s += std::to_string(t.init.ram.size()) + " bytes in all";
            break;
        }
        s += ' ';
        s += hex(t.init.ram[k].address, 6) + "=" + hex(t.init.ram[k].value, 2);
    }
    return s;
}

}  // namespace harness
