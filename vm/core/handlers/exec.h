// What every instruction handler shares: operand access on the operands the loop resolved, the
// immediates, the flags, the stack, far transfers, faults and the real-mode interrupt entry.
//
// By the time a handler runs, the loop has placed its operands in param[0] (the destination)
// and param[1] (the source), and latched the effective address of its memory operand, if it
// has one, in ea_base and ea_offset: the SIB and displacement bytes are behind eip, and what
// is left of the instruction in the stream is its immediate. A handler reads and writes its
// operands through get/set below, which go to the register file or to the latched address, so
// a read-modify-write operand is one address computed once.
//
// Guest memory is reached through read_at/write_at: the real-mode segment limit (a word or
// dword that crosses offset FFFF faults with 13), then the memory-type map (RAM through the
// guarded path, devices through their access function).
//
// A fault ends the instruction at once: raise_fault jumps back to the loop (catch_fault below),
// which puts eip back on the instruction's first byte and enters the exception's vector.
#pragma once

#include <array>
#include <csetjmp>
#include <cstdint>

#include "../accessors.h"
#include "../core.h"
#include "layout.h"
#include "../segments.h"

// The small steps below are the body of every handler: they are always inlined, so that a
// handler is straight-line code over the register file and guest memory.
#define EXEC_INLINE [[gnu::always_inline]] inline

namespace exec {

// ---- Sizes: the handler families are templates over the size code (0 byte, 1 word, 2 dword).
template <unsigned S>
struct Size;
template <>
struct Size<0> {
    static constexpr unsigned bytes = 1, bits = 8;
    static constexpr uint32_t mask = 0xFF, msb = 0x80;
};
template <>
struct Size<1> {
    static constexpr unsigned bytes = 2, bits = 16;
    static constexpr uint32_t mask = 0xFFFF, msb = 0x8000;
};
template <>
struct Size<2> {
    static constexpr unsigned bytes = 4, bits = 32;
    static constexpr uint32_t mask = 0xFFFFFFFF, msb = 0x80000000;
};

// Sign extension of the low bits of a size to 32 bits.
template <unsigned S>
constexpr uint32_t sign_extend(uint32_t v) {
    if constexpr (S == 0) return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v)));
    else if constexpr (S == 1) return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v)));
    else return v;
}

// ---- Flags.
inline constexpr uint32_t CF = 0x0001, PF = 0x0004, AF = 0x0010, ZF = 0x0040, SF = 0x0080;
inline constexpr uint32_t TF = 0x0100, IF = 0x0200, DF = 0x0400, OF = 0x0800;
inline constexpr uint32_t ARITH = CF | PF | AF | ZF | SF | OF;
// The bits a real-mode popf or iret can change on a 386 (bit 1 always reads 1).
inline constexpr uint32_t WRITABLE = 0x7FD5;
inline constexpr uint32_t ALWAYS_ONE = 0x0002;
// The high flags that a dword popf or iret also changes (alignment check, the cpuid flag).
inline constexpr uint32_t AC = 0x00040000, ID = 0x00200000;
inline constexpr uint32_t WRITABLE_DWORD = WRITABLE | AC | ID;
// What a dword pushf stores: the flags popf can change and bit 1; VM and RF read as 0.
inline constexpr uint32_t PUSHED_DWORD = WRITABLE_DWORD | ALWAYS_ONE;
static_assert(PUSHED_DWORD == 0x00247FD7);

inline constexpr auto parity_table = [] {
    struct Table {
        uint8_t even[256];
    } t{};
    for (unsigned v = 0; v < 256; ++v) {
        unsigned ones = 0;
        for (unsigned b = v; b; b >>= 1) ones += b & 1;
        t.even[v] = (ones % 2 == 0) ? PF : 0;
    }
    return t;
}();

// SF, ZF and PF of a result.
template <unsigned S>
EXEC_INLINE uint32_t szp(uint32_t r) {
    r &= Size<S>::mask;
    return (r == 0 ? ZF : 0) | ((r & Size<S>::msb) ? SF : 0) | parity_table.even[r & 0xFF];
}
EXEC_INLINE void set_flags(uint32_t which, uint32_t values) { eflags = (eflags & ~which) | (values & which); }

// The flags of a + b + carry and of a - b - borrow, from the operands and the result.
template <unsigned S>
EXEC_INLINE uint32_t add_flags(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t r) {
    const uint64_t wide = uint64_t{a & Size<S>::mask} + (b & Size<S>::mask) + carry_in;
    return szp<S>(r) | ((wide >> Size<S>::bits) & 1 ? CF : 0) | ((a ^ b ^ r) & AF) |
           (((a ^ r) & (b ^ r) & Size<S>::msb) ? OF : 0);
}
template <unsigned S>
EXEC_INLINE uint32_t sub_flags(uint32_t a, uint32_t b, uint32_t borrow_in, uint32_t r) {
    const uint64_t taken = uint64_t{b & Size<S>::mask} + borrow_in;
    return szp<S>(r) | ((a & Size<S>::mask) < taken ? CF : 0) | ((a ^ b ^ r) & AF) |
           (((a ^ b) & (a ^ r) & Size<S>::msb) ? OF : 0);
}

// Add and subtract with carry or borrow in, the result and its six flags. On an x86-64 host
// its own adc and sbb compute exactly the guest's flags, read back with lahf and seto; other
// hosts take the formulas above. The conformance tests hold both to the recorded processor.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(X86VM_PORTABLE_FLAGS)
#define X86VM_HOST_FLAGS 1
// lahf leaves SF ZF AF PF CF in ah at their eflags positions.
EXEC_INLINE uint32_t host_flags(uint32_t ah_word, uint8_t overflow) {
    return ((ah_word >> 8) & (SF | ZF | AF | PF | CF)) | (overflow ? OF : 0);
}
#define X86VM_ALU(insn, w)                                                                  \
    asm("bt $0, %k[c]\n\t" insn " %" w "[b], %" w "[x]\n\tlahf\n\tseto %[o]"             \
        : [x] "+r"(x), "=a"(ah), [o] "=r"(o)                                               \
        : [b] "r"(b), [c] "r"(carry_in)                                                    \
        : "cc")
template <unsigned S>
EXEC_INLINE uint32_t add_carry(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t& f) {
    uint32_t x = a, ah;
    uint8_t o;
    if constexpr (S == 0) X86VM_ALU("adcb", "b");
    else if constexpr (S == 1) X86VM_ALU("adcw", "w");
    else X86VM_ALU("adcl", "k");
    f = host_flags(ah, o);
    return x & Size<S>::mask;
}
template <unsigned S>
EXEC_INLINE uint32_t sub_borrow(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t& f) {
    uint32_t x = a, ah;
    uint8_t o;
    if constexpr (S == 0) X86VM_ALU("sbbb", "b");
    else if constexpr (S == 1) X86VM_ALU("sbbw", "w");
    else X86VM_ALU("sbbl", "k");
    f = host_flags(ah, o);
    return x & Size<S>::mask;
}
#undef X86VM_ALU
// SF, ZF and PF of a result, as a logic operation leaves them.
template <unsigned S>
EXEC_INLINE uint32_t result_flags(uint32_t r) {
    uint32_t ah;
    if constexpr (S == 0) asm("testb %b[r], %b[r]\n\tlahf" : "=a"(ah) : [r] "q"(r) : "cc");
    else if constexpr (S == 1) asm("testw %w[r], %w[r]\n\tlahf" : "=a"(ah) : [r] "r"(r) : "cc");
    else asm("testl %k[r], %k[r]\n\tlahf" : "=a"(ah) : [r] "r"(r) : "cc");
    return (ah >> 8) & (SF | ZF | PF);
}
#else
template <unsigned S>
EXEC_INLINE uint32_t result_flags(uint32_t r) { return szp<S>(r); }
template <unsigned S>
EXEC_INLINE uint32_t add_carry(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t& f) {
    const uint32_t r = (a + b + carry_in) & Size<S>::mask;
    f = add_flags<S>(a, b, carry_in, r);
    return r;
}
template <unsigned S>
EXEC_INLINE uint32_t sub_borrow(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t& f) {
    const uint32_t r = (a - b - carry_in) & Size<S>::mask;
    f = sub_flags<S>(a, b, carry_in, r);
    return r;
}
#endif

// The one condition evaluator: the condition codes 0-15 of jcc, setcc, cmovcc (o, no, b, ae,
// e, ne, be, a, s, ns, p, np, l, ge, le, g).
EXEC_INLINE bool condition(unsigned code) {
    const uint32_t f = eflags;
    bool r;
    switch (code >> 1) {
        case 0: r = f & OF; break;
        case 1: r = f & CF; break;
        case 2: r = f & ZF; break;
        case 3: r = f & (CF | ZF); break;
        case 4: r = f & SF; break;
        case 5: r = f & PF; break;
        case 6: r = ((f & SF) != 0) != ((f & OF) != 0); break;
        default: r = (f & ZF) || (((f & SF) != 0) != ((f & OF) != 0)); break;
    }
    return r != (code & 1);
}

// The sixteen condition codes as tags, so that a conditional handler carries its condition in
// its name (jcc<Below, 1u>, setcc<Greater>) for a debugger, a profiler and nm.
template <unsigned Code>
struct ConditionCode {
    static constexpr unsigned code = Code;
};
struct Overflow : ConditionCode<0> {};
struct NoOverflow : ConditionCode<1> {};
struct Below : ConditionCode<2> {};
struct AboveOrEqual : ConditionCode<3> {};
struct Equal : ConditionCode<4> {};
struct NotEqual : ConditionCode<5> {};
struct BelowOrEqual : ConditionCode<6> {};
struct Above : ConditionCode<7> {};
struct Sign : ConditionCode<8> {};
struct NoSign : ConditionCode<9> {};
struct Parity : ConditionCode<10> {};
struct NoParity : ConditionCode<11> {};
struct Less : ConditionCode<12> {};
struct GreaterOrEqual : ConditionCode<13> {};
struct LessOrEqual : ConditionCode<14> {};
struct Greater : ConditionCode<15> {};

template <class Condition>
EXEC_INLINE bool holds() { return condition(Condition::code); }

// ---- Faults and interrupts.
// A fault jumps back to the innermost catch_fault, which returns true with the vector in
// pending_fault. The frames it leaves (the loop, a handler, the steps below) hold nothing to
// destroy, so a jump is all it takes: no unwinding, a few dozen host instructions, where the
// loop pays nothing until a fault comes.
extern uint32_t pending_fault;
extern jmp_buf* fault_landing;
[[noreturn]] void raise_fault(uint32_t vector);
// The same for an exception that pushes an error code.
[[noreturn]] void raise_fault_code(uint32_t vector, uint32_t error);
// The error code of the exception being raised or entered, or -1.
extern int64_t pending_error;
template <class Body>
[[gnu::noinline]] bool catch_fault(Body body) {
    jmp_buf landing;
    jmp_buf* const outer = fault_landing;
    fault_landing = &landing;
    if (_setjmp(landing) != 0) {
        fault_landing = outer;
        return true;
    }
    body();
    fault_landing = outer;
    return false;
}

// What the machine does not model yet stops the run before the instruction (VM_STOP_UNSUPPORTED):
// it unwinds like a fault, with a number beyond the vectors, and the loop puts eip back on the
// instruction and counts nothing.
inline constexpr uint32_t UNSUPPORTED_STOP = 0x100;
[[noreturn]] void stop_unsupported();

inline constexpr uint32_t DIVIDE_ERROR = 0, DEBUG_TRAP = 1, INT3_TRAP = 3, OVERFLOW_TRAP = 4, BOUND_RANGE = 5;
inline constexpr uint32_t INVALID_OPCODE = 6, DOUBLE_FAULT = 8, INVALID_TSS = 10, SEGMENT_NOT_PRESENT = 11;
inline constexpr uint32_t STACK_FAULT = 12, GENERAL_PROTECTION = 13, PAGE_FAULT = 14;
// Not a vector: the instruction was abandoned because a callback replaced the machine.
inline constexpr uint32_t ABANDONED = 0xFFFFFFFF;
[[noreturn]] void abandon();

// The real-mode interrupt entry: push flags, cs and `return_ip`; clear IF and TF; cs:ip from
// the vector table at vmidtbase (lidt moves it).
void enter_vector(uint32_t vector, uint32_t return_ip);
// How many entries there have been: the loop's single step traps only after an instruction
// that entered none.
extern uint64_t vector_entries;
// int n, int3, into: the embedder's handler for the vector first, if it has one, then the
// entry. `return_ip` is the next instruction's. In virtual-8086 mode below IOPL 3 an
// `iopl_sensitive` one (int n, not int3 or into) faults with #GP(0) instead.
void interrupt_entry(uint32_t vector, uint32_t return_ip, bool iopl_sensitive = false);
// A fault: eip back on the instruction's first byte, the embedder's handler if it asked for
// exceptions, then the entry.
void exception_entry(uint32_t vector);

// The instruction after this one runs before an interrupt request is taken.
inline void begin_interrupt_shadow() { interrupt_shadow_end = instruction_clock() + 2; }

// A far return or iret has landed, having released `released` bytes of arguments (retf n): it
// may be the end of a routine the host called.
void check_call_return(uint32_t released);
EXEC_INLINE void after_far_return(uint32_t released = 0) {
    if (call_watch.armed) [[unlikely]] check_call_return(released);
}
// The single-step trap after an instruction: the embedder's handler of vector 1 if it asked for
// exceptions, else the entry; cs:eip on the next instruction.
void trap_entry(uint32_t vector);

// ---- Guest memory by segment and offset, with the segment's limit and rights.

template <unsigned Bytes>
EXEC_INLINE uint32_t read_linear(uint32_t a) {
    if (memory_type(a)) [[unlikely]]
        return static_cast<uint32_t>(_call1p(memcalltabread[4 + (Bytes == 1 ? 0 : Bytes == 2 ? 1 : 2)], a));
    return static_cast<uint32_t>(guest_read<Bytes>(a));
}
template <unsigned Bytes>
EXEC_INLINE void write_linear(uint32_t a, uint32_t v) {
    if (memory_type(a)) [[unlikely]] {
        _call2p(memcalltabwrite[4 + (Bytes == 1 ? 0 : Bytes == 2 ? 1 : 2)], a, v);
        return;
    }
    guest_write<Bytes>(a, v);
}

// In segment `s` at `base` (its base as the mode has it).
template <unsigned Bytes>
EXEC_INLINE uint32_t read_in(const Segment& s, uint32_t base, uint32_t offset) {
    segment_check_read<Bytes>(s, offset);
    return read_linear<Bytes>(base + offset);
}
template <unsigned Bytes>
EXEC_INLINE void write_in(const Segment& s, uint32_t base, uint32_t offset, uint32_t v) {
    segment_check_write<Bytes>(s, offset);
    write_linear<Bytes>(base + offset, v);
}
// In segment register n.
template <unsigned Bytes>
EXEC_INLINE uint32_t read_at_base(unsigned n, uint32_t base, uint32_t offset) {
    segment_check_read_n<Bytes>(n, offset);
    return read_linear<Bytes>(base + offset);
}
template <unsigned Bytes>
EXEC_INLINE void write_at_base(unsigned n, uint32_t base, uint32_t offset, uint32_t v) {
    segment_check_write_n<Bytes>(n, offset);
    write_linear<Bytes>(base + offset, v);
}
template <unsigned Bytes>
EXEC_INLINE uint32_t read_at(unsigned n, uint32_t offset) {
    return read_at_base<Bytes>(n, segment_base_n(n), offset);
}
template <unsigned Bytes>
EXEC_INLINE void write_at(unsigned n, uint32_t offset, uint32_t v) {
    write_at_base<Bytes>(n, segment_base_n(n), offset, v);
}

EXEC_INLINE uint32_t segment_base(uint32_t seg) { return segment_base_n(seg); }

// The segment register of a string source or xlat: ds, or the override prefix.
EXEC_INLINE unsigned data_segment() { return operand_segment(3); }

// ---- The latched memory operand.
template <unsigned S>
EXEC_INLINE uint32_t read_ea(uint32_t extra = 0) {
    return read_at_base<Size<S>::bytes>(ea_segment, ea_base, ea_offset + extra);
}
template <unsigned S>
EXEC_INLINE void write_ea(uint32_t v, uint32_t extra = 0) {
    write_at_base<Size<S>::bytes>(ea_segment, ea_base, ea_offset + extra, v);
}

// ---- Registers.
// A byte or word write stores the whole 32-bit register. Left alone, the compiler stores only
// the changed byte or word, and the next dword read of the register (guest code mixes ax and
// eax freely) cannot be forwarded from that narrower store: the host stalls on it. Hiding the
// merged value from the optimiser keeps the store at full width.
EXEC_INLINE uint32_t whole_register(uint32_t merged) {
#if defined(__GNUC__) || defined(__clang__)
    asm("" : "+r"(merged));
#endif
    return merged;
}
template <unsigned S>
EXEC_INLINE uint32_t reg(unsigned n) {
    if constexpr (S == 0) return (cpuregs[n & 3] >> ((n & 4) * 2)) & 0xFF;
    else if constexpr (S == 1) return cpuregs[n & 7] & 0xFFFF;
    else return cpuregs[n & 7];
}
template <unsigned S>
EXEC_INLINE void set_reg(unsigned n, uint32_t v) {
    if constexpr (S == 0) {
        const unsigned shift = (n & 4) * 2;
        uint32_t& r = cpuregs[n & 3];
        r = (r & ~(0xFFu << shift)) | ((v & 0xFF) << shift);
    } else if constexpr (S == 1) {
        uint32_t& r = cpuregs[n & 7];
        r = whole_register((r & 0xFFFF0000u) | (v & 0xFFFF));
    } else {
        cpuregs[n & 7] = v;
    }
}

// ---- Operands by descriptor: a general register, the latched memory operand, or another
// register class through the accessor table.
EXEC_INLINE bool is_memory(uint32_t desc) { return (desc & 0xF0) == OPD_MEMORY; }

template <unsigned S>
EXEC_INLINE uint32_t get(uint32_t desc) {
    if ((desc & 0xFF) == OPD_GENERAL) [[likely]] return reg<S>(desc >> 8);
    if (is_memory(desc)) return read_ea<S>();
    operand_get(desc, S);
    return ddval;
}
template <unsigned S>
EXEC_INLINE void set(uint32_t desc, uint32_t v) {
    if ((desc & 0xFF) == OPD_GENERAL) [[likely]] {
        set_reg<S>(desc >> 8, v);
        return;
    }
    if (is_memory(desc)) {
        write_ea<S>(v);
        return;
    }
    ddval = v;
    operand_set(desc, S);
}

// ---- Operand access, as a handler shape takes it: `Operands` reaches every class through
// get/set above; `Registers` only the general registers, with no test of the class. The loop
// calls a shape's Registers variant where the decode shows that every operand the handler names
// is a general register: slot 0, and slot 1 unless an immediate takes its place.
struct Operands {
    template <unsigned S>
    EXEC_INLINE static uint32_t get(uint32_t desc) { return exec::get<S>(desc); }
    template <unsigned S>
    EXEC_INLINE static void set(uint32_t desc, uint32_t v) { exec::set<S>(desc, v); }
};
struct Registers {
    template <unsigned S>
    EXEC_INLINE static uint32_t get(uint32_t desc) { return reg<S>(desc >> 8); }
    template <unsigned S>
    EXEC_INLINE static void set(uint32_t desc, uint32_t v) { set_reg<S>(desc >> 8, v); }
};
constexpr bool registers_only(uint32_t f, uint32_t slot0, uint32_t slot1) {
    return (slot0 & 0xFF) == OPD_GENERAL && ((f & F_IMM) || (slot1 & 0xFF) == OPD_GENERAL);
}

// The ModRM reg field of the instruction (the high descriptor the walk collected).
inline unsigned modrm_reg() { return (params >> 24) & 7; }

// ---- Immediates, read after the operands' SIB and displacement bytes, in stream order, with
// the widths of the instruction's layout (layout.h): one of the operand's size, or a
// sign-extended byte where the row says F_IMM8.
template <unsigned S>
EXEC_INLINE uint32_t imm() {
    if (flags & F_IMM8) return sign_extend<0>(loop_code<1>()) & Size<S>::mask;
    return loop_code<layout::sized_immediate_width(S)>();
}
// The source of a two-operand form: the immediate, or the second operand.
template <unsigned S, class Access = Operands>
EXEC_INLINE uint32_t source() {
    return (flags & F_IMM) ? imm<S>() : Access::template get<S>(param[1]);
}

// Operand size of instructions whose row has no F_D (push imm8, stack and far forms). The loop
// hands handlers F_DP meaning "32-bit operands": the prefix in 16-bit mode, its absence in
// 32-bit mode (decode_into flips it there).
inline unsigned prefixed_size() { return (flags & F_DP) ? 2 : 1; }

// Address size: 0 16-bit (si, di, cx, sp), else 32-bit (esi, edi, ecx).
inline bool address32() { return adsize != 0; }

inline constexpr unsigned SS_REG = 2, SP_REG = 4;

// ---- Control transfer. A near target is the new eip, masked to 16 bits at operand size word;
// past the code segment's limit it faults. cs writes resynchronise the loop.
inline void jump_near(uint32_t target, unsigned size) {
    if (size != 2) target &= 0xFFFF;
    if (target > segs[SREG_CS].limit) raise_fault_code(GENERAL_PROTECTION, 0);
    eip = target;
}
// cs as a real-mode (or virtual-8086) load sets it.
inline void load_cs(uint32_t selector) {
    segment_load_real(SREG_CS, static_cast<uint16_t>(selector));
    cpusregs[1] = static_cast<uint16_t>(selector);
    loop_resync();
}
// A far jump; in protected mode through the descriptor the selector names (protected.cpp).
void jump_far_protected(uint32_t selector, uint32_t offset, unsigned size);
inline void jump_far(uint32_t selector, uint32_t offset, unsigned size) {
    if (descriptor_mode()) [[unlikely]] {
        jump_far_protected(selector, offset, size);
        return;
    }
    if (size != 2) offset &= 0xFFFF;
    if (offset > segs[SREG_CS].limit) raise_fault_code(GENERAL_PROTECTION, 0);
    load_cs(selector);
    eip = offset;
}
// A segment register write (never cs: that is a far transfer).
inline void load_sreg(unsigned n, uint32_t selector) {
    // mov ss and pop ss open the interrupt shadow; loads of ss by lss, far returns, iret and task
    // switches do not.
    if (descriptor_mode()) [[unlikely]] {
        segment_load(n, static_cast<uint16_t>(selector));
    } else {
        cpusregs[n] = static_cast<uint16_t>(selector);
        segment_load_real(n, static_cast<uint16_t>(selector));
    }
    if (n == SS_REG) begin_interrupt_shadow();
}

// ---- The stack: ss:sp, or ss:esp in a 32-bit stack segment, wrapping at its width.
EXEC_INLINE uint32_t stack_pointer() { return cpuregs[SP_REG] & stack_mask; }
EXEC_INLINE void set_stack_pointer(uint32_t sp) {
    cpuregs[SP_REG] = whole_register((cpuregs[SP_REG] & ~stack_mask) | (sp & stack_mask));
}
template <unsigned Bytes>
EXEC_INLINE void push(uint32_t v) {
    const uint32_t sp = (cpuregs[SP_REG] - Bytes) & stack_mask;
    write_at<Bytes>(SS_REG, sp, v);
    set_stack_pointer(sp);
}
template <unsigned Bytes>
EXEC_INLINE uint32_t pop() {
    const uint32_t sp = cpuregs[SP_REG] & stack_mask;
    const uint32_t v = read_at<Bytes>(SS_REG, sp);
    set_stack_pointer(sp + Bytes);
    return v;
}
// The same with the size as a run-time value: 2 or 4 bytes by an operand size code.
inline void push_sized(unsigned size, uint32_t v) {
    if (size == 2) push<4>(v);
    else push<2>(v);
}

// The value read at ss:(sp + offset) without popping it.
template <unsigned Bytes>
EXEC_INLINE uint32_t stack_read(uint32_t offset) {
    return read_at<Bytes>(SS_REG, (cpuregs[SP_REG] + offset) & stack_mask);
}

// ---- Handler rows: the bodies of an operation for the three sizes, keyed by its number. Each
// family file lists its rows beside its bodies; calltab.cpp gathers the lists.
// `registers` holds the shape's Registers variants where it has them; a row that names none
// takes `sized` for them, so that no handler address is ever compared with null while the
// tables are built (not a constant expression under every compiler's sanitizers).
struct Body {
    uint32_t op = 0;
    Handler sized[3] = {};
    Handler registers[3] = {};

    constexpr Body() = default;
    constexpr Body(uint32_t operation, std::array<Handler, 3> s)
        : op(operation), sized{s[0], s[1], s[2]}, registers{s[0], s[1], s[2]} {}
    constexpr Body(uint32_t operation, std::array<Handler, 3> s, std::array<Handler, 3> r)
        : op(operation), sized{s[0], s[1], s[2]}, registers{r[0], r[1], r[2]} {}
};

// One handler for all three sizes.
constexpr Body all_sizes(uint32_t op, Handler h) { return {op, {h, h, h}}; }

// Instructions a 386 rejects in real mode.
[[noreturn]] void invalid_opcode();

// The privileged instructions: #GP(0) in protected mode at CPL > 0 (and in virtual-8086 mode).
inline void require_level0() {
    if (protected_mode() && (cpl != 0 || v86_mode())) raise_fault_code(GENERAL_PROTECTION, 0);
}

}  // namespace exec
