// The length and bytes of the instruction at cs:ip without executing it, for the trace hook:
// the one stream-order reader of vm/tables over guest memory, at the machine's sizes.
#include "core.h"
#include "layout.h"
#include "paging.h"

uint32_t instruction_bytes(uint16_t cs, uint32_t ip, uint8_t* bytes) {
    // The code segment's cache when cs is its selector, else cs as a real-mode load sets it.
    const bool cached = cs == segs[SREG_CS].selector;
    const uint32_t base = cached ? segment_base_n(SREG_CS) : uint32_t{cs} * 16;
    const uint32_t mask = cached ? code_ip_mask : 0xFFFF;
    const auto byte_at = [base, ip, mask](uint32_t k) {
        return linear_peek(base + ((ip + k) & mask));
    };
    static constexpr auto kSizes = decode_size_table<vm_address_size_of>();
    const auto machine_row = [](const OpEntry* table, uint32_t b) -> const OpEntry& { return executed_row(table, b); };
    const uint32_t read = read_instruction(byte_at, kSizes[wordsize].data(), machine_row).layout.length();
    const uint32_t length = read < kMaxInstructionBytes ? read : kMaxInstructionBytes;
    for (uint32_t k = 0; k < length; ++k) bytes[k] = byte_at(k);
    return length;
}
