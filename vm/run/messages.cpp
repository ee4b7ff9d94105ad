/*
 * Builds the texts x86run prints about the machine and writes its failure line. Registers are read
 * from the machine's globals when a function is called, so a text shows the state of that moment.
 * code_at decides how much of eip counts, code_place formats the result, and fail_unsupported puts
 * it into a message for fail.
 */
#include "messages.h"

#include <cstdio>

#include "firmware_trace.h"
#include "quoted.h"
#include "vm.h"

namespace x86run {

std::string named(const std::string& text) {
    std::string out(1, '\'');
    out += quoted(text);
    out += '\'';
    return out;
}

std::string place(uint16_t cs, uint32_t ip) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%04X", cs, ip & 0xFFFF);
    return text;
}

CodeAt code_at(uint32_t ip) {
    VMSegment cs{};
    VMn_GetSegment(1, &cs);
    // Wide needs protected mode on, virtual-8086 mode off and the segment's default-size bit set.
    // An ip of 12345h then stays whole; otherwise the offset is 2345h.
    const bool wide = (crregs[0] & 1) && !(eflags & 0x20000) && (cs.attributes & 0x4000);
    const uint32_t offset = wide ? ip : ip & 0xFFFF;
    return {cpusregs[1], offset, cs.base + offset, wide};
}

std::string code_place(uint32_t ip) {
    const CodeAt at = code_at(ip);
    if (!at.wide) return place(at.cs, at.offset);
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%08X", at.cs, at.offset);
    return text;
}

std::string registers_text() {
    char text[160];
    // cpuregs follows the x86 encoding order (ax, cx, dx, bx, sp, bp, si, di), hence the shuffled
    // indexes.
    std::snprintf(text, sizeof text,
                  "ax=%04X bx=%04X cx=%04X dx=%04X si=%04X di=%04X bp=%04X sp=%04X ds=%04X es=%04X ss=%04X "
                  "flags=%04X",
                  cpuregs[0] & 0xFFFF, cpuregs[3] & 0xFFFF, cpuregs[1] & 0xFFFF, cpuregs[2] & 0xFFFF,
                  cpuregs[6] & 0xFFFF, cpuregs[7] & 0xFFFF, cpuregs[5] & 0xFFFF, cpuregs[4] & 0xFFFF, cpusregs[3],
                  cpusregs[0], cpusregs[2], eflags & 0xFFFF);
    return text;
}

int fail(int status, const std::string& message) {
    // Pending output goes first, so the failure line follows it.
    flush_trace();
    std::fflush(stdout);
    std::fprintf(stderr, "x86run: %s\n", message.c_str());
    return status;
}

int fail_unsupported(const std::string& what) {
    // loadall is all that still stops; the tables have no row for it, so the listing cannot name it.
    return fail(kExitUnsupported, what + " stopped at " + code_place(eip) +
                                      " before loadall, which the machine does not model");
}

}  // namespace x86run
