// The core in 32-bit protected mode against Unicorn: a flat 32-bit code segment and flat data, a
// table of instruction forms run with random registers, flags and memory in both engines, and
// registers, the defined flags, eip and every byte of memory compared. Memory operands point into
// windows the cases fill at random (base registers there, index registers small), and the
// address-size prefix takes the 16-bit forms into the low 64 KiB.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vm.h"

namespace {

constexpr uint32_t kMemory = 0x140000;
constexpr uint32_t kCode = 0x100000;     // the instruction, then hlt
constexpr uint32_t kWindow = 0x108000;   // ebx and ebp point into it
constexpr uint32_t kStack = 0x130000;    // esp points below it
constexpr uint32_t kGdt = 0x13F000;

constexpr uint32_t CF = 0x1, PF = 0x4, AF = 0x10, ZF = 0x40, SF = 0x80, OF = 0x800, DF = 0x400;
constexpr uint32_t kStatus = CF | PF | AF | ZF | SF | OF;

struct Form {
    const char* name;
    std::vector<uint8_t> bytes;  // prefixes and all; immediates filled at random where 0xEE
    uint32_t undefined = 0;      // flags the instruction leaves undefined
    bool string = false;         // ecx a small count, esi and edi inside the window
};

// 32-bit forms (each also run with 66 where `sizes` says so, below).
const std::vector<Form>& forms() {
    static const std::vector<Form> table = {
        {"add [ebx],eax", {0x01, 0x03}},
        {"add eax,[ebp+esi*4+d8]", {0x03, 0x44, 0xB5, 0xEE}},
        {"adc ecx,[ebx+edi*2+d32]", {0x13, 0x8C, 0x7B, 0xEE, 0xEE, 0x00, 0x00}},
        {"sub [ebx+esi],dl", {0x28, 0x14, 0x33}},
        {"sbb edx,eax", {0x19, 0xC2}},
        {"and eax,imm32", {0x25, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"or [ebx],imm8s", {0x83, 0x0B, 0xEE}},
        {"xor [ebp+d8],imm32", {0x81, 0x75, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"cmp [ebx+esi*8],ecx", {0x39, 0x0C, 0xF3}},
        {"test [ebx],eax", {0x85, 0x03}},
        {"inc dword [ebx]", {0xFF, 0x03}},
        {"dec esi", {0x4E}},
        {"neg dword [ebx+edi]", {0xF7, 0x1C, 0x3B}},
        {"not ecx", {0xF7, 0xD1}},
        {"mov [ebx+esi*4],ecx", {0x89, 0x0C, 0xB3}},
        {"mov eax,[disp32]", {0xA1, 0x10, 0x00, 0x11, 0x00}},
        {"mov [ebx+d32],imm32", {0xC7, 0x83, 0xEE, 0xEE, 0x00, 0x00, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"movzx eax,byte [ebx]", {0x0F, 0xB6, 0x03}},
        {"movsx ecx,word [ebp+esi]", {0x0F, 0xBF, 0x4C, 0x35, 0x00}},
        {"lea eax,[ebx+ecx*8+d32]", {0x8D, 0x84, 0xCB, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"xchg [ebx],edx", {0x87, 0x13}},
        {"imul eax,[ebx],imm8", {0x6B, 0x03, 0xEE}, SF | ZF | AF | PF},
        {"imul ecx,edx", {0x0F, 0xAF, 0xCA}, SF | ZF | AF | PF},
        {"mul dword [ebx]", {0xF7, 0x23}, SF | ZF | AF | PF},
        {"shl dword [ebx],cl", {0xD3, 0x23}, OF | AF},
        {"sar eax,imm8", {0xC1, 0xF8, 0xEE}, OF | AF},
        {"rol edx,1", {0xD1, 0xC2}},
        {"shld [ebx],eax,imm8", {0x0F, 0xA4, 0x03, 0x07}, OF | AF},
        {"bswap esi", {0x0F, 0xCE}},
        {"setnz byte [ebx]", {0x0F, 0x95, 0x03}},
        {"cmovl eax,[ebx]", {0x0F, 0x4C, 0x03}},
        {"xadd [ebx],ecx", {0x0F, 0xC1, 0x0B}},
        {"cmpxchg [ebx],edx", {0x0F, 0xB1, 0x13}},
        {"bt eax,ecx", {0x0F, 0xA3, 0xC8}, OF | SF | ZF | AF | PF},
        {"push dword [ebx]", {0xFF, 0x33}},
        {"push imm8", {0x6A, 0xEE}},
        {"pop dword [ebx]", {0x8F, 0x03}},
        {"pushfd", {0x9C}},
        {"pushad", {0x60}},
        {"popad", {0x61}},
        {"enter 8,0", {0xC8, 0x08, 0x00, 0x00}},
        {"leave", {0xC9}},
        {"cwde", {0x98}},
        {"cdq", {0x99}},
        {"rep stosd", {0xF3, 0xAB}, 0, true},
        {"rep movsb", {0xF3, 0xA4}, 0, true},
        {"lodsd", {0xAD}, 0, true},
        {"repe cmpsb", {0xF3, 0xA6}, 0, true},
        {"scasd", {0xAF}, 0, true},
        // The address-size prefix takes the 16-bit forms.
        {"mov eax,[bx+si]", {0x67, 0x8B, 0x00}},
        {"add [bp+di+d8],ecx", {0x67, 0x01, 0x4B, 0xEE}},
        {"lea eax,[bx+d16]", {0x67, 0x8D, 0x87, 0xEE, 0xEE}},
        // The operand-size prefix takes the 16-bit operands.
        {"add [ebx],ax", {0x66, 0x01, 0x03}},
        {"mov cx,[ebp+esi*2]", {0x66, 0x8B, 0x4C, 0x75, 0x00}},
        {"push word [ebx]", {0x66, 0xFF, 0x33}},
        {"imul ax,imm16", {0x66, 0x69, 0xC0, 0xEE, 0xEE}, SF | ZF | AF | PF},
    };
    return table;
}

struct State {
    uint32_t regs[8];
    uint32_t eip, eflags;
};

class Unicorn32 {
public:
    bool open(std::vector<uint8_t>& memory) {
        if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc_) != UC_ERR_OK) return false;
        if (uc_mem_map_ptr(uc_, 0, kMemory, UC_PROT_ALL, memory.data()) != UC_ERR_OK) return false;
        return uc_context_alloc(uc_, &fresh_) == UC_ERR_OK && uc_context_save(uc_, fresh_) == UC_ERR_OK;
    }
    ~Unicorn32() {
        if (fresh_) uc_context_free(fresh_);
        if (uc_) uc_close(uc_);
    }
    bool run(const State& in, State& out, uint32_t stop_at) {
        uc_context_restore(uc_, fresh_);
        uc_ctl_remove_cache(uc_, kCode, kCode + 64);
        for (int k = 0; k < 8; ++k) uc_reg_write(uc_, regs_[k], &in.regs[k]);
        uc_reg_write(uc_, UC_X86_REG_EFLAGS, &in.eflags);
        const uc_err e = uc_emu_start(uc_, in.eip, stop_at, 0, 0);
        for (int k = 0; k < 8; ++k) uc_reg_read(uc_, regs_[k], &out.regs[k]);
        uc_reg_read(uc_, UC_X86_REG_EIP, &out.eip);
        uc_reg_read(uc_, UC_X86_REG_EFLAGS, &out.eflags);
        return e == UC_ERR_OK;
    }

private:
    uc_engine* uc_ = nullptr;
    uc_context* fresh_ = nullptr;
    static constexpr int regs_[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                     UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
};

// A GDT of our own in both engines' memory (08h code, 10h data, both 4 GiB, accessed), and the
// core's caches as it would load them.
void put_gdt(std::vector<uint8_t>& memory) {
    const uint64_t code = 0x00CF9B000000FFFFull, data = 0x00CF93000000FFFFull;
    std::memcpy(&memory[kGdt + 8], &code, 8);
    std::memcpy(&memory[kGdt + 16], &data, 8);
}
void core_flat() {
    vmgdtbase = kGdt;
    vmgdtlimit = 23;
    crregs[0] = 1;
    const VMSegment cs{0x08, 0xC09B, 0, 0xFFFFFFFF, 1};
    const VMSegment flat{0x10, 0xC093, 0, 0xFFFFFFFF, 1};
    VMn_SetSegment(1, &cs);
    for (uint32_t n : {0u, 2u, 3u, 4u, 5u}) VMn_SetSegment(n, &flat);
}

std::string hex(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "%08X", v);
    return s;
}

TEST(Protected32, InstructionFormsAgreeWithUnicornInAFlatSegment) {
    std::vector<uint8_t> uc_memory(kMemory);
    Unicorn32 unicorn;
    if (!unicorn.open(uc_memory)) GTEST_SKIP() << "Unicorn could not be set up in 32-bit mode";
    ASSERT_EQ(VMn_Init(kMemory, 1000, 0, 12), 1);
    std::mt19937 random(20);
    std::vector<uint8_t> start(kMemory);
    constexpr int kCases = 60;
    int compared = 0;
    for (const Form& f : forms()) {
        // Random memory in the windows, the rest zero, for the form's cases.
        std::fill(start.begin(), start.end(), 0);
        for (uint32_t base : {0u, kWindow})
            for (uint32_t a = base; a < base + 0x30000; a += 4) {
                const uint32_t v = random();
                std::memcpy(&start[a], &v, 4);
            }
        put_gdt(start);
        for (int k = 0; k < kCases; ++k) {
            // The instruction and a hlt at kCode.
            std::vector<uint8_t> bytes = f.bytes;
            for (uint8_t& b : bytes)
                if (b == 0xEE) b = static_cast<uint8_t>(random());
            std::memcpy(&start[kCode], bytes.data(), bytes.size());
            start[kCode + bytes.size()] = 0xF4;
            State in{};
            for (uint32_t& r : in.regs) r = random();
            in.regs[3] = kWindow + (random() & 0x7FFC);     // ebx
            in.regs[5] = kWindow + (random() & 0x7FFC);     // ebp
            in.regs[6] = random() & 0xFFF;                  // esi
            in.regs[7] = random() & 0xFFF;                  // edi
            in.regs[4] = kStack - 0x100 - (random() & 0x3FFC);
            if (f.string) {
                in.regs[1] = random() & 7;                  // ecx: a small count
                in.regs[6] = kWindow + (random() & 0x7FFC); // esi, edi inside the window
                in.regs[7] = kWindow + 0x8000 + (random() & 0x7FFC);
            }
            in.eflags = 0x2 | (random() & (kStatus | DF));
            in.eip = kCode;

            std::memcpy(uc_memory.data(), start.data(), kMemory);
            State uc_out{};
            ASSERT_TRUE(unicorn.run(in, uc_out, kCode + static_cast<uint32_t>(bytes.size()))) << f.name;

            std::memcpy(vmmemaddr, start.data(), kMemory);
            core_flat();
            std::memcpy(cpuregs, in.regs, sizeof in.regs);
            eflags = in.eflags;
            eip = in.eip;
            vmhalted = 0;
            const int32_t why = VMn_Run(100);
            ASSERT_EQ(why, VM_STOP_HALTED) << f.name;
            SCOPED_TRACE(std::string(f.name) + " case " + std::to_string(k));
            for (int r = 0; r < 8; ++r) EXPECT_EQ(hex(cpuregs[r]), hex(uc_out.regs[r])) << "register " << r;
            EXPECT_EQ(eip - 1, uc_out.eip);
            const uint32_t compared_flags = (kStatus | DF) & ~f.undefined;
            EXPECT_EQ(hex(eflags & compared_flags), hex(uc_out.eflags & compared_flags));
            const int differs = std::memcmp(vmmemaddr, uc_memory.data(), kMemory);
            EXPECT_EQ(differs, 0);
            if (differs != 0) {
                for (uint32_t a = 0; a < kMemory; ++a)
                    if (vmmemaddr[a] != uc_memory[a]) {
                        ADD_FAILURE() << "first difference at " << hex(a);
                        break;
                    }
            }
            if (::testing::Test::HasFailure()) return;
            ++compared;
        }
    }
    EXPECT_EQ(compared, kCases * static_cast<int>(forms().size()));
    VMn_Close();
}

}  // namespace
