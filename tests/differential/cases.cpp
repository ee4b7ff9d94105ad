#include "cases.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace diff {

namespace {

constexpr int eax = 0, ecx = 1, edx = 2, ebx = 3, esp = 4, ebp = 5, esi = 6, edi = 7;
constexpr int s_es = 0, s_ss = 2, s_ds = 3;

uint32_t mask_of(uint32_t size) { return size >= 4 ? ~0u : (1u << (8 * size)) - 1; }

// A memory operand as the ModRM (or a direct address) encodes it.
struct address {
    bool present = false;
    bool a32 = false;
    int seg = s_ds;
    int base = -1, index = -1, scale = 0;
    uint32_t disp = 0;
    uint32_t displen = 0;
    uint32_t size = 0;      // bytes accessed; 0 for lea
    int32_t delta = 0;      // from the effective address to the bytes accessed (bt with a reg)
    uint32_t esp_bias = 0;  // pop r/m computes an esp-based address after the pop
};

uint32_t address_offset(const address& m, const uint32_t* regs) {
    auto reg = [&](int r) {
        uint32_t v = regs[r];
        if (r == esp && m.esp_bias) v = (v & 0xFFFF0000u) | ((v + m.esp_bias) & 0xFFFF);
        return v;
    };
    if (!m.a32) {
        uint32_t o = m.disp;
        if (m.base >= 0) o += reg(m.base);
        if (m.index >= 0) o += reg(m.index);
        return o & 0xFFFF;
    }
    uint32_t o = m.disp;
    if (m.base >= 0) o += reg(m.base);
    if (m.index >= 0) o += reg(m.index) << m.scale;
    return o;
}

class builder {
public:
    builder(const form& f, std::mt19937_64& rng, uint8_t* a, uint8_t* b, test_case& c,
            uint8_t allowed)
        : f_(f), rng_(rng), mem_a_(a), mem_b_(b), c_(c), allowed_(allowed) {}

    bool attempt();

private:
    bool choose_encoding();
    void rule_registers();
    bool place_memory();
    bool rule_values(uint32_t len);
    uint32_t rnd() { return uint32_t(rng_()); }
    uint32_t below(uint32_t n) { return n ? uint32_t(rng_() % n) : 0; }
    bool chance(uint32_t percent) { return below(100) < percent; }
    uint32_t interesting();
    uint32_t& reg(int r) { return c_.start.regs[r]; }
    void set_low16(int r, uint32_t v) { reg(r) = (reg(r) & 0xFFFF0000u) | (v & 0xFFFF); }

    bool stack32() const { return code32 && (c_.start.sregs[s_ss] & 8); }
    uint16_t data_selector(bool for_ss);
    void selector_operands();
    uint32_t linear(int seg, uint32_t off) const { return segment_base(c_.start.sregs[seg]) + off; }
    // Guarded, though a solved address never needs it: a rule that moved an address register
    // afterwards is caught by the final check, not by a stray write.
    void poke(uint32_t lin, uint32_t value, uint32_t size) {
        if (uint64_t{lin} + size > memsize) return;
        for (uint32_t k = 0; k < size; ++k) mem_a_[lin + k] = mem_b_[lin + k] = uint8_t(value >> (8 * k));
    }
    uint32_t peek(uint32_t lin, uint32_t size) const {
        uint32_t v = 0;
        if (uint64_t{lin} + size > memsize) return v;
        for (uint32_t k = 0; k < size; ++k) v |= uint32_t(mem_a_[lin + k]) << (8 * k);
        return v;
    }
    // Fresh random bytes over [lo, hi) of a segment, clipped to it.
    void scatter(int seg, int64_t lo, int64_t hi) {
        lo = std::max<int64_t>(lo, 0);
        hi = std::min<int64_t>(hi, 0x10000);
        if (lo >= hi) return;
        const uint32_t a = linear(seg, uint32_t(lo)), b = linear(seg, uint32_t(hi));
        for (uint32_t k = a; k < b; ++k) mem_a_[k] = mem_b_[k] = uint8_t(rnd());
        c_.windows.push_back({a, b});
    }

    // Register operands by number and width: byte registers 4-7 are ah, ch, dh, bh.
    uint32_t get_reg(int r, uint32_t size) const {
        if (size == 1) return (c_.start.regs[r & 3] >> (r & 4 ? 8 : 0)) & 0xFF;
        return c_.start.regs[r] & mask_of(size);
    }
    void put_reg(int r, uint32_t size, uint32_t v) {
        if (size == 1) {
            const int sh = r & 4 ? 8 : 0;
            c_.start.regs[r & 3] = (c_.start.regs[r & 3] & ~(0xFFu << sh)) | ((v & 0xFF) << sh);
        } else {
            const uint32_t m = mask_of(size);
            c_.start.regs[r] = (c_.start.regs[r] & ~m) | (v & m);
        }
    }
    uint32_t mem_linear() const { return linear(m_.seg, address_offset(m_, c_.start.regs) + m_.delta); }
    uint32_t get_rm(uint32_t size) const { return mod_ == 3 ? get_reg(rm_, size) : peek(mem_linear(), size); }
    void put_rm(uint32_t size, uint32_t v) {
        if (mod_ == 3) put_reg(rm_, size, v);
        else poke(mem_linear(), v, size);
    }

    void choose_modrm();
    bool solve_address();
    uint32_t pick_target(uint32_t len, bool* ok);
    uint32_t count_value(uint32_t bits);
    uint32_t shift_undefined(uint32_t count) const;
    void dividend_setup(bool is_signed);
    uint64_t dividend() const;
    bool divide_faults(bool is_signed) const;
    bool divisor_setup(bool is_signed, bool fault);
    void string_setup(bool source, bool dest);
    std::vector<uint8_t> assemble() const;
    uint32_t length() const;

    const form& f_;
    std::mt19937_64& rng_;
    uint8_t* mem_a_;
    uint8_t* mem_b_;
    test_case& c_;
    const uint8_t allowed_;

    uint32_t osize_ = 2;
    int override_ = -1;
    uint8_t rep_ = 0;
    bool has_modrm_ = false;
    uint32_t mod_ = 3, reg_ = 0, rm_ = 0;
    bool has_sib_ = false;
    uint8_t sib_ = 0;
    uint32_t imm1_ = 0, imm1len_ = 0, imm2_ = 0, imm2len_ = 0;
    uint32_t protect_ = 0;  // registers the rule has given meaning, kept by the address solver
    address m_;
    bool count_in_cl_ = false, uses_stack_ = false, source_string_ = false, outs_ = false;
};

uint32_t builder::interesting() {
    static constexpr uint32_t edges[] = {0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF,
                                         0x80000000, 0xFFFFFFFF, 0x8080, 0x80000080};
    switch (below(8)) {
    case 0: return 0;
    case 1: return below(0x100);
    case 2: return 0u - below(0x100);
    case 3: return edges[below(std::size(edges))] + below(3) - 1;
    default: return rnd();
    }
}

void builder::choose_modrm() {
    std::vector<uint32_t> regs;
    for (uint32_t k = 0; k < 8; ++k)
        if (f_.regs & (1u << k)) regs.push_back(k);
    reg_ = regs.empty() ? 0 : regs[below(uint32_t(regs.size()))];
    if (f_.rm == opnd::R) mod_ = 3;
    else if (f_.rm == opnd::M) mod_ = below(3);
    else mod_ = chance(30) ? 3 : below(3);
    rm_ = below(8);
    if (mod_ == 3) return;
    m_.present = true;
    m_.a32 = c_.a32;
    if (!c_.a32) {
        static constexpr int bases[8] = {ebx, ebx, ebp, ebp, esi, edi, ebp, ebx};
        static constexpr int indexes[8] = {esi, edi, esi, edi, -1, -1, -1, -1};
        m_.base = bases[rm_];
        m_.index = indexes[rm_];
        if (mod_ == 0 && rm_ == 6) m_.base = -1;
        m_.displen = mod_ == 1 ? 1 : mod_ == 2 || (mod_ == 0 && rm_ == 6) ? 2 : 0;
        m_.seg = m_.base == ebp ? s_ss : s_ds;
    } else {
        int base = int(rm_);
        if (rm_ == 4) {
            has_sib_ = true;
            sib_ = uint8_t(rnd());
            m_.scale = sib_ >> 6;
            m_.index = (sib_ >> 3) & 7;
            if (m_.index == 4) m_.index = -1;
            base = sib_ & 7;
        }
        m_.base = base;
        if (mod_ == 0 && base == 5) m_.base = -1;
        m_.displen = mod_ == 1 ? 1 : mod_ == 2 || (mod_ == 0 && base == 5) ? 4 : 0;
        m_.seg = m_.base == esp || m_.base == ebp ? s_ss : s_ds;
    }
    m_.disp = m_.displen == 1 ? uint32_t(int32_t(int8_t(rnd())))
              : m_.displen == 2 ? (chance(50) ? below(0x100) : rnd() & 0xFFFF)
              : m_.displen == 4 ? (chance(50) ? below(0x1000) : rnd())
                                : 0;
}

// Moves the memory operand into its segment: a target offset is chosen, then one register the
// rule has left free (or the displacement) is set so the operand lands on it.
bool builder::solve_address() {
    if (!m_.present || m_.size == 0) return true;
    const uint32_t top = 0x10000 - m_.size;
    uint32_t target = chance(10) ? (chance(50) ? 0 : top) : below(top + 1);
    const int64_t ea_target = int64_t(target) - m_.delta;
    if (ea_target < 0 || ea_target > 0xFFFF) return false;
    uint32_t want = uint32_t(ea_target);
    const uint32_t now = address_offset(m_, c_.start.regs);
    if (now + m_.delta <= top && m_.a32 == false && chance(20)) return true;  // already inside
    const bool disp_free = m_.displen >= (m_.a32 ? 4u : 2u);
    auto is_free = [&](int r) { return r >= 0 && !(protect_ & (1u << r)); };
    if (!m_.a32) {
        std::vector<int> choices;
        if (is_free(m_.base)) choices.push_back(m_.base);
        if (is_free(m_.index)) choices.push_back(m_.index);
        if (choices.empty()) {
            if (!disp_free) return false;
            m_.disp = (m_.disp + want - now) & 0xFFFF;
        } else {
            const int r = choices[below(uint32_t(choices.size()))];
            set_low16(r, reg(r) + want - now);
        }
        return address_offset(m_, c_.start.regs) == want;
    }
    if (disp_free && (chance(50) || (!is_free(m_.base) && !is_free(m_.index)))) {
        m_.disp += want - now;
        return address_offset(m_, c_.start.regs) == want;
    }
    // A register with coefficient c = 2^t * odd moves the address by c per step: the target
    // is aligned with the current address modulo 2^t, then the step count found.
    int r;
    uint32_t coef;
    if (is_free(m_.base)) {
        r = m_.base;
        coef = 1 + (m_.index == r ? (1u << m_.scale) : 0);
    } else if (is_free(m_.index)) {
        r = m_.index;
        coef = (1u << m_.scale) + (m_.base == r ? 1 : 0);
    } else {
        return false;
    }
    uint32_t t = 0, odd = coef;
    while (!(odd & 1)) odd >>= 1, ++t;
    const uint32_t align = (1u << t) - 1;
    want = (want & ~align) | (now & align);
    if (want + m_.delta > top) want -= align + 1;
    uint32_t inv = odd;  // Newton's iteration for the inverse modulo 2^32
    for (int k = 0; k < 5; ++k) inv *= 2 - odd * inv;
    const uint32_t diff = want - now;
    reg(r) += ((diff >> t) * inv);
    const uint32_t got = address_offset(m_, c_.start.regs);
    return got == want && int64_t(got) + m_.delta >= 0 && got + m_.delta <= top;
}

uint32_t builder::length() const {
    uint32_t n = uint32_t(f_.op.size()) + (c_.o32 != code32) + (c_.a32 != code32) + (override_ >= 0) +
                 (rep_ != 0);
    if (has_modrm_) n += 1 + has_sib_ + m_.displen;
    if (f_.im == imm::moffs) n += m_.displen;
    return n + imm1len_ + imm2len_;
}

std::vector<uint8_t> builder::assemble() const {
    static constexpr uint8_t seg_prefix[6] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65};
    std::vector<uint8_t> b;
    if (c_.o32 != code32) b.push_back(0x66);
    if (c_.a32 != code32) b.push_back(0x67);
    if (override_ >= 0) b.push_back(seg_prefix[override_]);
    if (rep_) b.push_back(rep_);
    for (uint8_t o : f_.op) b.push_back(o);
    if (f_.rm == opnd::O) b.back() = uint8_t(b.back() + rm_);
    auto put = [&b](uint32_t v, uint32_t n) {
        for (uint32_t k = 0; k < n; ++k) b.push_back(uint8_t(v >> (8 * k)));
    };
    if (has_modrm_) {
        b.push_back(uint8_t(mod_ << 6 | reg_ << 3 | rm_));
        if (has_sib_) b.push_back(sib_);
        put(m_.disp, m_.displen);
    }
    if (f_.im == imm::moffs) put(m_.disp, m_.displen);
    put(imm1_, imm1len_);
    put(imm2_, imm2len_);
    return b;
}

// A branch target in the code segment that holds a hlt: inside the segment's reach for the
// operand size, and off the instruction's own bytes.
uint32_t builder::pick_target(uint32_t len, bool* ok) {
    const uint32_t ip = c_.start.eip;
    const uint32_t next = ip + len;
    uint32_t target;
    if (f_.im == imm::rel8) {
        const int32_t rel = int8_t(rnd());
        imm1_ = uint32_t(rel) & 0xFF;
        target = next + rel;
        if (!c_.o32) target &= 0xFFFF;
    } else {
        target = chance(20) ? next + below(40) : below(0xFFFF);
        if (f_.im == imm::relz) imm1_ = (target - next) & mask_of(osize_);
    }
    *ok = target <= 0xFFFE && (target < ip || target >= next);
    return target;
}

uint32_t builder::count_value(uint32_t bits) {
    switch (below(8)) {
    case 0: return 0;
    case 1: case 2: return 1;
    case 3: return bits - 1 + below(3);
    case 4: return below(256);
    default: return below(32);
    }
}

uint32_t builder::shift_undefined(uint32_t count) const {
    const uint32_t c = count & 31;
    if (c == 0) return 0;
    uint32_t u = c == 1 ? 0 : of;
    const uint32_t bits = f_.w == width::b ? 8 : 8 * osize_;
    if (reg_ >= 4) {
        u |= af;
        if (reg_ != 7 && c >= bits) u |= cf;  // shl/shr past the operand's width
    }
    return u;
}

// The dividend is set before the address is solved (its registers are then left alone), the
// divisor after, so that no divide error follows: unsigned, a divisor above the dividend's
// high half; signed, one large enough for the quotient to fit.
void builder::dividend_setup(bool is_signed) {
    const uint32_t size = f_.w == width::b ? 1 : osize_;
    const uint32_t bits = 8 * size;
    uint64_t n;
    if (!is_signed) {
        n = (uint64_t(interesting()) << 32 | interesting());
    } else {
        const uint32_t k = below(2 * bits);
        const uint64_t mag = k == 0 ? 0 : (uint64_t(rng_()) & ((uint64_t(1) << k) - 1));
        n = chance(50) ? mag : uint64_t(-int64_t(mag));
    }
    if (size == 1) put_reg(eax, 2, uint32_t(n));
    else {
        put_reg(eax, size, uint32_t(n));
        put_reg(edx, size, uint32_t(n >> bits));
    }
}

uint64_t builder::dividend() const {
    const uint32_t size = f_.w == width::b ? 1 : osize_;
    if (size == 1) return get_reg(eax, 2);
    return (uint64_t(get_reg(edx, size)) << (8 * size)) | get_reg(eax, size);
}

namespace {
int64_t sign_extend(uint64_t v, uint32_t bits) {
    return bits >= 64 ? int64_t(v) : int64_t(v << (64 - bits)) >> (64 - bits);
}
}  // namespace

// Whether the divide as the state now stands raises the divide error: a zero divisor or a
// quotient too wide for its register.
bool builder::divide_faults(bool is_signed) const {
    const uint32_t size = f_.w == width::b ? 1 : osize_;
    const uint32_t bits = 8 * size;
    const uint32_t d = get_rm(size);
    if (d == 0) return true;
    if (!is_signed) return dividend() / d > mask_of(size);
    const int64_t n = sign_extend(dividend(), 2 * bits);
    if (bits == 32 && n == INT64_MIN) return true;
    const int64_t q = n / sign_extend(d, bits);
    const int64_t lim = int64_t(1) << (bits - 1);
    return q < -lim || q >= lim;
}

// A divisor for the dividend already in place: one that divides without error, or (for the
// fault forms) zero or one too small for the quotient to fit.
bool builder::divisor_setup(bool is_signed, bool fault) {
    const uint32_t size = f_.w == width::b ? 1 : osize_;
    const uint32_t bits = 8 * size;
    const uint32_t mask = mask_of(size);
    const uint64_t most = uint64_t(1) << (bits - 1);
    if (!is_signed) {
        const uint32_t high = uint32_t(dividend() >> bits);
        if (fault) put_rm(size, high == 0 || chance(30) ? 0 : 1 + below(high));
        else if (high >= mask) return false;
        else put_rm(size, high + 1 + below(mask - high));
    } else {
        const int64_t n = sign_extend(dividend(), 2 * bits);
        const uint64_t mag = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
        const uint64_t least = (mag >> (bits - 1)) + 1;  // the smallest |divisor| that fits
        uint64_t dm;
        if (fault) {
            dm = least <= 1 || chance(30) ? 0 : 1 + rng_() % std::min<uint64_t>(least - 1, most);
        } else {
            if (least > most) return false;
            dm = least + rng_() % (most - least + 1);
        }
        const bool negative = dm == most || chance(50);
        put_rm(size, uint32_t(negative ? uint64_t(0) - dm : dm));
    }
    // Checked against the state as it now stands: the divisor may share a register with the
    // dividend.
    return divide_faults(is_signed) == fault;
}

// si and di for a string form: small rep counts, and every element inside its segment.
void builder::string_setup(bool source, bool dest) {
    const uint32_t e = f_.w == width::b ? 1 : osize_;
    uint32_t n = 1;
    if (rep_) {
        n = below(8);
        if (c_.a32) reg(ecx) = n;
        else set_low16(ecx, n);
    }
    auto place = [&](int r) {
        const uint32_t off = 0x40 + below(0xFF00 - 0x40);
        if (c_.a32) reg(r) = off;
        else set_low16(r, off);
        return off;
    };
    const uint32_t span = n * e + 0x20;
    const int src_seg = override_ >= 0 ? override_ : s_ds;
    uint32_t si = 0, di = 0;
    if (source) {
        si = place(esi);
        scatter(src_seg, int64_t(si) - span, si + span);
    }
    if (dest) {
        di = place(edi);
        scatter(s_es, int64_t(di) - span, di + span);
    }
    // Compared elements agree often enough that repe and repne run on.
    const uint8_t op = f_.op[0];
    const bool compares = op == 0xA6 || op == 0xA7 || op == 0xAE || op == 0xAF;
    if (!compares) return;
    const uint32_t p = rep_ == 0xF2 ? 25 : 75;
    const bool down = c_.start.eflags & df;
    for (uint32_t k = 0; k < n; ++k) {
        if (!chance(p)) continue;
        const uint32_t dk = down ? di - k * e : di + k * e;
        const uint32_t v = (op == 0xA6 || op == 0xA7)
                               ? peek(linear(src_seg, down ? si - k * e : si + k * e), e)
                               : get_reg(eax, e);
        poke(linear(s_es, dk), v, e);
    }
}

// The prefixes, the state at random, the ModRM and the immediates.
bool builder::choose_encoding() {
    std::vector<uint8_t> combos;
    for (uint8_t p : {p_none, p_66, p_67, p_6667})
        if (f_.prefixes & allowed_ & p) combos.push_back(p);
    if (combos.empty()) return false;
    const uint8_t combo = combos[below(uint32_t(combos.size()))];
    c_.o32 = (combo == p_66 || combo == p_6667) != code32;
    c_.a32 = (combo == p_67 || combo == p_6667) != code32;
    osize_ = c_.o32 ? 4 : 2;

    cpu_state& s = c_.start;
    for (int k = 0; k < 8; ++k) s.regs[k] = interesting();
    set_low16(esp, 0x100 + below(0xFE00));
    const uint16_t segs[6] = {seg_es, seg_cs, seg_ss, seg_ds, seg_fs, seg_gs};
    std::copy(std::begin(segs), std::end(segs), s.sregs);
    // Protected mode: a 32-bit stack in half the cases, esp then inside the segment too.
    if (code32 && chance(50)) {
        s.sregs[s_ss] |= 8;
        reg(esp) &= 0xFFFF;
    }
    // Arithmetic flags, IF, DF, IOPL and NT at random; TF clear (a trap would follow).
    s.eflags = 0x2 | (rnd() & (status_flags | if_ | df | 0x7000));
    s.eflags &= ~(0x8u | 0x20u);
    s.eip = 0x10 + below(0xFF00 - 0x10);
    // iret with NT set returns to the task in the TSS's back link: no case of this table.
    if (code32 && f_.op[0] == 0xCF) s.eflags &= ~0x4000u;

    const rule r = f_.r;
    has_modrm_ = f_.rm == opnd::E || f_.rm == opnd::M || f_.rm == opnd::R;
    if (has_modrm_) choose_modrm();
    if (f_.rm == opnd::O) rm_ = below(8);
    const uint8_t op0 = f_.op[0];
    const bool far_stack = r == rule::far && (op0 == 0x9A || (op0 == 0xFF && reg_ == 3) ||
                                              op0 == 0xCA || op0 == 0xCB || op0 == 0xCF);
    uses_stack_ = r == rule::stack || r == rule::enter || r == rule::popf || r == rule::call ||
                  r == rule::call_ind || r == rule::ret || far_stack || r == rule::interrupt ||
                  r == rule::div_fault || r == rule::idiv_fault;
    const uint32_t opw = f_.w == width::b ? 1 : f_.w == width::w ? 2 : f_.w == width::p ? osize_ + 2
                         : f_.w == width::v ? osize_ : 0;
    if (m_.present) m_.size = opw;
    if (f_.im == imm::moffs) {
        m_.present = true;
        m_.a32 = c_.a32;
        m_.displen = c_.a32 ? 4 : 2;
        m_.disp = rnd() & mask_of(m_.displen);
        m_.size = opw;
    }
    source_string_ = r == rule::string && f_.op[0] != 0xAA && f_.op[0] != 0xAB &&
                     f_.op[0] != 0xAE && f_.op[0] != 0xAF;
    outs_ = r == rule::port_string && f_.op[0] >= 0x6E;
    if ((m_.present || source_string_ || outs_ || r == rule::xlat) && chance(30)) {
        static constexpr int overrides[5] = {0, 2, 3, 4, 5};
        override_ = overrides[below(5)];
        if (m_.present) m_.seg = override_;
    }
    if (r == rule::string || r == rule::port_string) {
        const bool compares = f_.op[0] == 0xA6 || f_.op[0] == 0xA7 || f_.op[0] == 0xAE ||
                              f_.op[0] == 0xAF;
        const uint32_t pick = below(compares ? 3 : 2);
        rep_ = pick == 0 ? 0 : pick == 1 ? 0xF3 : 0xF2;
    }

    switch (f_.im) {
    case imm::b: imm1_ = rnd() & 0xFF, imm1len_ = 1; break;
    case imm::w: imm1_ = rnd() & 0xFFFF, imm1len_ = 2; break;
    case imm::z: imm1_ = interesting() & mask_of(osize_), imm1len_ = osize_; break;
    case imm::wb: imm1_ = rnd() & (chance(50) ? 0x3F : 0xFFFF), imm1len_ = 2, imm2len_ = 1; break;
    case imm::rel8: imm1len_ = 1; break;
    case imm::relz: imm1len_ = osize_; break;
    case imm::ptr: imm1len_ = osize_, imm2len_ = 2; break;
    default: break;
    }
    return true;
}

// Registers that carry meaning for the rule, set before the address is solved and kept by it.
void builder::rule_registers() {
    const rule r = f_.r;
    if (uses_stack_) protect_ |= 1u << esp;
    if (r == rule::stack && f_.op[0] == 0x8F) m_.esp_bias = osize_;
    if (r == rule::div || r == rule::idiv || r == rule::div_fault || r == rule::idiv_fault) {
        protect_ |= 1u << eax | 1u << edx;
        dividend_setup(r == rule::idiv || r == rule::idiv_fault);
    }
    count_in_cl_ = (r == rule::shift && (f_.op[0] == 0xD2 || f_.op[0] == 0xD3)) ||
                   (r == rule::shld && (f_.op.back() == 0xA5 || f_.op.back() == 0xAD));
    if (count_in_cl_) {
        const uint32_t bits = f_.w == width::b ? 8 : 8 * osize_;
        put_reg(ecx, 1, count_value(bits));
        protect_ |= 1u << ecx;
    } else if (r == rule::shift || r == rule::shld) {
        if (f_.op[0] == 0xC0 || f_.op[0] == 0xC1 || r == rule::shld)
            imm1_ = count_value(f_.w == width::b ? 8 : 8 * osize_) & 0xFF;
    }
    if (r == rule::bt_reg) {
        protect_ |= 1u << reg_;
        if (mod_ != 3) {
            const int32_t bit = chance(50) ? int32_t(below(8 * osize_)) : int32_t(below(1025)) - 512;
            put_reg(int(reg_), osize_, uint32_t(bit));
            const int32_t unit = int32_t(8 * osize_);
            const int32_t q = bit >= 0 ? bit / unit : -((-bit + unit - 1) / unit);
            m_.delta = q * int32_t(osize_);
        }
    }
    if (r == rule::enter) {
        set_low16(ebp, 0x100 + below(0xFE00));
        if (stack32()) reg(ebp) &= 0xFFFF;
        protect_ |= 1u << ebp;
        const uint32_t pick = below(10);
        imm2_ = pick < 3 ? 0 : pick < 6 ? 1 : pick < 9 ? 2 + below(4) : 32 + below(4);
    }
    if (r == rule::stack && f_.op[0] == 0xC9) {
        set_low16(ebp, 0x100 + below(0xFE00));
        if (stack32()) reg(ebp) &= 0xFFFF;
        protect_ |= 1u << ebp;
    }
    if (r == rule::string) {
        const uint8_t op = f_.op[0];
        const bool dest = op == 0xA4 || op == 0xA5 || op == 0xA6 || op == 0xA7 || op == 0xAA ||
                          op == 0xAB || op == 0xAE || op == 0xAF;
        string_setup(source_string_, dest);
    }
    if (r == rule::port_string) string_setup(outs_, !outs_);
    if (r == rule::loop) {
        // Counts of 0, 1 and 2, and one whose low word alone is zero, which tells cx from ecx
        // (under a 16-bit address size the upper half is random).
        const uint32_t pick = below(6);
        const uint32_t n = pick == 0 ? 0 : pick == 1 ? 1 : pick == 2 ? 2 : pick == 3 ? 0x10000 : rnd();
        if (c_.a32) reg(ecx) = n;
        else set_low16(ecx, n);
    }
    if (r == rule::ascii) {
        // aaa: the 386's manual adds 6 to AL alone, later ones 106h to AX; aas likewise
        // subtracts. They part only when AL carries (AL >= FAh) or borrows (AL < 6).
        uint32_t al = get_reg(eax, 1);
        if (f_.op[0] == 0x37 && al >= 0xFA) al -= 0x10;
        if (f_.op[0] == 0x3F && al < 6) al += 0x10;
        put_reg(eax, 1, al);
    }
    if (r == rule::aam && (imm1_ & 0xFF) == 0) imm1_ = 1 + below(255);
    // Unicorn cannot tell a software int 6 from the invalid-opcode exception and stops on it
    // as on an invalid instruction; the other vectors are delivered alike.
    if (r == rule::interrupt && f_.op[0] == 0xCD && imm1_ == 6) imm1_ = 7 + below(249);
    if (r == rule::xlat && c_.a32) reg(ebx) = below(0xFF00);
}

// The memory operand moved into its segment, and fresh bytes around everything the
// instruction may touch.
bool builder::place_memory() {
    const rule r = f_.r;
    if (!solve_address()) return false;
    if (m_.present && m_.size) {
        const uint32_t off = address_offset(m_, c_.start.regs) + m_.delta;
        scatter(m_.seg, int64_t(off) - 16, int64_t(off) + m_.size + 16);
    }
    if (uses_stack_) {
        const uint32_t sp = reg(esp) & 0xFFFF;
        scatter(s_ss, int64_t(sp) - 0x60, sp + 0x40);
    }
    if (r == rule::enter || (r == rule::stack && f_.op[0] == 0xC9)) {
        const uint32_t bp = reg(ebp) & 0xFFFF;
        scatter(s_ss, int64_t(bp) - 0x20, bp + 0x8);
    }
    if (r == rule::xlat) {
        const uint32_t off = ((c_.a32 ? reg(ebx) : reg(ebx) & 0xFFFF) + get_reg(eax, 1)) &
                             (c_.a32 ? ~0u : 0xFFFF);
        scatter(override_ >= 0 ? override_ : s_ds, int64_t(off) - 16, off + 16);
    }
    return true;
}

// Values that depend on the operands' final places, targets, and what is left out of the
// comparison.
bool builder::rule_values(uint32_t len) {
    const rule r = f_.r;
    cpu_state& s = c_.start;
    if (r == rule::div || r == rule::idiv) {
        if (!divisor_setup(r == rule::idiv, false)) return false;
    }
    if (r == rule::div_fault || r == rule::idiv_fault) {
        // A divisor in sp would move the stack the fault pushes onto.
        if (mod_ == 3 && rm_ == esp && f_.w != width::b) return false;
        if (!divisor_setup(r == rule::idiv_fault, true)) return false;
        // The flags a divide leaves are undefined, the image the fault pushes with them.
        const uint32_t sp = reg(esp) & 0xFFFF;
        c_.ignore_memory.push_back({linear(s_ss, sp - (code32 ? 4 : 2)), linear(s_ss, sp)});
    }
    if (r == rule::bitscan) {
        if (chance(25)) put_rm(osize_, 0);
        if (get_rm(osize_) == 0) c_.ignore[reg_] = mask_of(osize_);
    }
    if (r == rule::cmpxchg && chance(50)) {
        const uint32_t size = f_.w == width::b ? 1 : osize_;
        put_reg(eax, size, get_rm(size));
    }
    if (r == rule::sreg_read && mod_ == 3 && c_.o32) c_.ignore[rm_] = 0xFFFF0000u;
    if (r == rule::popf) {
        const uint32_t sp = reg(esp) & 0xFFFF;
        // RF stays clear: it only matters to debug faults, which no case raises.
        poke(linear(s_ss, sp), rnd() & ~(tf | 0x10000u), osize_);
    }
    if (r == rule::branch || r == rule::call || r == rule::loop) {
        bool ok;
        pick_target(len, &ok);
        if (!ok) return false;
    }
    if (r == rule::branch_ind || r == rule::call_ind || r == rule::ret) {
        bool ok = true;
        uint32_t target = below(0xFFFF);
        if (r == rule::call_ind && mod_ == 3 && rm_ == esp) {
            // call esp: the stack pointer is the target.
            if (c_.o32) reg(esp) &= 0xFFFF;
            target = reg(esp) & 0xFFFF;
        }
        ok = target <= 0xFFFE && (target < s.eip || target >= s.eip + len);
        if (!ok) return false;
        if (r == rule::ret) {
            const uint32_t sp = reg(esp) & 0xFFFF;
            poke(linear(s_ss, sp), target, osize_);
        } else {
            uint32_t v = target;
            if (!c_.o32 && mod_ == 3) v |= rnd() & 0xFFFF0000u;  // the upper half is not read
            if (c_.o32 || mod_ != 3) put_rm(osize_, v);
            else reg(rm_) = v;
        }
    }

    if (r == rule::far) {
        // A selector a little above the code segment's, and an offset that puts the target
        // inside the code segment's bytes, off the instruction.
        // Protected mode: one of the code segments, 32- or 16-bit.
        const uint32_t sel = code32 ? seg_cs + 8 * below(32) : seg_cs + below(0x100);
        const uint32_t base = segment_base(uint16_t(sel));
        const uint32_t off = below(std::min<uint32_t>(0xFFFE, seg_cs * 16 + 0xFFFE - base) + 1);
        const uint32_t code = seg_cs * 16 + s.eip;
        if (base + off >= code && base + off < code + len) return false;
        const uint32_t sp = reg(esp) & 0xFFFF;
        const uint8_t op0 = f_.op[0];
        if (op0 == 0xEA || op0 == 0x9A) {
            imm1_ = off & mask_of(osize_);
            imm2_ = sel;
        } else if (op0 == 0xFF) {
            poke(mem_linear(), off, osize_);
            poke(mem_linear() + osize_, sel, 2);
        } else {
            // retf, iret: a 32-bit pop of cs discards the slot's upper half, random here.
            poke(linear(s_ss, sp), off, osize_);
            poke(linear(s_ss, sp + osize_), sel | (rnd() & 0xFFFF0000u), osize_);
            // In protected mode VM stays clear: iret would enter virtual-8086 mode.
            const uint32_t keep = ~(tf | 0x10000u | (code32 ? 0x20000u : 0));
            if (op0 == 0xCF) poke(linear(s_ss, sp + 2 * osize_), rnd() & keep, osize_);
        }
        // A far call under a 32-bit operand size pushes cs into a dword slot, its upper half
        // written or not by processor.
        if (c_.o32 && (op0 == 0x9A || (op0 == 0xFF && reg_ == 3)))
            c_.ignore_memory.push_back({linear(s_ss, sp - 2), linear(s_ss, sp)});
    }
    if (r == rule::enter && c_.o32 && (imm2_ & 31) != 0) {
        // The frame pointer pushed under a 32-bit operand size on a 16-bit stack: SP
        // zero-extended by the manuals, all of ESP by Unicorn; the slot's upper half is not
        // compared. EBP's upper half is: both keep it.
        const uint32_t slot = (reg(esp) - 4 * ((imm2_ & 31) + 1)) & 0xFFFF;
        c_.ignore_memory.push_back({linear(s_ss, slot + 2), linear(s_ss, slot + 4)});
    }
    if (r == rule::stack && c_.o32) {
        const bool sreg_push = f_.op.size() == 1 ? (f_.op[0] & 0xE7) == 0x06
                                                 : f_.op[1] == 0xA0 || f_.op[1] == 0xA8;
        const uint32_t sp = reg(esp) & 0xFFFF;
        if (sreg_push) c_.ignore_memory.push_back({linear(s_ss, sp - 2), linear(s_ss, sp)});
    }
    if (r == rule::shift) {
        const bool by_one = f_.op[0] == 0xD0 || f_.op[0] == 0xD1;
        const uint32_t count = by_one ? 1 : count_in_cl_ ? get_reg(ecx, 1) : imm1_;
        c_.undefined |= shift_undefined(count);
    }
    if (r == rule::shld) {
        const uint32_t count = (count_in_cl_ ? get_reg(ecx, 1) : imm1_) & 31;
        // A 16-bit double shift by more than 16 leaves its result undefined.
        if (osize_ == 2 && count > 16) return false;
        if (count != 0) c_.undefined |= af | (count == 1 ? 0 : of);
    }
    if (code32) selector_operands();
    // Unicorn adds ret's and retf's imm16 sign-extended: on a 32-bit stack it then takes 64 KiB
    // off esp from 8000h on, which a 386 adds. Counts below that agree.
    if (stack32() && (f_.op[0] == 0xC2 || f_.op[0] == 0xCA)) imm1_ &= 0x7FFF;
    c_.undefined |= f_.undefined;
    return true;
}

// A selector a protected-mode segment load takes without a fault: a data segment (the stack
// segment's, with either width, for ss), else also a readable code segment or a null selector.
uint16_t builder::data_selector(bool for_ss) {
    static constexpr uint16_t data[5] = {seg_es, seg_ss, seg_ds, seg_fs, seg_gs};
    const uint32_t pick = below(for_ss ? 5 : 7);
    if (pick == 5) return uint16_t(seg_cs + 8 * below(32));
    if (pick == 6) return uint16_t(below(4));
    return uint16_t(data[pick] | (chance(50) ? 8 : 0));
}

// Protected mode: the selectors that mov, pop and lds .. lgs load are ones that load (the
// faulting ones are the system cases').
void builder::selector_operands() {
    const uint8_t op0 = f_.op[0], op1 = f_.op.size() > 1 ? f_.op[1] : 0;
    if (op0 == 0x8E) put_rm(2, data_selector(reg_ == 2));
    if (f_.w == width::p && f_.r == rule::plain)
        poke(mem_linear() + osize_, data_selector(op0 == 0x0F && op1 == 0xB2), 2);
    const bool pop_sreg = op0 == 0x07 || op0 == 0x17 || op0 == 0x1F ||
                          (op0 == 0x0F && (op1 == 0xA1 || op1 == 0xA9));
    if (pop_sreg) {
        const uint32_t sp = reg(esp) & 0xFFFF;
        poke(linear(s_ss, sp), data_selector(op0 == 0x17) | (rnd() & 0xFFFF0000u), osize_);
    }
}

bool builder::attempt() {
    c_.f = &f_;
    if (!choose_encoding()) return false;
    rule_registers();
    if (!place_memory()) return false;
    const uint32_t len = length();
    if (!rule_values(len)) return false;
    const cpu_state& s = c_.start;
    // Every access must lie inside its segment.
    if (m_.present && m_.size) {
        const int64_t off = int64_t(address_offset(m_, c_.start.regs)) + m_.delta;
        if (off < 0 || off + m_.size > 0x10000) return false;
    }
    c_.code = assemble();
    if (c_.code.size() != len || s.eip + len + 1 > 0xFFFF) return false;
    return true;
}

}  // namespace

uint64_t make_descriptor(uint32_t base, uint32_t limit, uint8_t access, uint8_t flags) {
    const uint32_t low = (limit & 0xFFFF) | (base & 0xFFFF) << 16;
    const uint32_t high = ((base >> 16) & 0xFF) | uint32_t{access} << 8 | (limit & 0xF0000) |
                          uint32_t(flags & 0xF) << 20 | (base & 0xFF000000u);
    return uint64_t{high} << 32 | low;
}

namespace {

void put_descriptor(uint8_t* memory, uint32_t at, uint64_t d) {
    for (int k = 0; k < 8; ++k) memory[at + k] = uint8_t(d >> (8 * k));
}

void prepare_tables(uint8_t* memory) {
    std::memset(memory + gdt_base, 0, gdt_limit + 1);
    for (uint16_t s : {seg_es, seg_ss, seg_ds, seg_fs, seg_gs})
        for (uint16_t wide : {0, 8})
            put_descriptor(memory, gdt_base + s + wide,
                           make_descriptor(segment_base(s), 0xFFFF, 0x93, wide ? 4 : 0));
    for (uint16_t k = 0; k < 32; ++k) {
        const uint16_t s = uint16_t(seg_cs + 8 * k);
        put_descriptor(memory, gdt_base + s,
                       make_descriptor(segment_base(s), 0xFFFF, 0x9B, k & 1 ? 0 : 4));
    }
    struct { uint16_t sel; uint8_t access, flags; uint32_t limit; } const system[] = {
        {sel_read_only, 0x91, 0, 0xFFFF},   {sel_not_present, 0x13, 0, 0xFFFF},
        {sel_execute_only, 0x99, 4, 0xFFFF}, {sel_dpl3_data, 0xF3, 0, 0xFFFF},
        {sel_ldt, 0x82, 0, 0xFFF},          {sel_tss, 0x89, 0, 0x67},
        {sel_conforming, 0x9F, 4, 0xFFFF},  {sel_granular, 0x93, 0xC, 0xF},
        {sel_dpl3_code, 0xFB, 4, 0xFFFF},   {sel_expand_down, 0x97, 0, 0x0FFF},
    };
    for (const auto& d : system)
        put_descriptor(memory, gdt_base + d.sel, make_descriptor(0x20000, d.limit, d.access, d.flags));
    // A call gate to seg_cs:handler_ip, DPL 0.
    put_descriptor(memory, gdt_base + sel_call_gate,
                   uint64_t{handler_ip} | uint64_t{seg_cs} << 16 | uint64_t{0x8C00} << 32);
    for (uint32_t v = 0; v < 256; ++v) {
        const uint32_t at = v < 32 ? handler_ip - 48 + v : handler_ip;
        put_descriptor(memory, idt_base + 8 * v,
                       uint64_t{at} | uint64_t{seg_cs} << 16 | uint64_t{0x8E00} << 32);
    }
}

}  // namespace

void prepare_memory(uint8_t* memory) {
    std::memset(memory + seg_cs * 16, hlt, 0x10000);
    if (code32) prepare_tables(memory);
    for (uint32_t v = 0; v < 256; ++v) {
        memory[4 * v] = uint8_t(handler_ip);
        memory[4 * v + 1] = uint8_t(handler_ip >> 8);
        memory[4 * v + 2] = uint8_t(seg_cs);
        memory[4 * v + 3] = uint8_t(seg_cs >> 8);
    }
}

std::string prefix_name(const test_case& c) {
    const bool p66 = c.o32 != code32, p67 = c.a32 != code32;
    return p66 && p67 ? "66+67" : p66 ? "66" : p67 ? "67" : "none";
}

bool make_case(const form& f, uint64_t seed, uint8_t* mem_a, uint8_t* mem_b, test_case& out,
               uint8_t allowed) {
    if (!(f.prefixes & allowed)) return false;
    std::mt19937_64 rng(seed);
    for (int k = 0; k < 500; ++k) {
        test_case c;
        builder b(f, rng, mem_a, mem_b, c, allowed);
        if (b.attempt()) {
            out = std::move(c);
            return true;
        }
    }
    return false;
}

}  // namespace diff
