// The machine on arbitrary guest code at F000:F000 (or in a higher code segment), with arbitrary
// registers, memory size, granule shift, processor mode and devices over arbitrary ranges. The
// pacing intervals come from the input and the host hook ends the run at a chosen host-service
// call, so every run is bounded; the run must end at exactly that call's instruction count.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core.h"

namespace {

constexpr int kMaxDevices = 4;

Device devices[kMaxDevices];
uint32_t host_calls_left;
bool close_in_hook;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "machine fuzz: %s\n", what);
    std::abort();
}

bool is_ours(const Device* device) {
    for (const Device& d : devices)
        if (device == &d) return true;
    return false;
}

uint64_t device_access(Device* device, uint32_t address, uint32_t size, int write, uint64_t value) {
    if (!is_ours(device)) fault("an access reached a device that was never registered");
    if (size != 1 && size != 2 && size != 4 && size != 8) fault("an access of an impossible size");
    if (write) return 0;
    return (uint64_t{address} * 0x9E3779B97F4A7C15u) ^ value;
}

void device_service(Device* device) {
    if (!is_ours(device)) fault("a service call for a device that was never registered");
}

void host_hook() {
    if (--host_calls_left) return;
    if (close_in_hook) VMn_Close();
    else vmrun = 0;
}

void add_ranges(FuzzedDataProvider& in, Range** list) {
    for (int n = in.ConsumeIntegralInRange(0, 2); n > 0; --n) {
        const bool near_end = in.ConsumeBool();
        uint32_t a = in.ConsumeIntegral<uint32_t>(), b = in.ConsumeIntegral<uint32_t>();
        if (near_end) {  // bounds around the end of guest memory and of the port space
            a = vmmemsize - 0x2000 + (a & 0x3FFF);
            b = vmmemsize - 0x2000 + (b & 0x3FFF);
        }
        AddRange(list, a, b);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint32_t memory = 0x100000 + in.ConsumeIntegralInRange<uint32_t>(0, 0x20000);
    const uint32_t shift = in.ConsumeIntegralInRange<uint32_t>(0, 31);
    const uint32_t device_interval = in.ConsumeIntegralInRange<uint32_t>(0, 255);
    const uint32_t host_interval = in.ConsumeIntegralInRange<uint32_t>(0, 7);
    const uint32_t host_calls = in.ConsumeIntegralInRange<uint32_t>(1, 4);
    close_in_hook = in.ConsumeBool();
    const bool init_twice = in.ConsumeBool();

    dev_n = 0;  // the device table outlives a machine; these records are this run's
    std::memset(devices, 0, sizeof devices);
    VMn_SetHostHook(host_hook);
    host_calls_left = host_calls;
    if (init_twice && VMn_Init(memory, device_interval, host_interval, shift) != 1)
        fault("VMn_Init refused a valid request");
    if (VMn_Init(memory, device_interval, host_interval, shift) != 1) fault("VMn_Init refused a valid request");

    for (uint32_t& r : cpuregs) r = in.ConsumeIntegral<uint32_t>();
    for (int s : {0, 2, 3, 4, 5}) cpusregs[s] = in.ConsumeIntegral<uint16_t>();
    for (uint32_t& r : crregs) r = in.ConsumeIntegral<uint32_t>();
    for (uint32_t& r : drregs) r = in.ConsumeIntegral<uint32_t>();
    wordsize = in.ConsumeBool() ? 1 : 0;

    const bool arena = CreateHeap(in.ConsumeIntegralInRange<uint32_t>(0, 128)) == 1;
    for (int k = in.ConsumeIntegralInRange(0, kMaxDevices); k > 0; --k) {
        Device& d = devices[k - 1];
        if (in.ConsumeBool()) d.access = device_access;
        if (in.ConsumeBool()) d.service = device_service;
        add_ranges(in, &d.ioranges);
        add_ranges(in, &d.memranges);
        if (AddDevice(&d) != 1) fault("AddDevice refused one of at most four devices");
    }

    // Mostly F000:F000 as VMn_Init sets it; sometimes a higher code segment, whose 64 KiB may
    // run past the end of guest memory.
    if (in.ConsumeIntegralInRange(0, 3) == 0) cpusregs[1] = 0xF000 + in.ConsumeIntegralInRange<uint16_t>(0, 0x0FFF);
    const uint32_t start = uint32_t{cpusregs[1]} * 16 + eip;
    const std::string code = in.ConsumeRemainingBytesAsString();
    const size_t room = start < vmmemsize ? vmmemsize - start : 0;
    std::memcpy(vmmemaddr + start, code.data(), code.size() < room ? code.size() : room);

    VMn_Start();
    const uint64_t expected = uint64_t{host_calls} * (device_interval + 1) * (host_interval + 1);
    if (tsc != expected) fault("the run did not end at the chosen host-service call");
    if (vmrun) fault("the machine still runs after the hook stopped it");

    VMn_Close();
    if (arena) FreeHeap();
    VMn_SetHostHook(nullptr);
    dev_n = 0;
    return 0;
}
