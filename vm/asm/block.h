// Block fill and copy in units of 1, 2 or 4 bytes. Counts are numbers of units, not bytes; the
// copies take the source first. The bulk moves in 32-bit units, upwards from the lowest address,
// and no alignment is required.
#pragma once

#include <cstdint>

void _memsetb(void* destination, uint32_t value, uint32_t count);
void _memsetw(void* destination, uint32_t value, uint32_t count);
void _memsetd(void* destination, uint32_t value, uint32_t count);
void _memcpyb(const void* source, void* destination, uint32_t count);
void _memcpyw(const void* source, void* destination, uint32_t count);
void _memcpyd(const void* source, void* destination, uint32_t count);
