// The name tables of the listing: register names by class and size, the base and index texts of
// memory operands, the size words and the prefix names.
#pragma once

#include <cstdint>

// Three entries per register number: number*3 + size (0 8-bit, 1 16-bit, 2 32-bit).
extern const char* const cpuregsnames[24];
extern const char* const cpusregsnames[24];
extern const char* const fpuregsnames[24];
extern const char* const crregsnames[24];
extern const char* const drregsnames[24];

// Register-name table by the register class of an OpDesc (bits 0-3); classes 5-7 have none.
extern const char* const* const regnamestab[8];

// Base and index text of a memory operand at r/m*2 + address size (0 16-bit, 1 32-bit).
// Two entries are markers rather than texts.
extern const char* const adnames[16];
inline const char* const AD_DIRECT = reinterpret_cast<const char*>(static_cast<intptr_t>(-1));
inline const char* const AD_SIB = reinterpret_cast<const char*>(static_cast<intptr_t>(-2));

// Size words, each with its trailing space: byte, word, dword, sword, qword, tword, dqword.
extern const char* const adsizenames[8];

// Segment overrides 0-5 (with their colon), then lock, repne, rep.
extern const char* const prefixnames[16];

// First entry: the radix of every number in the listing.
extern const uint8_t valtype[4];
