#include "engines.h"

#include <unicorn/unicorn.h>

#include <cstring>

#include "cases.h"
#include "vm.h"

namespace diff {

uint32_t port_input(uint32_t port, uint32_t size) {
    uint32_t h = (port + 1) * 0x9E3779B1u;
    h ^= h >> 15;
    h *= 0x85EBCA77u;
    h ^= h >> 13;
    return size == 4 ? h : h & ((1u << (8 * size)) - 1);
}

namespace {

constexpr int uc_regs[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                            UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
constexpr int uc_sregs[6] = {UC_X86_REG_ES, UC_X86_REG_CS, UC_X86_REG_SS,
                             UC_X86_REG_DS, UC_X86_REG_FS, UC_X86_REG_GS};

uint32_t on_uc_in(uc_engine*, uint32_t port, int size, void* user) {
    auto* self = static_cast<unicorn_machine*>(user);
    const uint32_t v = port_input(port, size);
    self->ports.push_back({port, uint32_t(size), false, v});
    return v;
}

void on_uc_out(uc_engine*, uint32_t port, int size, uint32_t value, void* user) {
    auto* self = static_cast<unicorn_machine*>(user);
    const uint32_t mask = size == 4 ? ~0u : (1u << (8 * size)) - 1;
    self->ports.push_back({port, uint32_t(size), true, value & mask});
}

void on_uc_interrupt(uc_engine* uc, uint32_t vector, void* user) {
    static_cast<unicorn_machine*>(user)->interrupt = int(vector);
    uc_emu_stop(uc);
}

}  // namespace

unicorn_machine::~unicorn_machine() {
    if (fresh_) uc_context_free(fresh_);
    if (uc_) uc_close(uc_);
}

bool unicorn_machine::open(std::string& error) {
    uc_err e = uc_open(UC_ARCH_X86, code32 ? UC_MODE_32 : UC_MODE_16, &uc_);
    if (e != UC_ERR_OK) {
        error = std::string("uc_open: ") + uc_strerror(e);
        uc_ = nullptr;
        return false;
    }
    mem_.assign(memsize, 0);
    // Host memory mapped in place, so that both machines' memory can be compared and set with
    // plain copies.
    e = uc_mem_map_ptr(uc_, 0, memsize, UC_PROT_ALL, mem_.data());
    uc_hook in_hook, out_hook, interrupt_hook;
    if (e == UC_ERR_OK)
        e = uc_hook_add(uc_, &in_hook, UC_HOOK_INSN, reinterpret_cast<void*>(on_uc_in), this, 1, 0,
                        UC_X86_INS_IN);
    if (e == UC_ERR_OK)
        e = uc_hook_add(uc_, &out_hook, UC_HOOK_INSN, reinterpret_cast<void*>(on_uc_out), this, 1,
                        0, UC_X86_INS_OUT);
    if (e == UC_ERR_OK)
        e = uc_hook_add(uc_, &interrupt_hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_uc_interrupt),
                        this, 1, 0);
    if (code32) {
        // Protected mode from the start, with the test's descriptor tables (segment registers
        // are loaded from them at every run).
        const uc_x86_mmr gdtr{0, gdt_base, gdt_limit, 0}, idtr{0, idt_base, idt_limit, 0};
        const uint64_t cr0 = cr0_protected;
        if (e == UC_ERR_OK) e = uc_reg_write(uc_, UC_X86_REG_GDTR, &gdtr);
        if (e == UC_ERR_OK) e = uc_reg_write(uc_, UC_X86_REG_IDTR, &idtr);
        if (e == UC_ERR_OK) e = uc_reg_write(uc_, UC_X86_REG_CR0, &cr0);
    }
    if (e == UC_ERR_OK) e = uc_context_alloc(uc_, &fresh_);
    if (e == UC_ERR_OK) e = uc_context_save(uc_, fresh_);
    if (e != UC_ERR_OK) error = std::string("unicorn set-up: ") + uc_strerror(e);
    return e == UC_ERR_OK;
}

void unicorn_machine::forget_code(uint32_t lo, uint32_t hi) { uc_ctl_remove_cache(uc_, lo, hi); }

namespace {

uint64_t descriptor_at(const uint8_t* mem, uint32_t at) {
    uint64_t d = 0;
    for (int k = 7; k >= 0; --k) d = d << 8 | mem[at + k];
    return d;
}

}  // namespace

// Unicorn stops at an interrupt in protected mode too: it is entered here as a 386 enters a
// 32-bit interrupt gate at the same level (EFLAGS, CS and EIP pushed as dwords, then the error
// code, IF, TF, NT and RF cleared), the stack's width by its B bit.
bool unicorn_machine::deliver_protected(uint32_t vector, int64_t error_code) {
    uint32_t esp = 0, ss = 0, cs = 0, ip = 0, flags = 0;
    uc_reg_read(uc_, UC_X86_REG_ESP, &esp);
    uc_reg_read(uc_, UC_X86_REG_SS, &ss);
    uc_reg_read(uc_, UC_X86_REG_CS, &cs);
    uc_reg_read(uc_, UC_X86_REG_EIP, &ip);
    uc_reg_read(uc_, UC_X86_REG_EFLAGS, &flags);
    const bool wide = descriptor_at(mem_.data(), gdt_base + (ss & 0xFFF8)) >> 54 & 1;
    const uint32_t base = segment_base(uint16_t(ss));
    uint32_t sp = wide ? esp : esp & 0xFFFF;
    std::vector<uint32_t> frame = {flags, cs, ip};
    if (error_code >= 0) frame.push_back(uint32_t(error_code));
    for (uint32_t v : frame) {
        sp = wide ? sp - 4 : (sp - 4) & 0xFFFF;
        if (base + sp + 4 > memsize) return false;
        std::memcpy(&mem_[base + sp], &v, 4);
    }
    esp = wide ? sp : (esp & 0xFFFF0000u) | sp;
    flags &= ~(0x100u | 0x200u | 0x4000u | 0x10000u);
    const uint64_t gate = descriptor_at(mem_.data(), idt_base + 8 * vector);
    const uint32_t new_ip = uint32_t(gate & 0xFFFF) | uint32_t(gate >> 32 & 0xFFFF0000u);
    const uint32_t new_cs = uint32_t(gate >> 16 & 0xFFFF);
    uc_reg_write(uc_, UC_X86_REG_ESP, &esp);
    uc_reg_write(uc_, UC_X86_REG_EFLAGS, &flags);
    uc_reg_write(uc_, UC_X86_REG_CS, &new_cs);
    uc_reg_write(uc_, UC_X86_REG_EIP, &new_ip);
    return true;
}

bool unicorn_machine::run(const cpu_state& in, cpu_state& out, std::string& error,
                          int64_t error_code) {
    ports.clear();
    interrupt = -1;
    // Every run starts from the processor state as opened: an exception that a previous run
    // stopped at would otherwise stay pending in Unicorn and turn the next one into a double
    // fault.
    uc_context_restore(uc_, fresh_);
    for (int k = 0; k < 6; ++k) {
        uint32_t v = in.sregs[k];
        // In protected mode the write loads the descriptor, as a segment load does.
        const uc_err w = uc_reg_write(uc_, uc_sregs[k], &v);
        if (w != UC_ERR_OK) {
            error = std::string("Unicorn refused a segment register: ") + uc_strerror(w);
            return false;
        }
    }
    for (int k = 0; k < 8; ++k) uc_reg_write(uc_, uc_regs[k], &in.regs[k]);
    uc_reg_write(uc_, UC_X86_REG_EFLAGS, &in.eflags);
    uc_reg_write(uc_, UC_X86_REG_EIP, &in.eip);
    // The hlt after the instruction ends the run, the count only bounds a case that would not
    // reach one: with a count of 1 Unicorn would stop a rep string after its first element.
    // Unicorn takes the start as linear in 16-bit mode, as an offset in cs in 32-bit mode.
    const uint64_t begin = code32 ? in.eip : uint64_t{in.sregs[1]} * 16 + in.eip;
    uc_err e = uc_emu_start(uc_, begin, memsize - 1, 0, 1000);
    // Unicorn stops at an interrupt and leaves its delivery to the embedder: it is made here
    // as a real-mode processor makes it (FLAGS, CS and IP pushed, IF and TF cleared, CS:IP
    // from the vector), and the run goes on in the handler.
    const int first = interrupt;
    for (int n = 0; e == UC_ERR_OK && interrupt >= 0 && n < 4; ++n) {
        const uint32_t v = uint32_t(interrupt);
        interrupt = -1;
        if (code32) {
            if (!deliver_protected(v, n == 0 ? error_code : -1)) break;
            uint32_t at = 0;
            uc_reg_read(uc_, UC_X86_REG_EIP, &at);
            e = uc_emu_start(uc_, at, memsize - 1, 0, 1000);
            continue;
        }
        uint32_t esp = 0, ss = 0, cs = 0, ip = 0, flags = 0;
        uc_reg_read(uc_, UC_X86_REG_ESP, &esp);
        uc_reg_read(uc_, UC_X86_REG_SS, &ss);
        uc_reg_read(uc_, UC_X86_REG_CS, &cs);
        uc_reg_read(uc_, UC_X86_REG_EIP, &ip);
        uc_reg_read(uc_, UC_X86_REG_EFLAGS, &flags);
        uint16_t sp = uint16_t(esp);
        for (uint32_t word : {flags, cs, ip}) {
            sp = uint16_t(sp - 2);
            const uint32_t at = (ss & 0xFFFF) * 16 + sp;
            mem_[at] = uint8_t(word);
            mem_[at + 1] = uint8_t(word >> 8);
        }
        esp = (esp & 0xFFFF0000u) | sp;
        flags &= ~0x300u;
        const uint32_t new_ip = mem_[4 * v] | mem_[4 * v + 1] << 8;
        const uint32_t new_cs = mem_[4 * v + 2] | mem_[4 * v + 3] << 8;
        uc_reg_write(uc_, UC_X86_REG_ESP, &esp);
        uc_reg_write(uc_, UC_X86_REG_EFLAGS, &flags);
        uc_reg_write(uc_, UC_X86_REG_CS, &new_cs);
        uc_reg_write(uc_, UC_X86_REG_EIP, &new_ip);
        e = uc_emu_start(uc_, uint64_t{new_cs} * 16 + new_ip, memsize - 1, 0, 1000);
    }
    if (first >= 0) interrupt = first;
    for (int k = 0; k < 8; ++k) uc_reg_read(uc_, uc_regs[k], &out.regs[k]);
    for (int k = 0; k < 6; ++k) {
        uint32_t v = 0;
        uc_reg_read(uc_, uc_sregs[k], &v);
        out.sregs[k] = uint16_t(v);
    }
    uc_reg_read(uc_, UC_X86_REG_EIP, &out.eip);
    uc_reg_read(uc_, UC_X86_REG_EFLAGS, &out.eflags);
    if (e != UC_ERR_OK) {
        error = std::string("Unicorn stopped: ") + uc_strerror(e);
        return false;
    }
    return true;
}

namespace {

core_machine* activecore;
uint32_t coresteps;
uint32_t corelimit;
Device portdevice;

uint32_t on_core_port(Device*, uint32_t port, uint32_t size, int write, uint32_t value) {
    if (write) {
        const uint32_t mask = size == 4 ? ~0u : (1u << (8 * size)) - 1;
        activecore->ports.push_back({port, size, true, value & mask});
        return 0;
    }
    const uint32_t v = port_input(port, size);
    activecore->ports.push_back({port, size, false, v});
    return v;
}

void on_core_host() {
    if (++coresteps >= corelimit) vmrun = 0;
}

}  // namespace

bool core_machine::open(std::string& error) {
    activecore = this;
    // A host-service point after every instruction, so that a run can be cut off exactly.
    if (VMn_Init(memsize, 0, 0, 12) != 1 || !CreateHeap(256) ||
        !AddRange(&portdevice.ioranges, 0, 0xFFFF)) {
        error = "the core could not be set up";
        return false;
    }
    portdevice.port = on_core_port;
    if (!AddDevice(&portdevice)) {
        error = "the core refused the port device";
        return false;
    }
    VMn_SetHostHook(on_core_host);
    return true;
}

uint8_t* core_machine::memory() { return vmmemaddr; }

bool core_machine::halted() const { return vmhalted != 0; }

void core_machine::run(const cpu_state& in, cpu_state& out, uint32_t limit) {
    activecore = this;
    ports.clear();
    std::memcpy(cpuregs, in.regs, sizeof in.regs);
    if (code32) {
        crregs[0] = cr0_protected;
        vmgdtbase = gdt_base;
        vmgdtlimit = gdt_limit;
        vmidtbase = idt_base;
        vmidtlimit = idt_limit;
        // The caches as the loads of these selectors would leave them.
        for (uint32_t k = 0; k < 6; ++k) {
            const uint16_t sel = in.sregs[k];
            const uint64_t d = descriptor_at(vmmemaddr, gdt_base + (sel & 0xFFF8));
            VMSegment seg{};
            seg.selector = sel;
            seg.attributes = uint16_t((d >> 40) & 0xF0FF);
            seg.base = uint32_t((d >> 16) & 0xFFFFFF) | uint32_t(d >> 32 & 0xFF000000u);
            seg.limit = uint32_t(d & 0xFFFF) | uint32_t(d >> 32 & 0xF0000);
            if (d >> 55 & 1) seg.limit = seg.limit << 12 | 0xFFF;
            seg.usable = (sel & 0xFFFC) != 0;
            VMn_SetSegment(k, &seg);
        }
    } else {
        for (int k = 0; k < 6; ++k) cpusregs[k] = in.sregs[k];
    }
    eip = in.eip;
    eflags = in.eflags;
    coresteps = 0;
    corelimit = limit;
    vmhalted = 0;
    vmrun = 1;
    VMn_Start();
    std::memcpy(out.regs, cpuregs, sizeof out.regs);
    for (int k = 0; k < 6; ++k) out.sregs[k] = cpusregs[k];
    out.eip = eip;
    out.eflags = eflags;
}

}  // namespace diff
