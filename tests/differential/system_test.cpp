// The system instructions in protected mode against Unicorn: segment loads with selectors of
// every kind and the faults they raise, far jumps through code segments and a call gate,
// lar/lsl/verr/verw over the same selectors, arpl, the table and machine-status registers.
// Unicorn names a fault's vector, not its error code: its frame is made with the error code
// the manual gives, so that the comparison of memory checks the core's; each fault's vector and
// error code are also checked against the manual directly.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "coverage.h"
#include "machines.h"

namespace diff {
namespace {

constexpr int none = -1;
constexpr int np = 11, ss_fault = 12, gp = 13;
constexpr uint32_t code_at = 0x100, stack_at = 0x8000, data_at = 0x200;

struct system_case {
    std::string name;
    std::vector<uint8_t> code;
    uint32_t eax = 0x12345678, ecx = 0x9ABCDEF0;
    // Dwords at ds:data_at and at ss:stack_at (the top of the stack).
    std::vector<uint32_t> data, stack;
    int vector = none;     // the fault the manual says the code raises
    int64_t error = -1;    // and its error code
    uint32_t ends = 0;     // eip after the hlt that ends the case, when not the one after the code
    uint32_t undefined_eax = 0;  // bits of eax the manual leaves undefined
    // The forms it runs beyond the differential table's, as the coverage walk names them
    // ("0F00/2"; "/*" for every reg value, where reg names a register operand).
    std::string forms;
    // Where Unicorn departs from a 386, why: the case is then held to the manual alone.
    const char* unicorn_apart = nullptr;
};

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
}

// Loads of every segment register by mov, pop, lds/lss and a far jmp.
std::vector<system_case> segment_loads() {
    const std::vector<uint8_t> mov_ds = {0x8E, 0xD8}, mov_ss = {0x8E, 0xD0}, mov_es = {0x8E, 0xC0},
                               mov_fs = {0x8E, 0xE0}, mov_gs = {0x8E, 0xE8};
    struct row {
        const char* what;
        const std::vector<uint8_t>* op;
        uint16_t sel;
        int vector;
        int64_t error;
    };
    const row rows[] = {
        {"ds, read-only data", &mov_ds, sel_read_only, none, -1},
        {"ss, read-only data", &mov_ss, sel_read_only, gp, sel_read_only},
        {"ds, not present", &mov_ds, sel_not_present, np, sel_not_present},
        {"ss, not present", &mov_ss, sel_not_present, ss_fault, sel_not_present},
        {"es, execute-only code", &mov_es, sel_execute_only, gp, sel_execute_only},
        {"fs, readable conforming code", &mov_fs, sel_conforming, none, -1},
        {"gs, readable code", &mov_gs, seg_cs, none, -1},
        {"ss, readable code", &mov_ss, seg_cs, gp, seg_cs},
        {"ds, LDT descriptor", &mov_ds, sel_ldt, gp, sel_ldt},
        {"ds, TSS descriptor", &mov_ds, sel_tss, gp, sel_tss},
        {"ds, call gate", &mov_ds, sel_call_gate, gp, sel_call_gate},
        {"ds, zero descriptor", &mov_ds, sel_zero, gp, sel_zero},
        {"ds, beyond the GDT's limit", &mov_ds, sel_beyond, gp, sel_beyond},
        {"es, beyond the GDT's limit, RPL 3", &mov_es, sel_beyond | 3, gp, sel_beyond},
        {"ds, in the LDT with a null LDTR", &mov_ds, seg_ds | 4, gp, seg_ds | 4},
        {"ds, null", &mov_ds, 0, none, -1},
        {"es, null with RPL 3", &mov_es, 3, none, -1},
        {"ss, null", &mov_ss, 0, gp, 0},
        {"ss, null with RPL 3", &mov_ss, 3, gp, 0},
        {"ds, DPL 3 data", &mov_ds, sel_dpl3_data, none, -1},
        {"ss, DPL 3 data", &mov_ss, sel_dpl3_data, gp, sel_dpl3_data},
        {"ds, RPL 3 on DPL 0 data", &mov_ds, seg_ds | 3, gp, seg_ds},
        {"ds, RPL 3 on DPL 3 data", &mov_ds, sel_dpl3_data | 3, none, -1},
        {"ss, RPL 3 on DPL 0 data", &mov_ss, seg_ss | 3, gp, seg_ss},
        {"ss, 32-bit stack", &mov_ss, seg_ss | 8, none, -1},
        {"ds, expand-down data", &mov_ds, sel_expand_down, none, -1},
        {"ds, page-granular data", &mov_ds, sel_granular, none, -1},
    };
    std::vector<system_case> v;
    for (const row& r : rows) {
        system_case c;
        c.name = std::string("mov ") + r.what;
        c.code = *r.op;
        c.eax = 0xFFFF0000u | r.sel;
        c.vector = r.vector;
        c.error = r.error;
        v.push_back(c);
    }
    // The other loads take the same checks: a few of the faulting ones through each.
    struct other {
        const char* what;
        std::vector<uint8_t> code;
        uint16_t sel;
        int vector;
        int64_t error;
    };
    const other others[] = {
        {"pop ds, data", {0x1F}, seg_es, none, -1},
        {"pop ds, not present", {0x1F}, sel_not_present, np, sel_not_present},
        {"pop ss, read-only data", {0x17}, sel_read_only, gp, sel_read_only},
        {"pop fs, beyond the GDT's limit", {0x0F, 0xA1}, sel_beyond, gp, sel_beyond},
        {"lds ebx, data", {0xC5, 0x1D, 0x00, 0x02, 0, 0}, seg_gs, none, -1},
        {"lds ebx, execute-only code", {0xC5, 0x1D, 0x00, 0x02, 0, 0}, sel_execute_only, gp,
         sel_execute_only},
        {"lss esp, not present", {0x0F, 0xB2, 0x25, 0x00, 0x02, 0, 0}, sel_not_present, ss_fault,
         sel_not_present},
        {"lss esp, null", {0x0F, 0xB2, 0x25, 0x00, 0x02, 0, 0}, 0, gp, 0},
        {"lgs ebx, call gate", {0x0F, 0xB5, 0x1D, 0x00, 0x02, 0, 0}, sel_call_gate, gp,
         sel_call_gate},
    };
    for (const other& o : others) {
        system_case c;
        c.name = o.what;
        c.code = o.code;
        c.stack = {0xAAAA0000u | o.sel};
        c.data = {0x00004321, o.sel};
        c.vector = o.vector;
        c.error = o.error;
        v.push_back(c);
    }
    // jmp far sel:handler_ip: a 16-bit code segment, a call gate (whose own target is taken),
    // and the selectors a jump refuses.
    const struct {
        const char* what;
        uint16_t sel;
        int vector;
        int64_t error;
    } jumps[] = {
        {"16-bit code", seg_cs + 8, none, -1},
        {"a call gate", sel_call_gate, none, -1},
        {"data", seg_ds, gp, seg_ds},
        {"null", 0, gp, 0},
        {"RPL 3 on DPL 0 code", seg_cs | 3, gp, seg_cs},
        {"DPL 3 non-conforming code", sel_dpl3_code, gp, sel_dpl3_code},
        {"beyond the GDT's limit", sel_beyond, gp, sel_beyond},
        {"an LDT descriptor", sel_ldt, gp, sel_ldt},
    };
    for (const auto& j : jumps) {
        system_case c;
        c.name = std::string("jmp far to ") + j.what;
        // A 16-bit offset for the 16-bit segment: its hlt is at handler_ip in either case.
        c.code = {0xEA, uint8_t(handler_ip), uint8_t(handler_ip >> 8), 0, 0, uint8_t(j.sel),
                  uint8_t(j.sel >> 8)};
        c.vector = j.vector;
        c.error = j.error;
        if (j.vector < 0) c.ends = handler_ip + 1;
        v.push_back(c);
    }
    return v;
}

// lar, lsl, verr, verw over selectors of every kind, none of which faults.
std::vector<system_case> access_checks() {
    const uint16_t sels[] = {seg_ds, seg_ds | 3, seg_cs, seg_cs | 3, seg_ss | 8, sel_read_only,
                             sel_not_present, sel_execute_only, sel_dpl3_data, sel_dpl3_data | 3,
                             sel_ldt, sel_tss, sel_call_gate, sel_conforming, sel_conforming | 3,
                             sel_granular, sel_dpl3_code, sel_expand_down, sel_zero, sel_beyond,
                             0, 3, seg_ds | 4};
    const struct {
        const char* name;
        std::vector<uint8_t> code;
        const char* forms;
    } ops[] = {
        {"lar eax,ecx", {0x0F, 0x02, 0xC1}, "0F02/*"}, {"lar ax,cx", {0x66, 0x0F, 0x02, 0xC1}, ""},
        {"lsl eax,ecx", {0x0F, 0x03, 0xC1}, "0F03/*"}, {"lsl ax,cx", {0x66, 0x0F, 0x03, 0xC1}, ""},
        {"verr cx", {0x0F, 0x00, 0xE1}, "0F00/4"},     {"verw cx", {0x0F, 0x00, 0xE9}, "0F00/5"},
        {"lar eax,[ebx]", {0x0F, 0x02, 0x03}, ""},
    };
    std::vector<system_case> v;
    for (const auto& op : ops)
        for (uint16_t s : sels) {
            system_case c;
            c.name = std::string(op.name) + " with " + hex(s);
            c.code = op.code;
            c.forms = op.forms;
            c.ecx = 0x55550000u | s;
            c.data = {s};
            v.push_back(c);
        }
    return v;
}

// arpl, and the stores and loads of the table and machine-status registers.
std::vector<system_case> registers() {
    std::vector<system_case> v;
    for (const auto& [dest, src] : {std::pair{0x2000u, 0x1003u}, {0x2003u, 0x1001u}, {0x2002u, 0x2002u}}) {
        system_case c;
        c.name = "arpl cx,ax " + hex(dest) + "," + hex(src);
        c.code = {0x63, 0xC1};
        c.forms = "63/*";
        c.ecx = 0x77770000u | dest;
        c.eax = 0x88880000u | src;
        v.push_back(c);
        c.name = "arpl [ebx],ax " + hex(dest) + "," + hex(src);
        c.code = {0x63, 0x03};
        c.data = {0x66660000u | dest};
        v.push_back(c);
    }
    const struct {
        const char* name;
        std::vector<uint8_t> code;
        std::vector<uint32_t> data;
        const char* forms;
        uint32_t eax = 0x12345678;
        int vector = none;
        int64_t error = -1;
        const char* unicorn_apart = nullptr;
    } rows[] = {
        {"sgdt [ebx]", {0x0F, 0x01, 0x03}, {}, "0F01/0"},
        {"sidt [ebx]", {0x0F, 0x01, 0x0B}, {}, "0F01/1"},
        {"sldt ax; str cx", {0x0F, 0x00, 0xC0, 0x0F, 0x00, 0xC9}, {}, "0F00/0 0F00/1"},
        {"sldt [ebx]", {0x0F, 0x00, 0x03}, {}, "0F00/0"},
        // A 386 leaves the upper half of a 32-bit register smsw stores to undefined.
        {"smsw eax; smsw [ebx]", {0x0F, 0x01, 0xE0, 0x0F, 0x01, 0x23}, {}, "0F01/4"},
        {"mov eax,cr0", {0x0F, 0x20, 0xC0}, {}, "0F20/0"},
        {"lgdt [ebx]; sgdt [ebx+8]", {0x0F, 0x01, 0x13, 0x0F, 0x01, 0x43, 0x08}, {0xCDEF1234, 0x89AB},
         "0F01/2"},
        {"lidt [ebx]; sidt [ebx+8]", {0x0F, 0x01, 0x1B, 0x0F, 0x01, 0x4B, 0x08}, {0x00450FFF, 0x0012},
         "0F01/3"},
        // TS set, cleared by clts.
        {"mov cr0,ecx; clts; mov eax,cr0", {0x0F, 0x22, 0xC1, 0x0F, 0x06, 0x0F, 0x20, 0xC0}, {},
         "0F22/0 0F06"},
        {"lmsw [ebx]; smsw eax", {0x0F, 0x01, 0x33, 0x0F, 0x01, 0xE0}, {0xFFFF000F}, "0F01/6"},
        {"lldt ax; sldt cx", {0x0F, 0x00, 0xD0, 0x0F, 0x00, 0xC1}, {}, "0F00/2", sel_ldt},
        {"lldt ax, null", {0x0F, 0x00, 0xD0, 0x0F, 0x00, 0xC1}, {}, "", 0},
        {"lldt ax, data", {0x0F, 0x00, 0xD0}, {}, "", seg_ds, gp, seg_ds},
        {"lldt ax, beyond the GDT's limit", {0x0F, 0x00, 0xD0}, {}, "", sel_beyond, gp, sel_beyond},
        // ltr marks the TSS's descriptor busy in memory.
        {"ltr ax; str cx", {0x0F, 0x00, 0xD8, 0x0F, 0x00, 0xC9}, {}, "0F00/3", sel_tss},
        {"ltr ax, LDT descriptor", {0x0F, 0x00, 0xD8}, {}, "", sel_ldt, gp, sel_ldt},
        {"ltr ax, null", {0x0F, 0x00, 0xD8}, {}, "", 0, gp, 0,
         "Unicorn loads a null selector into the TR without the #GP(0) a 386 raises"},
        {"invlpg [ebx]", {0x0F, 0x01, 0x3B}, {}, "0F01/7"},
        {"invd; wbinvd", {0x0F, 0x08, 0x0F, 0x09}, {}, "0F08 0F09"},
        {"mov cr2,eax; mov ecx,cr2", {0x0F, 0x22, 0xD0, 0x0F, 0x20, 0xD1}, {}, "0F22/2 0F20/2"},
        {"mov cr3,eax; mov ecx,cr3", {0x0F, 0x22, 0xD8, 0x0F, 0x20, 0xD9}, {}, "0F22/3 0F20/3",
         0x00123000},
        {"mov dr0,eax; mov ecx,dr0", {0x0F, 0x23, 0xC0, 0x0F, 0x21, 0xC1}, {}, "0F23/0 0F21/0"},
        {"mov dr1,eax; mov ecx,dr1", {0x0F, 0x23, 0xC8, 0x0F, 0x21, 0xC9}, {}, "0F23/1 0F21/1"},
        {"mov dr2,eax; mov ecx,dr2", {0x0F, 0x23, 0xD0, 0x0F, 0x21, 0xD1}, {}, "0F23/2 0F21/2"},
        {"mov dr3,eax; mov ecx,dr3", {0x0F, 0x23, 0xD8, 0x0F, 0x21, 0xD9}, {}, "0F23/3 0F21/3"},
    };
    for (const auto& r : rows) {
        system_case c;
        c.name = r.name;
        c.code = r.code;
        c.forms = r.forms;
        c.eax = r.eax;
        c.ecx = cr0_protected | 0x8;
        c.data = r.data;
        c.vector = r.vector;
        c.error = r.error;
        c.unicorn_apart = r.unicorn_apart;
        if (c.name.find("smsw eax") != std::string::npos) c.undefined_eax = 0xFFFF0000u;
        v.push_back(c);
    }
    return v;
}

test_case to_case(const system_case& s, uint8_t* mem_a, uint8_t* mem_b) {
    test_case c;
    c.code = s.code;
    c.o32 = c.a32 = true;
    c.error_code = s.vector >= 0 ? s.error : -1;
    c.ignore[0] = s.undefined_eax;
    cpu_state& st = c.start;
    st = cpu_state{{s.eax, s.ecx, 0x0BADF00D, data_at, stack_at, 0x0000BEEF, 0x40, 0x80},
                   {seg_es, seg_cs, seg_ss, seg_ds, seg_fs, seg_gs},
                   code_at,
                   0x2};
    auto put = [&](uint32_t at, const std::vector<uint32_t>& dwords) {
        for (size_t k = 0; k < dwords.size(); ++k)
            for (uint32_t b = 0; b < 4; ++b)
                mem_a[at + 4 * k + b] = mem_b[at + 4 * k + b] = uint8_t(dwords[k] >> (8 * b));
        c.windows.push_back({at, at + 4 * uint32_t(dwords.size())});
    };
    put(segment_base(seg_ds) + data_at, s.data.empty() ? std::vector<uint32_t>{0, 0, 0, 0} : s.data);
    put(segment_base(seg_ss) + stack_at, s.stack.empty() ? std::vector<uint32_t>{0} : s.stack);
    return c;
}

void PrintTo(const system_case& s, std::ostream* os) { *os << s.name; }

class system_instructions : public ::testing::TestWithParam<system_case> {};

TEST_P(system_instructions, agree_with_unicorn_and_fault_as_the_manual_says) {
    machines& m = machines::get();
    ASSERT_TRUE(m.ok()) << m.error();
    const system_case& s = GetParam();
    const test_case c = to_case(s, m.uc.memory(), m.core.memory());
    cpu_state after{};
    uint32_t frame[4] = {};  // the core's: error code, eip, cs, eflags
    const std::vector<std::string> d = m.run(c, [&](const cpu_state& core, const uint8_t* memory) {
        after = core;
        const uint32_t at = segment_base(core.sregs[2]) + (core.regs[4] & 0xFFFF);
        if (at + sizeof frame <= memsize) std::memcpy(frame, memory + at, sizeof frame);
    });
    std::string r;
    for (const std::string& line : d) r += "\n  " + line;
    if (!s.unicorn_apart) {
        EXPECT_TRUE(d.empty()) << s.name << ": differences (unicorn / core):" << r;
    }
    if (s.vector < 0) {
        const uint32_t ends = s.ends ? s.ends : code_at + uint32_t(s.code.size()) + 1;
        EXPECT_EQ(after.eip, ends) << "stopped elsewhere: a fault that none expects?";
        return;
    }
    EXPECT_EQ(after.eip, uint32_t(handler_ip - 48 + s.vector + 1)) << "stopped in another vector's handler";
    EXPECT_EQ(frame[0], uint32_t(s.error)) << "error code";
    EXPECT_EQ(frame[1], code_at) << "eip pushed: the faulting instruction's";
    EXPECT_EQ(frame[2] & 0xFFFF, seg_cs) << "cs pushed";
}

std::vector<system_case> all_system_cases() {
    std::vector<system_case> v = segment_loads();
    for (auto& part : {access_checks(), registers()}) v.insert(v.end(), part.begin(), part.end());
    return v;
}

}  // namespace

std::set<std::string> system_forms() {
    std::set<std::string> forms;
    for (const system_case& c : all_system_cases()) {
        size_t at = 0;
        while (at < c.forms.size()) {
            size_t end = c.forms.find(' ', at);
            if (end == std::string::npos) end = c.forms.size();
            const std::string f = c.forms.substr(at, end - at);
            if (f.size() > 2 && f.compare(f.size() - 2, 2, "/*") == 0)
                for (int reg = 0; reg < 8; ++reg) forms.insert(f.substr(0, f.size() - 1) + std::to_string(reg));
            else if (!f.empty())
                forms.insert(f);
            at = end + 1;
        }
    }
    return forms;
}

namespace {

INSTANTIATE_TEST_SUITE_P(cases, system_instructions, ::testing::ValuesIn(all_system_cases()),
                         [](const ::testing::TestParamInfo<system_case>& info) {
                             std::string n;
                             for (char ch : info.param.name)
                                 n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n + "_" + std::to_string(info.index);
                         });

}  // namespace

}  // namespace diff
