// The operand accessors of rmcalltab, by name (the tests and the table builder use them).
//
// The machine calls only the segment, control and debug register accessors (through
// operand_get/operand_set in handlers/exec.h): handlers reach the general registers and the
// latched memory operand directly, and the x87 is not executed. The general-register, x87 and
// memory accessors are kept for the table protocol, under the names it gives them.
#pragma once

// Kept for the table protocol.
void reg_get_b();
void reg_set_b();
void reg_get_w();
void reg_set_w();
void reg_get_d();
void reg_set_d();
// Called by the machine.
void sreg_get_w();
void sreg_set_w();
// Kept for the table protocol.
void fpu_get_d();
void fpu_set_d();
void fpu_get_q();
void fpu_set_q();
void fpu_get_t();
void fpu_set_t();
// Called by the machine.
void cr_get_b();
void cr_set_b();
void cr_get_w();
void cr_set_w();
void cr_get_d();
void cr_set_d();
void dr_get_b();
void dr_set_b();
void dr_get_w();
void dr_set_w();
void dr_get_d();
void dr_set_d();

// Kept for the table protocol.
void mem_get_b0();
void mem_set_b0();
void mem_get_w0();
void mem_set_w0();
void mem_get_d0();
void mem_set_d0();
void mem_get_b1();
void mem_set_b1();
void mem_get_w1();
void mem_set_w1();
void mem_get_d1();
void mem_set_d1();
void mem_get_b2();
void mem_set_b2();
void mem_get_w2();
void mem_set_w2();
void mem_get_d2();
void mem_set_d2();
