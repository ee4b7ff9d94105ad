// The protected-mode guest programs the build assembles into X86_PM_GUEST_DIR, the machine
// they run on with the port they report on, and the text of what they report.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vm.h"

namespace guest_files {

// Each value a guest writes to ports E0h-E3h, in order.
inline std::vector<uint32_t> reports;

inline uint32_t report_port(Device*, uint32_t, uint32_t, int write, uint32_t value) {
    if (write) reports.push_back(value);
    return 0xFFFFFFFFu;
}

// A machine of 4 MiB with cleared registers and the report port.
class GuestMachine : public ::testing::Test {
protected:
    Range range{0xE0, 0xE3, nullptr};
    Device device{};

    void SetUp() override {
        reports.clear();
        std::memset(cpuregs, 0, sizeof cpuregs);
        std::memset(cpusregs, 0, sizeof cpusregs);
        std::memset(crregs, 0, sizeof crregs);
        VMn_ForgetDevices();
        ASSERT_EQ(VMn_Init(0x400000, 1000, 0, 12), 1);
        device.ioranges = &range;
        device.port = report_port;
        ASSERT_EQ(AddDevice(&device), 1);
    }
    void TearDown() override {
        VMn_Close();
        VMn_ForgetDevices();
    }
};

// The first reports, for a failure's message.
inline std::string listed(const std::vector<uint32_t>& values) {
    std::string out;
    char word[16];
    for (size_t k = 0; k < values.size() && k < 64; ++k) {
        std::snprintf(word, sizeof word, "%X ", values[k]);
        out += word;
    }
    return out;
}

inline std::vector<uint8_t> read_guest(const std::string& name) {
    std::ifstream in(std::string(X86_PM_GUEST_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace guest_files
