// A freshly initialised machine per test, with helpers to place code at cs:ip and to run a
// given number of instructions through the real loop.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core.h"
#include "guest_code.h"

class MachineTest : public ::testing::Test {
protected:
    static constexpr uint32_t kMemory = 0x100000;

    void SetUp() override {
        std::memset(cpuregs, 0, sizeof cpuregs);
        std::memset(cpusregs, 0, sizeof cpusregs);
        std::memset(crregs, 0, sizeof crregs);
        std::memset(drregs, 0, sizeof drregs);
        dev_n = 0;
        VMn_SetHostHook(nullptr);
        ASSERT_EQ(VMn_Init(kMemory, 0, 0, 12), 1);
        flags = 0;
        adsize = 0;
    }
    void TearDown() override {
        VMn_Close();
        VMn_SetHostHook(nullptr);
        dev_n = 0;
    }

    static uint32_t csip() { return uint32_t{cpusregs[1]} * 16 + (eip & 0xFFFF); }

    static void place(uint32_t address, std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) vmmemaddr[address++] = b;
    }
    static void place_code(std::initializer_list<uint8_t> bytes) { place(csip(), bytes); }

    // Runs exactly `count` instructions through the real loop.
    static void run(uint32_t count) { bench::run_guest(count); }
};
