/*
 * Constant text tables looked up by position, so an entry's place is its meaning and moving one
 * changes what is printed.
 */
#include "names.h"

// For registers whose name does not depend on the size: it fills all three size slots, so number*3
// + size works for them too.
#define SAME3(text) text, text, text

// Number 4 is ah as a byte (entry 12) but sp as a word (13) and esp as a dword (14).
const char* const cpuregsnames[24] = {
    "al", "ax", "eax",  //
    "cl", "cx", "ecx",  //
    "dl", "dx", "edx",  //
    "bl", "bx", "ebx",  //
    "ah", "sp", "esp",  //
    "ch", "bp", "ebp",  //
    "dh", "si", "esi",  //
    "bh", "di", "edi",
};

const char* const cpusregsnames[24] = {
    SAME3("es"), SAME3("cs"), SAME3("ss"), SAME3("ds"),
    SAME3("fs"), SAME3("gs"), SAME3(""),   SAME3(""),
};

const char* const fpuregsnames[24] = {
    SAME3("st(0)"), SAME3("st(1)"), SAME3("st(2)"), SAME3("st(3)"),
    SAME3("st(4)"), SAME3("st(5)"), SAME3("st(6)"), SAME3("st(7)"),
};

const char* const crregsnames[24] = {
    SAME3("cr0"), SAME3("cr1"), SAME3("cr2"), SAME3("cr3"),
    SAME3("cr4"), SAME3("cr5"), SAME3("cr6"), SAME3("cr7"),
};

const char* const drregsnames[24] = {
    SAME3("dr0"), SAME3("dr1"), SAME3("dr2"), SAME3("dr3"),
    SAME3("dr4"), SAME3("dr5"), SAME3("dr6"), SAME3("dr7"),
};

#undef SAME3

// The order must match the class numbers, and a null entry must be ruled out before a name is
// looked up in it.
const char* const* const regnamestab[8] = {
    cpuregsnames, cpusregsnames, fpuregsnames, crregsnames, drregsnames, nullptr, nullptr, nullptr,
};

// The markers are not readable addresses: compare an entry with them before using it as text. r/m
// 6 gives AD_DIRECT at 16-bit (entry 12) but esi at 32-bit (13).
const char* const adnames[16] = {
    //  16-bit     32-bit
    "bx+si",   "eax",      // r/m 0
    "bx+di",   "ecx",      // r/m 1
    "bp+si",   "edx",      // r/m 2
    "bp+di",   "ebx",      // r/m 3
    "si",      AD_SIB,     // r/m 4
    "di",      AD_DIRECT,  // r/m 5
    AD_DIRECT, "esi",      // r/m 6
    "bx",      "edi",      // r/m 7
};

const char* const adsizenames[8] = {
    "byte ptr ", "word ptr ", "dword ptr ", "sword ptr ", "qword ptr ", "tword ptr ", "dqword ptr ", nullptr,
};

const char* const prefixnames[16] = {
    "es:", "cs:", "ss:", "ds:", "fs:", "gs:", "lock", "repne", "rep",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

const uint8_t valtype[4] = {16, 0, 0, 0};
