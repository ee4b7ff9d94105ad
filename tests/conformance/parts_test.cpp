// The MOO and metadata readers on hand-built input, the bus-trace decoding, and the harness on
// small made-up tests run through the real machine: a right record passes and each kind of
// wrong one is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "metadata.h"
#include "moo.h"
#include "vm.h"

namespace {

using bytes = std::vector<uint8_t>;

// Writes the low byte first by shifting, so the image is the same whatever the byte order of the
// host.
void put32(bytes& b, uint32_t v) {
    const uint8_t le[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                           static_cast<uint8_t>(v >> 24)};
    b.insert(b.end(), le, le + 4);
}
void put16(bytes& b, uint16_t v) {
    const uint8_t le[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    b.insert(b.end(), le, le + 2);
}
// The tag needs at least four characters, hence the trailing space in "RAM " and "MOO ". The
// length counts the payload only, not the 8 bytes of tag and length.
bytes chunk(const char* tag, const bytes& payload) {
    bytes b(tag, tag + 4);
    put32(b, static_cast<uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
bytes cat(std::initializer_list<bytes> parts) {
    bytes b;
    for (const bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}
// The payload is 12 bytes: version 1, three reserved bytes, the test count and the processor name.
// With its chunk header it fills offsets 0 to 19, so what follows starts at 20.
bytes header(uint32_t tests) {
    bytes b{1, 0, 0, 0};
    put32(b, tests);
    b.insert(b.end(), {'C', '2', '8', '6'});
    return chunk("MOO ", b);
}
// A 4-byte count, low byte first, and then the characters: "abc" becomes 03 00 00 00 61 62 63. A
// literal passed here ends at its first zero byte, so instruction bytes containing 00 would be
// cut.
bytes counted(const std::string& s) {
    bytes b(4 + s.size());
    for (int k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(s.size() >> (8 * k));
    std::copy(s.begin(), s.end(), b.begin() + 4);
    return b;
}
// Nothing ties the number of values to the mask, which lets the malformed cases promise more
// registers than they supply.
bytes regs(uint16_t mask, std::initializer_list<uint16_t> values) {
    bytes b;
    put16(b, mask);
    for (uint16_t v : values) put16(b, v);
    return chunk("REGS", b);
}
bytes ram(std::initializer_list<std::pair<uint32_t, uint8_t>> entries) {
    bytes b;
    put32(b, static_cast<uint32_t>(entries.size()));
    for (const auto& [a, v] : entries) {
        put32(b, a);
        b.push_back(v);
    }
    return chunk("RAM ", b);
}

bytes hash_bytes() {
    bytes b;
    // The k % 8 keeps the sum within a byte: k = 7 gives EF, while 8 would give 111.
    for (int k = 0; k < 20; ++k) b.push_back(static_cast<uint8_t>(0x01 + 0x22 * (k % 8)));  // 01 23 .. EF, again
    return b;
}

// Builds one TEST chunk with each chunk kind the reader knows except CYCL, plus a GMET it has no
// branch for. Mask 0003 in INIT selects ax and bx; mask 1000 in FINA is bit 12, ip. The readers'
// tests compare against these values, so a change here has to be made there too.
bytes sample_test() {
    bytes index;
    put32(index, 40);
    bytes excp{13};
    put32(excp, 0x1057E0);
    return chunk("TEST", cat({index, chunk("NAME", counted("mov [bx],al")), chunk("BYTS", counted("\x88\x07\xF4")),
                              chunk("GMET", bytes(10, 0xAA)),
                              chunk("INIT", cat({regs(0x0003, {0x1234, 0x0010}), ram({{0x100, 0x88}, {0x101, 0x07}})})),
                              chunk("FINA", cat({regs(0x1000, {0x0103}), ram({{0x10010, 0x34}})})),
                              chunk("EXCP", excp), chunk("HASH", hash_bytes())}));
}

TEST(MooReader, ReadsEveryFieldOfATestAndSkipsUnknownChunks) {
    // META is unknown at the top level as GMET is inside the test, so skipping is tried at both
    // depths.
    const bytes image = cat({header(1), chunk("META", bytes(31, 0)), sample_test()});
    moo::file f;
    std::string error;
    ASSERT_TRUE(moo::parse(image.data(), image.size(), f, error)) << error;
    EXPECT_EQ(f.cpu, "C286");
    ASSERT_EQ(f.tests.size(), 1u);
    const moo::test& t = f.tests[0];
    EXPECT_EQ(t.index, 40u);
    EXPECT_EQ(t.name, "mov [bx],al");
    EXPECT_EQ(t.bytes, (bytes{0x88, 0x07, 0xF4}));
    // cx is checked as absent because its value alone would not show it: a register that was not
    // recorded reads 0.
    EXPECT_TRUE(t.init.has(moo::ax) && t.init.has(moo::bx) && !t.init.has(moo::cx));
    EXPECT_EQ(t.init.regs[moo::ax], 0x1234);
    EXPECT_EQ(t.init.regs[moo::bx], 0x0010);
    ASSERT_EQ(t.init.ram.size(), 2u);
    EXPECT_EQ(t.init.ram[1].address, 0x101u);
    EXPECT_EQ(t.init.ram[1].value, 0x07);
    EXPECT_EQ(t.fina.mask, 0x1000);
    EXPECT_EQ(t.fina.regs[moo::ip], 0x0103);
    ASSERT_EQ(t.fina.ram.size(), 1u);
    EXPECT_EQ(t.fina.ram[0].address, 0x10010u);
    EXPECT_TRUE(t.has_exception);
    EXPECT_EQ(t.exception, 13);
    EXPECT_EQ(t.exception_flags_address, 0x1057E0u);
    EXPECT_EQ(t.hash_hex(), "0123456789abcdef0123456789abcdef01234567");
}

TEST(MooReader, RefusesMalformedImages) {
    bytes overlong = header(1);
    bytes t = sample_test();
    // Byte 4 is the low byte of the length, right after the tag. The payload is 182 bytes, so
    // adding one gives 183 without a carry into the next byte.
    t[4] = static_cast<uint8_t>(t[4] + 1);  // TEST claims one byte more than the image holds
    overlong.insert(overlong.end(), t.begin(), t.end());
    // Holds just a test's index, the four bytes that must come before its chunks; both malformed
    // REGS images use it.
    bytes short_regs_test;
    put32(short_regs_test, 0);
    // Mask 0007 asks for ax, bx and cx, but there are only two words, so the third read fails.
    const bytes short_regs = cat({header(1), chunk("TEST", cat({short_regs_test, chunk("INIT", regs(0x0007, {1, 2}))}))});
    bytes bad_mask;
    // Bit 15 is past the last register, so the mask is refused before any value is read.
    put16(bad_mask, 0x8000);
    const bytes unknown_reg = cat({header(1), chunk("TEST", cat({short_regs_test, chunk("INIT", chunk("REGS", bad_mask))}))});
    // `message` is only a part of the expected error, because the reader adds offsets or counts
    // around it.
    const struct {
        const char* what;
        bytes image;
        const char* message;
    } cases[] = {
        {"a chunk longer than the image", overlong, "chunk longer than its container"},
        {"a REGS chunk with fewer values than its mask", short_regs, "short REGS"},
        {"a REGS mask beyond flags", unknown_reg, "unknown registers"},
        {"fewer tests than the header declares", cat({header(2), sample_test()}), "declares 2 tests"},
        {"no header", sample_test(), "TEST before the MOO header"},
        {"a cut chunk header", bytes{'M', 'O', 'O'}, "truncated chunk header"},
    };
    for (const auto& c : cases) {
        // A new file and message for each case, so that an error left from the one before cannot
        // satisfy the check.
        moo::file f;
        std::string error;
        EXPECT_FALSE(moo::parse(c.image.data(), c.image.size(), f, error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
}

// The segment, the memory and I/O status and the second pin byte are fixed, since decode_ports
// does not look at them.
moo::bus_cycle row(uint8_t pins, uint32_t address, uint16_t data, uint8_t status, uint8_t t_state) {
    return moo::bus_cycle{pins, address, 3, 0, 0, 0, data, status, t_state};
}

// Each transfer is a Ts row followed by its Tc row. Where a Ts row carries data of its own, such
// as 6843 before the write to 00B5, it must not be taken: the answer is 7C, the high byte of the
// next row. The fetch and halt rows have other statuses and must add nothing.
TEST(PortTraffic, BytesFollowTheLanesOfTheSixteenBitBus) {
    // BHE# is pin bit 1 (low: D8-15 in use); the data of a cycle is on the row after its Ts.
    const std::vector<moo::bus_cycle> trace = {
        row(0x0D, 0x0F4C00, 0xFFFF, 13, 1), row(0x0C, 0x0F4C02, 0xF4ED, 15, 2),  // a code fetch
        row(0x0D, 0x00E9E8, 0x0000, 9, 1),  row(0x0C, 0xFFFFFF, 0x5A3C, 11, 2),  // word read at E9E8
        row(0x0D, 0x0026B3, 0x0000, 9, 1),  row(0x0C, 0x0026B4, 0x7700, 11, 2),  // odd byte: D8-15
        row(0x0F, 0x0026B4, 0x0000, 9, 1),  row(0x0C, 0xFFFFFF, 0xFF11, 11, 2),  // even byte: D0-7
        row(0x0D, 0x0000B5, 0x6843, 10, 1), row(0x0C, 0xFFFFFF, 0x7C00, 11, 2),  // odd byte write
        row(0x0D, 0x0088E2, 0xCB6D, 10, 1), row(0x0C, 0xFFFFFF, 0xBC08, 11, 2),  // word write
        row(0x0E, 0x000002, 0xFFFF, 7, 0),  row(0x0D, 0x000002, 0xFFFF, 4, 1),   // halt
    };
    const moo::port_traffic t = moo::decode_ports(trace);
    EXPECT_EQ(t.reads, (std::vector<moo::port_byte>{{0xE9E8, 0x3C}, {0xE9E9, 0x5A}, {0x26B3, 0x77}, {0x26B4, 0x11}}));
    EXPECT_EQ(t.writes, (std::vector<moo::port_byte>{{0x00B5, 0x7C}, {0x88E2, 0x08}, {0x88E3, 0xBC}}));
}

TEST(Metadata, TakesStatusAndFlagsMaskPerOpcodeAndPerReg) {
    // 65519 is FFEF, all bits but AF (bit 4). 63274 is F72A, which leaves out CF, PF, AF, ZF, SF
    // and OF. The list, the version and the escapes in the note are there to be passed over
    // without upsetting the parser.
    const std::string text = R"({"version": "1.0.0", "list": [1, 2.5e3, true, null],
      "opcodes": {
        "08": {"status": "normal", "arch": "86", "flags": ".....a..", "flags-mask": 65519},
        "0F": {"status": "extension"},
        "F6": {"reg": {"1": {"status": "alias", "flags-mask": 65519}, "6": {"status": "normal", "flags-mask": 63274}}},
        "D8": {"status": "fpu", "note": "esc \"x\" \u0041"}
      }})";
    metadata::forms forms;
    std::string error;
    ASSERT_TRUE(metadata::parse(text, forms, error)) << error;
    EXPECT_EQ(metadata::lookup(forms, "08").status, "normal");
    EXPECT_EQ(metadata::lookup(forms, "08").flags_mask, 65519);
    // The entry has no "flags-mask", so the default of all bits stays.
    EXPECT_EQ(metadata::lookup(forms, "0F").flags_mask, 0xFFFF);
    EXPECT_EQ(metadata::lookup(forms, "F6.1").status, "alias");
    EXPECT_EQ(metadata::lookup(forms, "F6.6").flags_mask, 63274);
    EXPECT_EQ(metadata::lookup(forms, "D8").status, "fpu");
    EXPECT_EQ(metadata::lookup(forms, "F6").status, "unknown");  // only its reg entries exist
    EXPECT_EQ(metadata::lookup(forms, "F6.2").status, "unknown");
    // A file of a form known only per reg takes the entry of each test's ModRM reg field,
    // past the prefixes.
    EXPECT_EQ(metadata::lookup(forms, "F6", {0x26, 0xF3, 0xF6, 0x0F, 0xF4}).status, "alias");
    // ModRM 30 has reg (30 >> 3) & 7 = 6, so the entry F6.6 answers. In the line before, ModRM 0F
    // has reg 1.
    EXPECT_EQ(metadata::lookup(forms, "F6", {0xF6, 0x30, 0xF4}).flags_mask, 63274);
    // "08" has an entry of its own, which is used although the ModRM byte has reg 6.
    EXPECT_EQ(metadata::lookup(forms, "08", {0x08, 0x30, 0xF4}).flags_mask, 65519);
    // With no byte after the opcode there is no reg field to go by.
    EXPECT_EQ(metadata::lookup(forms, "F6", {0xF6}).status, "unknown");
}

TEST(Metadata, RefusesTextThatIsNotTheSuitesJson) {
    // In turn: no text, an object left open, "opcodes" that is not an object, no "opcodes", text
    // after the end, a broken literal and a string that never closes.
    for (const char* text : {"", "{\"opcodes\": {\"00\": {\"status\": \"normal\"}", "{\"opcodes\": 5}",
                             "{\"other\": {}}", "{\"opcodes\": {}} x", "{\"opcodes\": {\"00\": tru}}",
                             "{\"opcodes\": {\"00\": \"unterminated}}"}) {
        metadata::forms forms;
        std::string error;
        EXPECT_FALSE(metadata::parse(text, forms, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

// Made-up tests through the real machine: mov [bx+si],al at 1000:0100, then hlt.
class HarnessTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running on a machine that was not set up.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(harness::init(error)) << error;
    }
    void TearDown() override { harness::close(); }

    // The code is at 1000:0100 = 10100 and the store goes to ds * 16 + bx + si = 20000 + 0200 +
    // 0005 = 20205, where al = C5 replaces 11. The two-byte mov and the hlt leave ip at 0103.
    static moo::test store_test() {
        moo::test t;
        t.name = "mov [bx+si],al";
        t.init.mask = 0x3FFF;
        // In the order of enum reg: ax, bx, cx, dx, cs, ss, ds, es, sp, bp, si, di, ip, flags.
        // Mask 3FFF marks all 14 as recorded.
        t.init.regs = {0x00C5, 0x0200, 0, 0, 0x1000, 0x3000, 0x2000, 0x4000, 0xFFF0, 0, 0x0005, 0, 0x0100, 0x0046};
        t.init.ram = {{0x10100, 0x88}, {0x10101, 0x00}, {0x10102, 0xF4}, {0x20205, 0x11}};
        // The final state names only what changed; a register without its bit is expected to keep
        // its initial value, as the cases with wrong records show.
        t.fina.mask = 1u << moo::ip;
        t.fina.regs[moo::ip] = 0x0103;
        t.fina.ram = {{0x20205, 0xC5}};
        return t;
    }
    // Runs the test and compares it with a record that has no port traffic. The comparison also
    // cleans up memory, so each run is paired with one before the next.
    static std::vector<std::string> check(const moo::test& t, uint16_t mask = 0xFFFF) {
        const harness::outcome o = harness::run(t, {});
        return harness::compare_and_clean(t, mask, o, moo::port_traffic{});
    }
};

TEST_F(HarnessTest, ARightRecordPassesAndLeavesMemoryClean) {
    EXPECT_EQ(check(store_test()), std::vector<std::string>{});
    EXPECT_EQ(harness::sweep_memory(), 0u);
}

TEST_F(HarnessTest, EachWrongExpectationIsReported) {
    struct wrong {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*spoil)(moo::test&);
        std::vector<std::string> expected;
    };
    // With the store left out, the expectation falls back to the initial 11. With the store
    // elsewhere, pop_back also removes 20205 from the initial memory, so neither state knows that
    // address and the message says it was not written; 20206 then lacks its C5.
    const wrong cases[] = {
        {"a register said to change", [](moo::test& t) { t.fina.mask |= 1u << moo::cx; t.fina.regs[moo::cx] = 7; },
         {"cx: expected 0007, got 0000"}},
        {"a different ip", [](moo::test& t) { t.fina.regs[moo::ip] = 0x0104; }, {"ip: expected 0104, got 0103"}},
        {"a different stored byte", [](moo::test& t) { t.fina.ram[0].value = 0xC6; },
         {"ram 020205: expected C6, got C5"}},
        {"the store left out", [](moo::test& t) { t.fina.ram.clear(); }, {"ram 020205: expected 11, got C5"}},
        {"the store elsewhere", [](moo::test& t) { t.fina.ram[0].address = 0x20206; t.init.ram.pop_back(); },
         {"ram 020205: not written on the recorded processor, got C5", "ram 020206: expected C5, got 00"}},
        {"a changed flag", [](moo::test& t) { t.fina.mask |= 1u << moo::flags; t.fina.regs[moo::flags] = 0x0047; },
         {"flag CF: expected 1, got 0"}},
        {"a segment said to change", [](moo::test& t) { t.fina.mask |= 1u << moo::es; t.fina.regs[moo::es] = 0x5000; },
         {"es: expected 5000, got 4000"}},
    };
    for (const wrong& c : cases) {
        moo::test t = store_test();
        c.spoil(t);
        EXPECT_EQ(check(t), c.expected) << c.what;
        // A comparison that finds differences has to leave memory clean as well, or one case would
        // disturb the next.
        EXPECT_EQ(harness::sweep_memory(), 0u) << c.what;
    }
    // Flags the form leaves undefined, and IOPL and NT, are not compared.
    moo::test t = store_test();
    t.fina.mask |= 1u << moo::flags;
    // Against the actual 0046 the differing bits are 7010: bit 4 is AF, and bits 12 to 14 are IOPL
    // and NT.
    t.fina.regs[moo::flags] = 0x7056;  // AF and bits 12-14 differ
    EXPECT_EQ(check(t, 0xFFEF), std::vector<std::string>{});
    // With AF back in the mask it is reported, while bits 12 to 14 stay silent though this mask
    // includes them.
    EXPECT_EQ(check(t, 0xFFFF), std::vector<std::string>{"flag AF: expected 1, got 0"});

    // Called directly because check() passes empty port traffic, and here the record must claim a
    // write the code never makes.
    const harness::outcome o = harness::run(store_test(), {});
    moo::port_traffic recorded;
    recorded.writes = {{0x0060, 0xC5}};
    EXPECT_EQ(harness::compare_and_clean(store_test(), 0xFFFF, o, recorded),
              std::vector<std::string>{"port writes: expected [0060=C5], got []"});
}

TEST_F(HarnessTest, ATestThatNeverHaltsIsStoppedAndFails) {
    moo::test t = store_test();
    // EB FE jumps back over its own two bytes, so ip stays at 0100. The final state below is set
    // to match, with no store and ip 0100.
    t.init.ram = {{0x10100, 0xEB}, {0x10101, 0xFE}};  // jmp $
    t.fina.ram.clear();
    t.fina.regs[moo::ip] = 0x0100;
    const std::vector<std::string> diffs = check(t);
    // Stops the test here if there are no messages, since diffs[0] would then read past the end.
    ASSERT_FALSE(diffs.empty());
    EXPECT_EQ(diffs[0], "did not halt within 1000 instructions");
    // A rep prefix allows one instruction per iteration of a count up to FFFF.
    t.init.ram = {{0x10100, 0xF3}, {0x10101, 0xEB}, {0x10102, 0xFE}};
    // The prefix is put in the test's bytes as well as in memory. The higher limit leaves room for
    // 65535 iterations.
    t.bytes = {0xF3, 0xEB, 0xFE};
    EXPECT_EQ(check(t).at(0), "did not halt within 300000 instructions");
}

}  // namespace
