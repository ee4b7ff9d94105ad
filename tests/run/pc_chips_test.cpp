// The PC's chips driven through their port functions, as the datasheets give the sequences:
// each case a table of port writes and the answers the reads must give.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pc/ata.h"
#include "pc/cmos.h"
#include "pc/kbc.h"
#include "pc/pic.h"
#include "pc/pit.h"
#include "pc/system_control.h"
#include "pc/uart.h"
#include "pc/vga.h"

namespace {

using namespace x86run::pc;

// One step of a sequence: a write of `value`, or a read that must give `value`.
struct Step {
    // One step is one byte-wide access. Reads are compared with the full 32-bit answer, so a
    // device that left junk above the low byte would fail.
    uint32_t port;
    bool write;
    uint32_t value;
};
// Values for Step::write that let a table row read as port, direction, byte.
constexpr bool W = true, R = false;

// Runs the steps in order on one device, so a read sees the effect of the writes and reads before
// it. A mismatch is reported with its zero-based step and the run goes on; what a write returns is
// ignored. On a read the expected value is also passed as the argument.
void play(Device& device, const std::vector<Step>& steps, const char* what) {
    for (size_t k = 0; k < steps.size(); ++k) {
        const Step& s = steps[k];
        const uint32_t got = device.port(&device, s.port, 1, s.write, s.value);
        if (!s.write) {
            EXPECT_EQ(got, s.value) << what << ": step " << k << ", read of port " << std::hex << s.port;
        }
    }
}

// ---- 8259 pair ----

std::vector<bool> pic_outputs;

// Fixture with both chips already initialised. The output callback is a captureless lambda, so
// what it records has to live at namespace scope; output() instead asks the pair for its present
// level.
class Pics : public ::testing::Test {
protected:
    // The callbacks are set before the initialisation sequence runs. The two closing reads of 21h
    // and A1h show that initialisation leaves both mask registers clear, which the tests below
    // depend on.
    void SetUp() override {
        pics.device.user = &pics;
        pics.device.port = pic_port;
        pics.output = [](bool level) { pic_outputs.push_back(level); };
        pic_outputs.clear();
        // The AT BIOS's initialisation: edge, cascade, ICW4; master at 08h, slave at 70h on IRQ 2.
        play(pics.device,
             {{0x20, W, 0x11}, {0x21, W, 0x08}, {0x21, W, 0x04}, {0x21, W, 0x01},
              {0xA0, W, 0x11}, {0xA1, W, 0x70}, {0xA1, W, 0x02}, {0xA1, W, 0x01},
              {0x21, R, 0x00}, {0xA1, R, 0x00}},
             "initialisation");
    }
    bool output() const { return pics.output_level; }
    PicPair pics;
};

// Follows IRQ 0 from request to end of interrupt. 0Ah written to port 20h selects the request
// register for later reads and 0Bh the in-service register; the choice sticks, which is why the
// first read after the acknowledge needs no new select.
TEST_F(Pics, ARequestIsAcknowledgedWithItsVectorAndEndsWithEoi) {
    pic_pulse(pics, 0);
    EXPECT_TRUE(output());
    play(pics.device, {{0x20, W, 0x0A}, {0x20, R, 0x01}}, "IRR before the acknowledge");
    EXPECT_EQ(pic_acknowledge(pics), 0x08u);
    EXPECT_FALSE(output());
    play(pics.device, {{0x20, R, 0x00}, {0x20, W, 0x0B}, {0x20, R, 0x01}, {0x20, W, 0x20}, {0x20, R, 0x00}},
         "IRR, ISR, then EOI");
}

// Keeps IRQ 3 pending throughout while IRQ 1 and then IRQ 0 are served, so the output shows at
// each point whether the waiting request may interrupt.
TEST_F(Pics, PriorityMaskAndSpecificEoi) {
    pic_pulse(pics, 3);
    pic_pulse(pics, 1);
    EXPECT_EQ(pic_acknowledge(pics), 0x09u);  // IRQ 1 before IRQ 3
    EXPECT_FALSE(output()) << "IRQ 3 waits while IRQ 1 is in service";
    pic_pulse(pics, 0);
    EXPECT_TRUE(output()) << "IRQ 0 goes before IRQ 1 in service";
    EXPECT_EQ(pic_acknowledge(pics), 0x08u);
    play(pics.device, {{0x20, W, 0x60}, {0x20, W, 0x0B}, {0x20, R, 0x02}}, "specific EOI of IRQ 0");
    play(pics.device, {{0x20, W, 0x61}}, "specific EOI of IRQ 1");
    EXPECT_TRUE(output()) << "IRQ 3 now";
    // The mask holds the request back without dropping it: after the unmask, IRQ 3 is acknowledged
    // as 08h + 3 = 0Bh with no new pulse.
    play(pics.device, {{0x21, W, 0x08}}, "mask IRQ 3");
    EXPECT_FALSE(output());
    play(pics.device, {{0x21, R, 0x08}, {0x21, W, 0x00}}, "unmask");
    EXPECT_EQ(pic_acknowledge(pics), 0x0Bu);
    // Nothing requested: the spurious vector of IRQ 7.
    EXPECT_EQ(pic_acknowledge(pics), 0x0Fu);
}

TEST_F(Pics, TheSlaveCascadesThroughIrq2) {
    pic_pulse(pics, 14);
    EXPECT_TRUE(output());
    EXPECT_EQ(pic_acknowledge(pics), 0x76u);
    play(pics.device,
         {{0x20, W, 0x0B}, {0x20, R, 0x04}, {0xA0, W, 0x0B}, {0xA0, R, 0x40}, {0xA0, W, 0x20}, {0xA0, R, 0x00},
          {0x20, W, 0x20}, {0x20, R, 0x00}},
         "both chips in service, then EOI to each");
    // A masked slave request does not reach the master.
    play(pics.device, {{0xA1, W, 0x40}}, "mask IRQ 14");
    pic_pulse(pics, 14);
    EXPECT_FALSE(output());
}

// Initialises the master again with ICW4 = 03h, whose bit 1 turns on automatic EOI. The
// acknowledge of IRQ 4 gives 08h + 4 = 0Ch and leaves no in-service bit, so what keeps the output
// low afterwards is the missing edge and not a blocked priority.
TEST_F(Pics, AutomaticEoiAndALevelHeldHighRequestsOnce) {
    play(pics.device, {{0x20, W, 0x11}, {0x21, W, 0x08}, {0x21, W, 0x04}, {0x21, W, 0x03}}, "auto EOI");
    pic_set_line(pics, 4, true);
    EXPECT_EQ(pic_acknowledge(pics), 0x0Cu);
    play(pics.device, {{0x20, W, 0x0B}, {0x20, R, 0x00}}, "nothing in service");
    EXPECT_FALSE(output()) << "edge-triggered: no second request while the line stays high";
    // Dropping the line and raising it again makes the new edge that a second request needs.
    pic_set_line(pics, 4, false);
    pic_set_line(pics, 4, true);
    EXPECT_TRUE(output());
}

// ---- 8254 and port 61h ----

uint64_t fake_ticks;

// Fixture on a hand-moved clock: the port functions take the time from fake_ticks, while
// pit_output, pit_count and pit_edges are given a tick directly and so can look at moments the
// clock has not reached.
class Timer : public ::testing::Test {
protected:
    void SetUp() override {
        pit.device.user = &pit;
        pit.device.port = pit_port;
        pit.now = [] { return fake_ticks; };
        pit.counter[2].gate = false;
        // A count written at tick 1000 is loaded on the next one, so 1001 is the origin of the
        // expected values below.
        fake_ticks = 1000;
    }
    uint32_t in(uint32_t port) { return pit.device.port(&pit.device, port, 1, 0, 0); }
    void out(uint32_t port, uint32_t v) { pit.device.port(&pit.device, port, 1, 1, v); }
    // Works for a channel set to LSB-then-MSB access, where two reads make one count. The low byte
    // is read in a statement of its own, because the order of two reads inside one expression
    // would not be fixed.
    uint32_t latched_count(unsigned k) {
        out(0x43, k << 6);  // counter latch
        const uint32_t low = in(0x40 + k);
        return low | in(0x40 + k) << 8;
    }
    Pit8254 pit;
};

// With 4096 loaded at tick 1001, the count t ticks later is 4096 - t. It reaches 1 at t = 4095,
// where the output is low, and reloads at t = 4096, where the output rises.
TEST_F(Timer, RateGeneratorCountsDownAndGivesAnEdgeEachPeriod) {
    out(0x43, 0x34);  // channel 0, LSB then MSB, mode 2
    out(0x40, 0x00);
    out(0x40, 0x10);  // 4096, loaded on the next tick
    fake_ticks = 1001 + 100;
    EXPECT_EQ(latched_count(0), 4096u - 100);
    fake_ticks += 50;  // the latch holds until read; a new one reads the count now
    EXPECT_EQ(latched_count(0), 4096u - 150);
    // Periods end 4096, 8192 and 12288 ticks after the load, which gives three edges; the next
    // window stops one tick short of the first.
    EXPECT_EQ(pit_edges(pit.counter[0], 1001, 1001 + 3 * 4096), 3u);
    EXPECT_EQ(pit_edges(pit.counter[0], 1001 + 10, 1001 + 4095), 0u);
    EXPECT_FALSE(pit_output(pit.counter[0], 1001 + 4095)) << "low for the tick at count 1";
    EXPECT_TRUE(pit_output(pit.counter[0], 1001 + 4096));
}

TEST_F(Timer, SquareWaveCountsByTwoAndIsHighForHalfThePeriod) {
    out(0x43, 0x36);
    out(0x40, 0x00);
    out(0x40, 0x00);  // 0 counts as 65536: the BIOS's 18.2 Hz
    EXPECT_TRUE(pit_output(pit.counter[0], 1001 + 10));
    // Ten ticks at two counts a tick take 20 from 65536 and leave 65516. Counting by two runs
    // through the value twice a period, once with the output high and once with it low.
    EXPECT_EQ(pit_count(pit.counter[0], 1001 + 10), static_cast<uint16_t>(65536 - 20));
    EXPECT_FALSE(pit_output(pit.counter[0], 1001 + 32768 + 10));
    EXPECT_EQ(pit_edges(pit.counter[0], 1001, 1001 + 65536 * 18), 18u);
}

// With LSB-only access one write completes the count of 80h. The read-back command latches status
// and count together, and the status comes out first.
TEST_F(Timer, ReadBackGivesStatusThenCountAndLsbOnlyAccessWorks) {
    out(0x43, 0x10);  // channel 0, LSB only, mode 0
    out(0x40, 0x80);
    fake_ticks = 1001 + 0x10;
    out(0x43, 0xC2);  // read-back of channel 0: count and status
    EXPECT_EQ(in(0x40), 0x10u) << "status: output low, mode 0, LSB access, count loaded";
    // 80h less the 16 ticks since the load is 70h. With LSB-only access the count takes a single
    // read.
    EXPECT_EQ(in(0x40), 0x70u) << "the latched count's LSB";
    fake_ticks = 1001 + 0x80;
    EXPECT_TRUE(pit_output(pit.counter[0], fake_ticks)) << "mode 0: high at the terminal count";
}

// Port 61h goes through the same device as the timer: bit 0 is the gate of channel 2, bit 4 the
// refresh toggle and bit 5 the channel's output.
TEST_F(Timer, Channel2RunsWhileItsGateIsOnAndPort61hShowsItsOutput) {
    out(0x43, 0xB0);  // channel 2, LSB then MSB, mode 0
    out(0x42, 0x00);
    out(0x42, 0x01);  // 256
    out(0x61, 0x00);  // gate off: the count holds
    // 1000 ticks would run a count of 256 out nearly four times, so the low output that follows
    // shows that the gate really stops it.
    fake_ticks += 1000;
    EXPECT_EQ(in(0x61) & 0x20, 0u);
    out(0x61, 0x01);  // gate on
    const uint64_t on = fake_ticks;
    // Only the time with the gate on counts: 200 ticks fall short of 256, and 300 are past it.
    fake_ticks = on + 200;
    EXPECT_EQ(in(0x61) & 0x21, 0x01u) << "counting, output low, the gate bit as written";
    fake_ticks = on + 300;
    EXPECT_EQ(in(0x61) & 0x20, 0x20u) << "terminal count reached";
    // The refresh toggle changes every 18 ticks.
    fake_ticks = 18 * 100;
    // The toggle is compared with itself 18 ticks later, not with a fixed level. Other bits are
    // masked off, since the clock has just been set back from 2300 to 1800.
    const uint32_t a = in(0x61) & 0x10;
    fake_ticks += 18;
    EXPECT_NE(in(0x61) & 0x10, a);
}

// ---- 8042 ----

struct KbcEvents {
    int resets = 0, irqs = 0;
    // -1 means that the A20 callback has not been called, as distinct from off (0) and on (1).
    int a20 = -1;
};
// At namespace scope because the captureless callbacks cannot reach the fixture; SetUp resets it
// for each test.
KbcEvents kbc_events;

class Keyboard : public ::testing::Test {
protected:
    void SetUp() override {
        kbc.device.user = &kbc;
        kbc.device.port = kbc_port;
        kbc_events = {};
        kbc.reset = [] { ++kbc_events.resets; };
        kbc.irq1 = [] { ++kbc_events.irqs; };
        kbc.set_a20 = [](bool on) { kbc_events.a20 = on; };
    }
    Kbc8042 kbc;
};

// Commands go to port 64h, and their operands and answers through 60h. The status 1Dh is the idle
// 10h plus output buffer full (01h), system flag (04h) and last write was a command (08h).
TEST_F(Keyboard, ControllerCommandsAnswerAsTheBiosExpects) {
    play(kbc.device,
         {{0x64, R, 0x10},                                   // nothing to read, unlocked
          {0x64, W, 0xAA}, {0x64, R, 0x1D}, {0x60, R, 0x55}, // self-test passed, system flag set
          {0x64, W, 0xAB}, {0x60, R, 0x00},                  // keyboard interface test
          {0x64, W, 0x20}, {0x60, R, 0x45},                  // command byte
          {0x64, W, 0x60}, {0x60, W, 0x44}, {0x64, W, 0x20}, {0x60, R, 0x44},
          {0x64, W, 0xD0}, {0x60, R, 0xCF}},                 // output port: A20 on, reset high
         "controller");
    // The answers 55h, 00h and 45h arrive while bit 0 of the command byte is set. Writing 44h
    // clears that bit, so the answers 44h and CFh raise nothing.
    EXPECT_EQ(kbc_events.irqs, 3) << "for the three answers while the command byte enabled IRQ 1";
}

// Command D1h sends the next byte on port 60h to the output port, where bit 1 is A20 and bit 0 the
// reset line. DDh and DFh differ in bit 1 alone and keep bit 0 high, so neither resets.
TEST_F(Keyboard, TheOutputPortGatesA20AndResetsTheProcessor) {
    play(kbc.device, {{0x64, W, 0xD1}, {0x60, W, 0xDD}}, "A20 off");
    EXPECT_EQ(kbc_events.a20, 0);
    play(kbc.device, {{0x64, W, 0xD1}, {0x60, W, 0xDF}, {0x64, W, 0xD0}, {0x60, R, 0xDF}}, "A20 on");
    EXPECT_EQ(kbc_events.a20, 1);
    EXPECT_EQ(kbc_events.resets, 0);
    // The low four bits of commands F0h to FFh pick the lines to pulse, a 0 meaning pulse. FEh
    // picks bit 0, the reset; FFh picks none.
    play(kbc.device, {{0x64, W, 0xFE}}, "pulse reset");
    EXPECT_EQ(kbc_events.resets, 1);
    play(kbc.device, {{0x64, W, 0xFF}}, "a pulse of no line");
    EXPECT_EQ(kbc_events.resets, 1);
}

// Bytes written to port 60h with no controller command waiting go to the keyboard. It acknowledges
// with FAh, once for the LED command and once more for its operand; echo answers EEh alone.
TEST_F(Keyboard, KeyboardCommandsAndTypedKeys) {
    play(kbc.device,
         {{0x60, W, 0xFF}, {0x60, R, 0xFA}, {0x60, R, 0xAA},                    // reset
          {0x60, W, 0xF2}, {0x60, R, 0xFA}, {0x60, R, 0xAB}, {0x60, R, 0x83},   // identify
          {0x60, W, 0xED}, {0x60, R, 0xFA}, {0x60, W, 0x07}, {0x60, R, 0xFA},   // LEDs
          {0x60, W, 0xEE}, {0x60, R, 0xEE}},                                    // echo
         "keyboard");
    // Three characters are typed before anything is read, so the codes have to queue in order. A
    // release is the press code plus 80h (1Eh, 9Eh). The capital is wrapped in shift, 2Ah and AAh,
    // so this AAh is a key release and not the self-test result above.
    kbc_type(kbc, 'a');
    kbc_type(kbc, 'A');
    kbc_type(kbc, '\n');
    play(kbc.device,
         {{0x60, R, 0x1E}, {0x60, R, 0x9E}, {0x60, R, 0x2A}, {0x60, R, 0x1E}, {0x60, R, 0x9E}, {0x60, R, 0xAA},
          {0x60, R, 0x1C}, {0x60, R, 0x9C}, {0x64, R, 0x10}},
         "scan codes of set 1");
}

// ---- CMOS and the clock ----

uint64_t fake_us;

class Clock : public ::testing::Test {
protected:
    void SetUp() override {
        cmos.device.user = &cmos;
        cmos.device.port = cmos_port;
        cmos.now_us = [] { return fake_us; };
        cmos.irq8 = [] { ++irq8s; };
        irq8s = 0;
        fake_us = 0;
        cmos_configure(cmos, 16 * 1024, true, 8, 16, 63);
    }
    // Selects the index before the access, so calls to reg and set can be mixed without regard to
    // the index left by the last one.
    uint32_t reg(uint8_t index) {
        cmos.device.port(&cmos.device, 0x70, 1, 1, index);
        return cmos.device.port(&cmos.device, 0x71, 1, 0, 0);
    }
    void set(uint8_t index, uint8_t v) {
        cmos.device.port(&cmos.device, 0x70, 1, 1, index);
        cmos.device.port(&cmos.device, 0x71, 1, 1, v);
    }
    // Static so that the captureless irq8 callback can count in it, which is why SetUp has to
    // clear it.
    static inline int irq8s;
    Cmos cmos;
};

// Expected fields are BCD, so 59 appears as 59h, and weekdays count from Sunday = 1. Day 365 + 365
// + 31 + 28 is 29 February 1992, as day 0 is 1 January 1990; the 2 added to ten years stands for
// the leap days of 1992 and 1996.
TEST_F(Clock, TheClockCountsMachineTimeFromItsStartInBcd) {
    const struct {
        uint64_t seconds;
        uint8_t second, minute, hour, weekday, day, month, year, century;
    } cases[] = {
        {0, 0x00, 0x00, 0x00, 0x02, 0x01, 0x01, 0x90, 0x19},                         // Monday 1990-01-01
        {3661, 0x01, 0x01, 0x01, 0x02, 0x01, 0x01, 0x90, 0x19},
        {365 * 86400, 0x00, 0x00, 0x00, 0x03, 0x01, 0x01, 0x91, 0x19},               // Tuesday 1991-01-01
        {(365 + 365 + 31 + 28) * 86400 + 86399, 0x59, 0x59, 0x23, 0x07, 0x29, 0x02, 0x92, 0x19},  // 1992-02-29
        {(10 * 365 + 2) * 86400, 0x00, 0x00, 0x00, 0x07, 0x01, 0x01, 0x00, 0x20},    // Saturday 2000-01-01
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        fake_us = c.seconds * 1000000;
        EXPECT_EQ(reg(0x00), c.second);
        EXPECT_EQ(reg(0x02), c.minute);
        EXPECT_EQ(reg(0x04), c.hour);
        EXPECT_EQ(reg(0x06), c.weekday);
        EXPECT_EQ(reg(0x07), c.day);
        EXPECT_EQ(reg(0x08), c.month);
        EXPECT_EQ(reg(0x09), c.year);
        EXPECT_EQ(reg(0x32), c.century);
    }
}

TEST_F(Clock, StatusRegistersSelectTheFormatAndShowTheUpdate) {
    fake_us = 13 * 3600 * 1000000ull + 59 * 1000000ull;
    EXPECT_EQ(reg(0x0A), 0x26u);
    set(0x0B, 0x06);  // binary, 24 hours
    // 59 in binary is 3Bh, where BCD would give 59h.
    EXPECT_EQ(reg(0x00), 59u);
    set(0x0B, 0x00);  // BCD, 12 hours: 1 p.m.
    // In 12-hour form bit 7 marks the afternoon, so 13:00 reads as 01h + 80h.
    EXPECT_EQ(reg(0x04), 0x81u);
    // The last 244 us begin at 999,756, so 999,800 lies inside them and status A gains its update
    // bit: 26h + 80h = A6h.
    fake_us += 999'800;  // the last 244 us of the second
    EXPECT_EQ(reg(0x0A), 0xA6u);
    EXPECT_EQ(reg(0x0D), 0x80u);
}

// Moving the clock raises nothing by itself; cmos_service turns the elapsed time into flags and
// interrupts. Two periods passing in one call give a single interrupt.
TEST_F(Clock, ThePeriodicInterruptRaisesIrq8AndStatusCClearsOnRead) {
    set(0x0B, 0x42);  // periodic interrupt on, 24 hours
    fake_us = 2000;   // two periods of 976 us later
    cmos_service(cmos);
    EXPECT_EQ(irq8s, 1);
    // C0h is the interrupt request flag (80h) with the periodic flag (40h). Reading clears both,
    // so a handler gets them once. With the interrupt disabled, the periodic flag is still set but
    // the request flag is not.
    EXPECT_EQ(reg(0x0C), 0xC0u);
    EXPECT_EQ(reg(0x0C), 0x00u);
    set(0x0B, 0x02);
    fake_us = 4000;
    cmos_service(cmos);
    EXPECT_EQ(irq8s, 1) << "flags set, no interrupt while it is disabled";
    EXPECT_EQ(reg(0x0C), 0x40u);
}

// 16 MiB is described as 640 KiB of base memory and 15 * 1024 KiB above the first MiB, the latter
// in two register pairs. The high nibble F of register 12h refers to register 19h for the real
// disk type, 47.
TEST_F(Clock, TheConfigurationAndItsChecksum) {
    EXPECT_EQ(reg(0x15) | reg(0x16) << 8, 640u);
    EXPECT_EQ(reg(0x17) | reg(0x18) << 8, 15u * 1024);
    EXPECT_EQ(reg(0x30) | reg(0x31) << 8, 15u * 1024);
    EXPECT_EQ(reg(0x12), 0xF0u);
    EXPECT_EQ(reg(0x19), 47u);
    uint32_t sum = 0;
    for (uint8_t k = 0x10; k <= 0x2D; ++k) sum += reg(k);
    // The checksum is stored high byte first, unlike the sizes above. Thirty bytes add up to at
    // most 7650, so the sum fits the two registers. The order in which the two reg calls run does
    // not matter, as each selects its own index.
    EXPECT_EQ(reg(0x2E) << 8 | reg(0x2F), sum);
    // The NMI mask bit is not part of the index; RAM keeps what is written, the clock does not.
    set(0x80 | 0x40, 0x5A);
    EXPECT_EQ(reg(0x40), 0x5Au);
    set(0x00, 0x33);
    EXPECT_EQ(reg(0x00), 0x00u);
    cmos_configure(cmos, 64 * 1024, false, 0, 0, 0);
    EXPECT_EQ(reg(0x34) | reg(0x35) << 8, (64u - 16) * 1024 / 64) << "64 KiB blocks above 16 MiB";
}

// ---- UART ----

std::string uart_sent;
// Last level given to the interrupt callback, so the test sees the line fall as well as rise.
bool uart_line;

TEST(Serial, DivisorLatchInterruptsAndReceivedBytes) {
    Uart u;
    u.device.user = &u;
    u.device.port = uart_port;
    uart_sent.clear();
    uart_line = false;
    u.send = [](uint8_t b) { uart_sent += static_cast<char>(b); };
    u.irq = [](bool level) { uart_line = level; };
    // 83h sets bit 7 of the line control register, which turns 3F8h and 3F9h into the divisor; 03h
    // turns them back into data and interrupt enable. Status 60h means the transmitter is empty,
    // and 01h in 3FAh that no interrupt is pending.
    play(u.device,
         {{0x3FB, W, 0x83}, {0x3F8, W, 0x01}, {0x3F9, W, 0x00}, {0x3F8, R, 0x01}, {0x3FB, W, 0x03},
          {0x3F8, W, 'h'}, {0x3FD, R, 0x60}, {0x3FA, R, 0x01}},
         "115200 baud, one byte sent");
    EXPECT_EQ(uart_sent, "h") << "the divisor is no data";
    // The transmitter is already empty, so enabling its interrupt raises the line at once, with no
    // further byte sent.
    play(u.device, {{0x3FC, W, 0x08}, {0x3F9, W, 0x02}}, "OUT2, transmitter interrupt");
    EXPECT_TRUE(uart_line);
    play(u.device, {{0x3FA, R, 0x02}, {0x3FA, R, 0x01}}, "IIR identifies it, reading it ends it");
    EXPECT_FALSE(uart_line);
    play(u.device, {{0x3F9, W, 0x01}}, "received-data interrupt");
    uart_receive(u, 'k');
    EXPECT_TRUE(uart_line);
    // Reading the byte is what ends this interrupt: the data-ready bit drops, taking the status
    // from 61h to 60h, and the line falls.
    play(u.device, {{0x3FA, R, 0x04}, {0x3FD, R, 0x61}, {0x3F8, R, 'k'}, {0x3FD, R, 0x60}}, "the byte");
    EXPECT_FALSE(uart_line);
}

// ---- port 92h ----

TEST(SystemControlPort, FastA20AndReset) {
    // Static so that the captureless callbacks can reach them. a20 starts at -1 so that a callback
    // that was not called shows.
    static int resets, a20;
    resets = 0;
    a20 = -1;
    SystemControl s;
    s.device.user = &s;
    s.device.port = system_control_port;
    s.set_a20 = [](bool on) { a20 = on; };
    s.reset = [] { ++resets; };
    play(s.device, {{0x92, W, 0x02}, {0x92, R, 0x02}}, "A20 on");
    EXPECT_EQ(a20, 1);
    EXPECT_EQ(resets, 0);
    // Bit 0 goes from 0 to 1 on the first of these writes, the port having held 02h. The second
    // finds it already set and must not reset again.
    play(s.device, {{0x92, W, 0x03}, {0x92, W, 0x03}}, "reset on the 0-to-1 write only");
    EXPECT_EQ(resets, 1);
    play(s.device, {{0x92, W, 0x00}}, "A20 off");
    EXPECT_EQ(a20, 0);
}

// ---- VGA registers ----

TEST(VgaRegisters, IndexedRegistersReadBackAndInputStatusShowsTheRetrace) {
    static uint64_t us;
    Vga v;
    v.device.user = &v;
    v.device.port = vga_port;
    v.now_us = [] { return us; };
    us = 100;
    // CRTC register 0Eh is selected again before its read, so 01h and not the later 50h shows that
    // the index is honoured. Reading 3DAh makes the next write to 3C0h an index instead of data.
    // The DAC takes and gives red, green and blue as three accesses in a row.
    play(v.device,
         {{0x3D4, W, 0x0E}, {0x3D5, W, 0x01}, {0x3D4, W, 0x0F}, {0x3D5, W, 0x50}, {0x3D4, W, 0x0E}, {0x3D5, R, 0x01},
          {0x3DA, R, 0x00}, {0x3C0, W, 0x10}, {0x3C0, W, 0x0C}, {0x3DA, R, 0x00}, {0x3C0, W, 0x10}, {0x3C1, R, 0x0C},
          {0x3C8, W, 0x01}, {0x3C9, W, 0x3F}, {0x3C9, W, 0x00}, {0x3C9, W, 0x2A}, {0x3C7, W, 0x01},
          {0x3C9, R, 0x3F}, {0x3C9, R, 0x00}, {0x3C9, R, 0x2A}},
         "CRTC, attribute flip-flop, DAC");
    us = 14286 - 500;  // in the vertical retrace
    // 09h is bit 3, vertical retrace, together with bit 0, display not active.
    play(v.device, {{0x3DA, R, 0x09}}, "retrace");
}

// ---- ATA ----

class Disk : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/ata_test.XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path = name;
        // Two cylinders of 16 heads and 63 sectors, each sector filled with its number's low byte.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        // The image has 2 * 16 * 63 = 2016 sectors, so the fill byte repeats every 256 of them:
        // sector 300 holds 2Ch.
        for (uint32_t s = 0; s < 2 * 16 * 63; ++s)
            for (int k = 0; k < 512; ++k) std::fputc(static_cast<int>(s & 0xFF), f);
        // Closing flushes the file, so the disk opened next finds the image at its full size, from
        // which the geometry is taken.
        std::fclose(f);
        ASSERT_TRUE(ata_open(disk, path.c_str()));
        disk.device.user = &disk;
        disk.device.port = ata_port;
        // The callback also reports the line falling; counting the rises makes irqs the number of
        // interrupts.
        disk.irq = [](bool level) {
            if (level) ++irqs;
        };
        irqs = 0;
    }
    void TearDown() override {
        ata_close(disk);
        std::remove(path.c_str());
    }
    uint32_t in(uint32_t port, uint32_t size = 1) { return disk.device.port(&disk.device, port, size, 0, 0); }
    void out(uint32_t port, uint32_t v, uint32_t size = 1) { disk.device.port(&disk.device, port, size, 1, v); }
    // Moves data through the 16-bit port; 256 words make one sector. The reads use up the data, so
    // a sector cannot be read twice without a new command.
    std::vector<uint16_t> read_words(unsigned n) {
        std::vector<uint16_t> words;
        for (unsigned k = 0; k < n; ++k) words.push_back(static_cast<uint16_t>(in(0x1F0, 2)));
        return words;
    }
    static inline int irqs;
    std::string path;
    AtaDisk disk;
};

TEST_F(Disk, IdentifyGivesTheGeometryFromTheImageSize) {
    out(0x1F6, 0xA0);
    out(0x1F7, 0xEC);
    // 58h is ready (40h), seek complete (10h) and data request (08h). Once the 256 words are taken
    // the data request drops, leaving 50h. On ATA, port 3F6h shows the status without
    // acknowledging the interrupt, as a read of 1F7h would.
    EXPECT_EQ(in(0x3F6), 0x58u) << "ready, data requested";
    EXPECT_EQ(irqs, 1);
    const std::vector<uint16_t> w = read_words(256);
    EXPECT_EQ(w[1], 2u);
    EXPECT_EQ(w[3], 16u);
    EXPECT_EQ(w[6], 63u);
    EXPECT_EQ(w[5], 512u);
    EXPECT_NE(w[49] & 0x0200, 0) << "LBA";
    EXPECT_EQ(w[60] | uint32_t{w[61]} << 16, 2u * 16 * 63);
    EXPECT_EQ(in(0x1F7), 0x50u) << "all moved";
}

// Sectors count from 1 in CHS, so the linear number is (cylinder * 16 + head) * 63 + sector - 1:
// 1/0/5 gives 16 * 63 + 4 = 1012, whose fill byte is F4h. In LBA form 300 is split into 2Ch in the
// sector register and 1 in the low cylinder register.
TEST_F(Disk, ReadSectorsInChsAndLbaAndAcrossSectors) {
    const struct {
        const char* what;
        uint8_t sector, cyl_low, drive_head;
        uint32_t lba;
    } cases[] = {
        {"CHS 0/0/1", 1, 0, 0xA0, 0},
        {"CHS 0/1/1", 1, 0, 0xA1, 63},
        {"CHS 1/0/5", 5, 1, 0xA0, 16 * 63 + 4},
        {"LBA 300", 300 & 0xFF, 300 >> 8, 0xE0, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        irqs = 0;
        out(0x1F2, 2);
        out(0x1F3, c.sector);
        out(0x1F4, c.cyl_low);
        out(0x1F5, 0);
        out(0x1F6, c.drive_head);
        out(0x1F7, 0x20);
        EXPECT_EQ(in(0x1F7), 0x58u);
        const std::vector<uint16_t> first = read_words(256);
        // Multiplying by 101h puts the fill byte in both halves of the word. Checking the first
        // and last words shows that the whole transfer came from one sector.
        EXPECT_EQ(first[0], (c.lba & 0xFF) * 0x101u);
        EXPECT_EQ(first[255], (c.lba & 0xFF) * 0x101u);
        EXPECT_EQ(in(0x1F7), 0x58u) << "the second sector is ready";
        const std::vector<uint16_t> second = read_words(256);
        EXPECT_EQ(second[0], ((c.lba + 1) & 0xFF) * 0x101u);
        EXPECT_EQ(in(0x1F7), 0x50u);
        EXPECT_EQ(irqs, 2) << "one interrupt a sector";
        EXPECT_EQ(in(0x1F2), 0u) << "the count ran down";
    }
}

TEST_F(Disk, WritesReachTheImageAndErrorsAbort) {
    out(0x1F2, 1);
    out(0x1F3, 10);
    out(0x1F4, 0);
    out(0x1F5, 0);
    out(0x1F6, 0xE0);
    out(0x1F7, 0x30);
    EXPECT_EQ(in(0x1F7), 0x58u);
    for (unsigned k = 0; k < 256; ++k) out(0x1F0, 0xBEEF, 2);
    EXPECT_EQ(in(0x1F7), 0x50u);
    // A write interrupts after the sector's data has been taken, not when the data is first
    // requested.
    EXPECT_EQ(irqs, 1);
    // The image is read through a second handle while the disk is still open, so the sector must
    // have reached the file once its last word was written, without waiting for ata_close.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    // Offset 510 of sector 10 is its last word, stored low byte first. The byte after it belongs
    // to sector 11 and still has that sector's fill.
    std::fseek(f, 10 * 512 + 510, SEEK_SET);
    EXPECT_EQ(std::fgetc(f), 0xEF);
    EXPECT_EQ(std::fgetc(f), 0xBE);
    EXPECT_EQ(std::fgetc(f), 11) << "the next sector is untouched";
    std::fclose(f);

    // High cylinder 10h makes the LBA 100000h, far past the 2016 sectors. Error 10h is sector not
    // found and 04h is command aborted; status 51h has the error bit and no data request, so no
    // transfer starts.
    const struct {
        const char* what;
        uint8_t drive_head, sector, cylinder_high, command, error;
    } errors[] = {
        {"beyond the disk (LBA)", 0xE0, 0, 0x10, 0x20, 0x10},
        {"sector 0 in CHS", 0xA0, 0, 0, 0x20, 0x10},
        {"unknown command", 0xA0, 1, 0, 0xA1, 0x04},
    };
    for (const auto& e : errors) {
        SCOPED_TRACE(e.what);
        out(0x1F2, 1);
        out(0x1F3, e.sector);
        out(0x1F4, 0);
        out(0x1F5, e.cylinder_high);
        out(0x1F6, e.drive_head);
        out(0x1F7, e.command);
        EXPECT_EQ(in(0x1F7), 0x51u);
        EXPECT_EQ(in(0x1F1), e.error);
    }
}

// With the absent device 1 selected, the count register reads 0 and not the 55h just written, and
// the status is 0 as well. That is how a driver finds the place empty.
TEST_F(Disk, NoSecondDeviceNoInterruptUnderNienAndSoftwareReset) {
    out(0x1F6, 0xB0);  // device 1
    out(0x1F2, 0x55);
    EXPECT_EQ(in(0x1F2), 0u);
    EXPECT_EQ(in(0x1F7), 0u);
    out(0x1F6, 0xA0);
    out(0x3F6, 0x02);  // nIEN
    out(0x1F7, 0xEC);
    EXPECT_EQ(irqs, 0);
    out(0x3F6, 0x06);  // SRST
    EXPECT_EQ(in(0x3F6), 0x80u) << "busy while held in reset";
    // Releasing the reset bit ends the busy state. The status is 50h with no data request, so the
    // identify data left unread before the reset is gone.
    out(0x3F6, 0x02);
    EXPECT_EQ(in(0x1F7), 0x50u);
    EXPECT_EQ(in(0x1F2), 1u) << "the signature of a disk";
    EXPECT_EQ(in(0x1F4) | in(0x1F5), 0u);
}

}  // namespace
