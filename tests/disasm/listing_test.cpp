// The listing, line by line: (bytes, mode-1 text) cases, each also checked in mode 0 and for
// the position at which the scan stops.
#include <gtest/gtest.h>

#include <algorithm>

#include "listing_support.h"

namespace {

struct Case {
    // Two-digit hex pairs separated by spaces, as hex_bytes takes them. The first byte sits at
    // offset 0, so the offsets and jump targets in the expected text count from there.
    const char* bytes;
    const char* listing;  // mode 1
};

// gtest finds this by argument-dependent lookup and calls it to show the parameter of a failing
// row. Without it the struct would be dumped as raw bytes, which here are just two pointers.
void PrintTo(const Case& c, std::ostream* os) { *os << "bytes " << c.bytes; }

// Empty fixture that binds the tables below to one test body. Every row runs as a test of its own,
// so a mismatch in one row does not hide the results of the others.
class Listing : public ::testing::TestWithParam<Case> {};

// The stop position is compared with the input size, so a row belongs here only if its last
// instruction is complete. Inputs cut short stop past their end and go in the ListingTruncated
// table, which has a stop field of its own.
TEST_P(Listing, MatchesInBothModesAndStopsAtTheEnd) {
    const Case& c = GetParam();
    const std::vector<uint8_t> bytes = hex_bytes(c.bytes);
    const Listed with_offsets = list_bytes(bytes, 1);
    EXPECT_EQ(with_offsets.text, c.listing);
    EXPECT_EQ(with_offsets.stop, bytes.size());
    // list_bytes clears the global flags before it decodes, so prefixes left over from the first
    // run cannot change this one.
    const Listed plain = list_bytes(bytes, 0);
    // The mode-0 text is derived rather than stored: nine characters, eight digits and a colon, go
    // from the start of each line, turning "00000000:nop" into "nop". A new row therefore needs
    // just its mode-1 form.
    EXPECT_EQ(plain.text, without_offsets(c.listing));
    EXPECT_EQ(plain.stop, bytes.size());
}

// The lines that document the disassembler and its operand rendering.
const Case kDocumentedLines[] = {
    {"90", "00000000:nop\n"},
    {"66 B8 78 56 34 12", "00000001:mov eax,12345678h\n"},
    {"26 8B 47 02", "00000001:mov ax,es:[bx+2h]\n"},
    {"D9 C1", "00000000:fld st(1)\n"},
    {"E8 00 01", "00000000:call 103h\n"},
    {"F3 A5", "00000000:rep movsw\n"},
    {"66 F3 A5", "00000001:rep movsd\n"},
    {"F0 01 05", "00000000:lock add [di],ax\n"},
    {"9A 78 56 34 12", "00000000:call far 1234h:5678h\n"},
    {"FF 1F", "00000000:call far word ptr [bx]\n"},
    {"60 66 60", "00000000:pusha\n00000002:pushad\n"},
    {"66 99", "00000001:cdq\n"},
    {"E3 FE", "00000000:jcxz 0h\n"},
    {"00 00", "00000000:add [bx+si],al\n"},
    {"01 C0", "00000000:add ax,ax\n"},
    {"8B 0E 34 12", "00000000:mov cx,[1234h]\n"},
    {"8B 46 00", "00000000:mov ax,[bp+0h]\n"},
    {"8B 47 FE", "00000000:mov ax,[bx+feh]\n"},
    {"A0 34 12", "00000000:mov al,[1234h]\n"},
    {"A2 34 12", "00000000:mov [1234h],al\n"},
    {"36 A1 34 12", "00000001:mov ax,ss:[1234h]\n"},
    {"65 8B 07", "00000001:mov ax,gs:[bx]\n"},
    {"C7 06 34 12 78 56", "00000000:mov word ptr [1234h],5678h\n"},
    {"F6 07 12", "00000000:test byte ptr [bx],12h\n"},
    {"8E 1F", "00000000:mov ds,[bx]\n"},
    {"2E FF 27", "00000001:jmp word ptr cs:[bx]\n"},
    {"67 8B 44 C8 FE", "00000001:mov ax,[eax+ecx*8+feh]\n"},
    {"67 8B 4C 05 10", "00000001:mov cx,[ebp+eax+10h]\n"},
    {"67 8B 04 25 78 56 34 12", "00000001:mov ax,[12345678h]\n"},
    {"67 8B 44 24 08", "00000001:mov ax,[esp+8h]\n"},
    {"66 67 C7 84 C8 FF FF FF FF 78 56 34 12",
     "00000002:mov dword ptr [eax+ecx*8+ffffffffh],12345678h\n"},
    {"0F B6 C3", "00000000:movzx ax,bl\n"},
    {"0F B6 07", "00000000:movzx ax,byte ptr [bx]\n"},
    {"66 0F BF C3", "00000001:movsx eax,bx\n"},
    {"66 0F B7 07", "00000001:movzx eax,word ptr [bx]\n"},
    {"EC", "00000000:in al,dx\n"},
    {"66 EF", "00000001:out dx,eax\n"},
    {"DF E0", "00000000:fstsw ax\n"},
    {"66 0F 00 C0", "00000001:sldt ax\n"},
    {"D1 E0", "00000000:shl ax,1h\n"},
    {"D2 07", "00000000:rol byte ptr [bx],cl\n"},
    {"C1 27 05", "00000000:shl word ptr [bx],5h\n"},
    {"0F A5 C3", "00000000:shld bx,ax,cl\n"},
    {"6B C0 05", "00000000:imul ax,ax,5h\n"},
    {"83 C0 FF", "00000000:add ax,ffh\n"},
    {"EB 80", "00000000:jmp ffffff82h\n"},
    {"E9 FF 7F", "00000000:jmp 8002h\n"},
    {"66 9A 78 56 34 12 34 12", "00000001:call far 1234h:12345678h\n"},
    {"C8 10 00 01", "00000000:enter 10h,1h\n"},
    {"D8 C1", "00000000:fadd st(0),st(1)\n"},
    {"DC C1", "00000000:fadd st(1),st(0)\n"},
    {"DD 07", "00000000:fld qword ptr [bx]\n"},
    {"DB 2F", "00000000:fld tword ptr [bx]\n"},
    {"26 DD 84 34 12", "00000001:fld qword ptr es:[si+1234h]\n"},
    {"0F 01 17", "00000000:lgdt sword ptr [bx]\n"},
    {"0F 20 C0", "00000000:mov ax,cr0\n"},
    {"8C D8", "00000000:mov ax,ds\n"},
    {"B0 12", "00000000:mov al,12h\n"},
    {"66 B0 12", "00000001:mov al,12h\n"},
};
// Near jump and call targets are the offset after the instruction plus the signed displacement. E8
// 00 01 gives 3 + 100h = 103h, and EB 80 gives 2 - 80h, which wraps to 32 bits and lists as
// ffffff82h. Memory displacements and byte immediates, by contrast, list unextended: 8B 47 FE
// shows feh, not a negative number.
INSTANTIATE_TEST_SUITE_P(DocumentedLines, Listing, ::testing::ValuesIn(kDocumentedLines));

// Prefixes: their order, what survives a line, what undefined codes do to them.
const Case kPrefixes[] = {
    {"66 26 8B 07", "00000002:mov eax,es:[bx]\n"},
    {"26 66 8B 07", "00000002:mov eax,es:[bx]\n"},
    {"F3 66 A5", "00000000:rep movsd\n"},
    {"26 F0 01 07", "00000001:lock add es:[bx],ax\n"},
    {"F0 26 01 07", "00000000:lock add es:[bx],ax\n"},
    {"F0 F3 A4", "00000000:lock rep movsb\n"},
    {"F2 AE", "00000000:repne scasb\n"},
    {"26 2E 8B 07", "00000002:mov ax,cs:[bx]\n"},             // the later override wins
    {"26 90 8B 07", "00000001:nop\n00000002:mov ax,[bx]\n"},  // used up by the nop's line
    {"26 F1 8B 07", "00000002:mov ax,es:[bx]\n"},             // survives an undefined code
    {"66 90 B8 34 12", "00000001:nop\n00000002:mov ax,1234h\n"},
    {"F0 0F FF 90", "00000000:lock nop\n"},
    {"66 F1 B8 78 56 34 12", "00000002:mov eax,12345678h\n"},  // one-byte undefined keeps 66
    {"66 D6 B8 78 56 34 12", "00000002:mov eax,12345678h\n"},
    {"66 0F FF B8 78 56 34 12", "00000003:mov ax,5678h\n00000006:xor al,12h\n"},  // two-byte drops it
    {"66 F6 08 B8 78 56 34 12", "00000003:mov ax,5678h\n00000006:xor al,12h\n"},  // unnamed group row
    {"67 A1 78 56 34 12", "00000001:mov ax,[12345678h]\n"},
    {"66 67 A3 78 56 34 12", "00000002:mov [12345678h],eax\n"},
    {"67 66 8B 00", "00000002:mov eax,[eax]\n"},
};
// The offsets in these rows depend on the kind of prefix. Segment and size prefixes are skipped,
// so 66 26 8B 07 lists at 2, where the opcode is. F0, F2 and F3 are printed and begin the line, so
// F3 66 A5 lists at 0 although its opcode is at 2. With 26 F0 01 07 both rules apply and the line
// starts at 1.
INSTANTIATE_TEST_SUITE_P(Prefixes, Listing, ::testing::ValuesIn(kPrefixes));

// Address forms, size words, register names and name markers beyond the documented lines.
const Case kForms[] = {
    {"8B 86 34 12", "00000000:mov ax,[bp+1234h]\n"},
    {"8B 06 34 12", "00000000:mov ax,[1234h]\n"},
    {"67 8B 45 08", "00000001:mov ax,[ebp+8h]\n"},
    {"67 8B 05 78 56 34 12", "00000001:mov ax,[12345678h]\n"},
    {"67 8B 80 78 56 34 12", "00000001:mov ax,[eax+12345678h]\n"},
    {"67 8B 04 E0", "00000001:mov ax,[eax]\n"},  // index 4: no index, scale ignored
    {"67 8B 04 8D 78 56 34 12", "00000001:mov ax,[12345678h+ecx*4]\n"},
    {"67 8B 44 4D 10", "00000001:mov ax,[ebp+ecx*2+10h]\n"},
    {"67 8B 84 24 78 56 34 12", "00000001:mov ax,[esp+12345678h]\n"},
    {"8B 40 80", "00000000:mov ax,[bx+si+80h]\n"},
    {"88 E4", "00000000:mov ah,ah\n"},
    {"89 E4", "00000000:mov sp,sp\n"},
    {"66 89 E4", "00000001:mov esp,esp\n"},
    {"8C D0", "00000000:mov ax,ss\n"},
    {"66 8C D0", "00000001:mov eax,ss\n"},
    {"91", "00000000:xchg cx,ax\n"},
    {"66 93", "00000001:xchg ebx,eax\n"},
    {"0F 22 C1", "00000000:mov cr0,cx\n"},
    {"0F 21 C8", "00000000:mov ax,dr1\n"},
    {"0F C8", "00000000:bswap eax\n"},
    {"0F 0B", "00000000:ud2\n"},
    {"0F BA E0 05", "00000000:bt ax,5h\n"},
    {"0F BA 20 05", "00000000:bt word ptr [bx+si],5h\n"},
    {"FE C0", "00000000:inc al\n"},
    {"F7 D8", "00000000:neg ax\n"},
    {"FF 2F", "00000000:jmp far word ptr [bx]\n"},
    {"FF 36 34 12", "00000000:push word ptr [1234h]\n"},
    {"D0 E0", "00000000:shl al,1h\n"},
    {"D3 E0", "00000000:shl ax,cl\n"},
    {"6A FF", "00000000:push ffh\n"},
    {"68 34 12", "00000000:push 1234h\n"},
    {"66 68 78 56 34 12", "00000001:push 12345678h\n"},
    {"C2 08 00", "00000000:retn 8h\n"},
    {"E4 60", "00000000:in al,60h\n"},
    {"66 E5 60", "00000001:in eax,60h\n"},
    {"CD 10", "00000000:int 10h\n"},
    {"66 E3 FE", "00000001:jecxz 1h\n"},
    {"98 66 98", "00000000:cbw\n00000002:cwde\n"},
    {"9C 66 9D", "00000000:pushf\n00000002:popfd\n"},
    {"6D 66 AB AC", "00000000:insw\n00000002:stosd\n00000003:lodsb\n"},
    {"70 00 7F FE", "00000000:jo 2h\n00000002:jg 2h\n"},
    {"0F 84 FC FF", "00000000:je 0h\n"},
    {"66 E8 00 00 00 80", "00000001:call 80000006h\n"},
    {"66 EA 78 56 34 12 34 12", "00000001:jmp far 1234h:12345678h\n"},
    {"C6 07 FF", "00000000:mov byte ptr [bx],ffh\n"},
};
// Prefix bytes count towards the end of a relative jump. 66 E3 FE ends at 3, so its target is 3 -
// 2 = 1h, and 66 E8 00 00 00 80 ends at 6, giving 80000006h. In the SIB form without a base, 67 8B
// 04 8D, the displacement is written before the scaled index.
INSTANTIATE_TEST_SUITE_P(Forms, Listing, ::testing::ValuesIn(kForms));

// Immediates whose width the operand size leaves alone, as the processor reads them: retn and
// retf release a word, enter takes a word and a byte. Under 0x66 they list as the 32-bit forms
// with those immediates, and the bytes after them are the next instruction's (as ndisasm lists
// them too).
const Case kFixedWidthImmediates[] = {
    {"66 C2 04 00 90 90", "00000001:retn 4h\n00000004:nop\n00000005:nop\n"},
    {"66 CA 04 00 90", "00000001:retf 4h\n00000004:nop\n"},
    {"66 C8 04 00 01 90", "00000001:enter 4h,1h\n00000005:nop\n"},
    {"CA FE FF 90", "00000000:retf fffeh\n00000003:nop\n"},
    {"66 67 C2 08 00", "00000002:retn 8h\n"},
};
// The trailing nops are what prove the width. If C2 under 66 took four immediate bytes, 66 C2 04
// 00 90 90 would list as a single line with 90900004h, and the nops at 4 and 5 would vanish.
INSTANTIATE_TEST_SUITE_P(FixedWidthImmediates, Listing, ::testing::ValuesIn(kFixedWidthImmediates));

// Bytes that list as nothing, with the position the scan stops at.
struct Silent {
    const char* bytes;
    // Equals the number of bytes in each row: silent input is still consumed to its end. 0F 01 28
    // stops at 3 because the ModRM byte that selects the unnamed row is consumed too.
    uint32_t stop;
};

TEST(ListingSilence, UndefinedCodesAndTrailingPrefixesWriteNothing) {
    const Silent cases[] = {
        {"", 0}, {"F1", 1}, {"D6", 1}, {"0F FF", 2}, {"0F 04", 2}, {"0F 01 28", 3},
        {"26", 1}, {"66", 1}, {"67 66", 2}, {"0F", 1}, {"F6", 1}, {"D9", 1},
    };
    // A lone 0F, F6 or D9 is silent because the byte that would select the instruction is absent.
    // A lone 01 already has its name and does print, as the ListingTruncated rows show.
    for (const Silent& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Mode 1 matters here as well: not even an offset may be written for bytes that produce no
        // instruction.
        for (int mode : {0, 1}) {
            const Listed l = list_bytes(hex_bytes(c.bytes), mode);
            EXPECT_EQ(l.text, "");
            EXPECT_EQ(l.stop, c.stop);
        }
    }
}

// The nop ends its line first, so whatever is in the flags afterwards comes from the two trailing
// prefixes. The comparison is exact: any further bit left set would fail it. This state outlives
// the call to Disasm, which is why callers here zero the flags before a run.
TEST(ListingSilence, TrailingSizeTogglesStayInTheFlags) {
    list_bytes(hex_bytes("90 66 67"), 1);
    EXPECT_EQ(flags, F_DP | F_AP);
}

// Truncated instructions: the walk stops at the end, operand bytes past it read as zero.
struct Truncated {
    const char* bytes;
    // Mode-1 text. It has no line end when the input stops after a lock or rep prefix, since the
    // prefix is written before an instruction is found to finish the line.
    const char* listing;
    // May exceed the input size, because operand bytes that are absent still advance the position.
    // B8 34 is two bytes long but stops at 3, after a full word immediate of 0034h.
    uint32_t stop;
};

// In 66 67 C7 84 the four bytes present are followed by a SIB byte, a four-byte displacement and a
// four-byte immediate, all taken as zero: 4 + 1 + 4 + 4 = 13. The zero SIB byte is what gives
// eax+eax. Since list_bytes puts the input right against an inaccessible page, the zeros cannot
// come from reading beyond it.
TEST(ListingTruncated, WritesWhatTheWalkCollectedAndReturnsThePositionPastTheEnd) {
    const Truncated cases[] = {
        {"01", "00000000:add\n", 1},
        {"8B", "00000000:mov\n", 1},
        {"0F B6", "00000000:movzx\n", 2},
        {"B8 34", "00000000:mov ax,34h\n", 3},
        {"9A 78", "00000000:call far 0h:78h\n", 5},
        {"E8", "00000000:call 3h\n", 3},
        {"C8 10", "00000000:enter 10h,0h\n", 4},
        {"8B 0E", "00000000:mov cx,[0h]\n", 4},
        {"67 8B 44", "00000001:mov ax,[eax+eax+0h]\n", 5},
        {"66 67 C7 84", "00000002:mov dword ptr [eax+eax+0h],0h\n", 13},  // 9 bytes past the end
        {"90 F0", "00000000:nop\n00000001:lock ", 2},
        {"F3", "00000000:rep ", 1},
        {"66 F2", "00000001:repne ", 2},
        {"F0 26", "00000000:lock ", 2},
    };
    for (const Truncated& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::vector<uint8_t> bytes = hex_bytes(c.bytes);
        const Listed with_offsets = list_bytes(bytes, 1);
        EXPECT_EQ(with_offsets.text, c.listing);
        EXPECT_EQ(with_offsets.stop, c.stop);
        const Listed plain = list_bytes(bytes, 0);
        // without_offsets also accepts a last line with no line end, so "00000001:lock " becomes
        // "lock ".
        EXPECT_EQ(plain.text, without_offsets(c.listing));
        EXPECT_EQ(plain.stop, c.stop);
    }
}

// A listing longer than one output block arrives whole, in several writes, in order.
TEST(ListingOutput, LongListingsArriveInBlocksAndInOrder) {
    std::vector<uint8_t> bytes;
    std::string expected;
    char line[64];
    for (uint32_t i = 0; i < 40000; ++i) {
        bytes.insert(bytes.end(), {0x67, 0x8B, 0x44, 0xC8, 0xFE});  // 5 bytes, 31-character line
        // The offset is that of the 8B opcode, one past the 67 prefix that begins each group of
        // five. For i = 2 it is 11, printed as 0000000B.
        std::snprintf(line, sizeof line, "%08X:mov ax,[eax+ecx*8+feh]\n", i * 5 + 1);
        expected += line;
    }
    // Disasm is called directly because list_bytes does not return the write count. The flags must
    // therefore be cleared by hand, or toggles left by an earlier test would change the first
    // instruction.
    flags = 0;
    StringSink sink;
    // Has to come after the loop: the capacity is fixed at construction from the finished 200,000
    // bytes, and place throws if the input is larger than that.
    static GuardedBuffer buffer(bytes.size());
    const uint32_t stop = Disasm(buffer.place(bytes), static_cast<uint32_t>(bytes.size()), 1, sink);
    EXPECT_EQ(stop, bytes.size());
    // At 32 characters a line with its line end, the listing is 1,280,000 characters. A single
    // write would mean it was never split, and the order of blocks would go untested.
    EXPECT_GT(sink.writes, 1u);
    // Compared without gtest's line diff, which is quadratic on a listing this long.
    const auto mismatch = std::mismatch(sink.text.begin(), sink.text.end(), expected.begin(), expected.end());
    // If one text is a prefix of the other, the position reported is the length of the shorter
    // one.
    EXPECT_TRUE(sink.text == expected) << "first difference at character "
                                       << (mismatch.first - sink.text.begin());
}

}  // namespace
