// The register file and the accessor table rmcalltab with its register accessors.
#include "accessors.h"
#include "core.h"

uint32_t cpuregs[8];
uint16_t cpusregs[8];
uint32_t crregs[8];
uint32_t drregs[8];
long double fpuregs[8];
uint32_t eflags;
uint32_t eip;

uint32_t rmpar;
uint32_t ddval;
long double fval;

namespace {

// The byte, word and dword accessors are the same over the general, control and debug
// registers. Bytes 0-3 are the low bytes of registers 0-3, bytes 4-7 their second bytes.
template <uint32_t (&File)[8]>
void get_b() { ddval = (File[rmpar & 3] >> ((rmpar & 4) * 2)) & 0xFF; }
template <uint32_t (&File)[8]>
void set_b() {
    const unsigned shift = (rmpar & 4) * 2;
    uint32_t& r = File[rmpar & 3];
    r = (r & ~(0xFFu << shift)) | ((ddval & 0xFF) << shift);
}
template <uint32_t (&File)[8]>
void get_w() { ddval = File[rmpar & 7] & 0xFFFF; }
template <uint32_t (&File)[8]>
void set_w() {
    uint32_t& r = File[rmpar & 7];
    r = (r & 0xFFFF0000u) | (ddval & 0xFFFF);
}
template <uint32_t (&File)[8]>
void get_d() { ddval = File[rmpar & 7]; }
template <uint32_t (&File)[8]>
void set_d() { File[rmpar & 7] = ddval; }

// Empty slots: an operand type or size that no accessor serves reads 0 and writes nothing.
void none_get() { ddval = 0; }
void none_set() {}

}  // namespace

void reg_get_b() { get_b<cpuregs>(); }
void reg_set_b() { set_b<cpuregs>(); }
void reg_get_w() { get_w<cpuregs>(); }
void reg_set_w() { set_w<cpuregs>(); }
void reg_get_d() { get_d<cpuregs>(); }
void reg_set_d() { set_d<cpuregs>(); }

void cr_get_b() { get_b<crregs>(); }
void cr_set_b() { set_b<crregs>(); }
void cr_get_w() { get_w<crregs>(); }
void cr_set_w() { set_w<crregs>(); }
void cr_get_d() { get_d<crregs>(); }
void cr_set_d() { set_d<crregs>(); }

void dr_get_b() { get_b<drregs>(); }
void dr_set_b() { set_b<drregs>(); }
void dr_get_w() { get_w<drregs>(); }
void dr_set_w() { set_w<drregs>(); }
void dr_get_d() { get_d<drregs>(); }
void dr_set_d() { set_d<drregs>(); }

// A segment register is a word whatever the operand size.
void sreg_get_w() { ddval = cpusregs[rmpar & 7]; }
void sreg_set_w() {
    cpusregs[rmpar & 7] = static_cast<uint16_t>(ddval);
    if ((rmpar & 7) < 6) segments_follow_selectors();
    if ((rmpar & 7) == 1) loop_resync();  // the loop holds the code segment
}

// The three floating-point sizes move the whole extended value; conversion is the handlers'.
void fpu_get_d() { fval = fpuregs[rmpar & 7]; }
void fpu_set_d() { fpuregs[rmpar & 7] = fval; }
void fpu_get_q() { fval = fpuregs[rmpar & 7]; }
void fpu_set_q() { fpuregs[rmpar & 7] = fval; }
void fpu_get_t() { fval = fpuregs[rmpar & 7]; }
void fpu_set_t() { fpuregs[rmpar & 7] = fval; }

namespace {

enum Size : unsigned { B = 0, W = 1, D = 2, SW = 3, Q = 4, T = 5, DQ = 6 };

constexpr std::array<Handler, 512> build_rmcalltab() {
    std::array<Handler, 512> t{};
    for (std::size_t i = 0; i < t.size(); i += 2) {
        t[i] = none_get;
        t[i + 1] = none_set;
    }
    auto put = [&t](unsigned type, Size size, Handler get, Handler set) {
        t[16 * type + 2 * size] = get;
        t[16 * type + 2 * size + 1] = set;
    };
    put(0x00, B, reg_get_b, reg_set_b);
    put(0x00, W, reg_get_w, reg_set_w);
    put(0x00, D, reg_get_d, reg_set_d);
    put(0x01, B, sreg_get_w, sreg_set_w);
    put(0x01, W, sreg_get_w, sreg_set_w);
    put(0x01, D, sreg_get_w, sreg_set_w);
    put(0x02, D, fpu_get_d, fpu_set_d);
    put(0x02, Q, fpu_get_q, fpu_set_q);
    put(0x02, T, fpu_get_t, fpu_set_t);
    put(0x03, B, cr_get_b, cr_set_b);
    put(0x03, W, cr_get_w, cr_set_w);
    put(0x03, D, cr_get_d, cr_set_d);
    put(0x04, B, dr_get_b, dr_set_b);
    put(0x04, W, dr_get_w, dr_set_w);
    put(0x04, D, dr_get_d, dr_set_d);
    put(0x10, B, mem_get_b0, mem_set_b0);
    put(0x10, W, mem_get_w0, mem_set_w0);
    put(0x10, D, mem_get_d0, mem_set_d0);
    put(0x11, B, mem_get_b1, mem_set_b1);
    put(0x11, W, mem_get_w1, mem_set_w1);
    put(0x11, D, mem_get_d1, mem_set_d1);
    put(0x12, B, mem_get_b2, mem_set_b2);
    put(0x12, W, mem_get_w2, mem_set_w2);
    put(0x12, D, mem_get_d2, mem_set_d2);
    return t;
}

}  // namespace

constinit const std::array<Handler, 512> rmcalltab = build_rmcalltab();
