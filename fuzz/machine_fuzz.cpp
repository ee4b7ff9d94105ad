// The machine on arbitrary guest code at F000:F000 (or in a higher code segment), with arbitrary
// registers, memory size, granule shift, processor mode and devices, run one to three times.
// Between runs the fuzzer writes what an embedder may write: dev_n, vmmemtypetabshf, map bytes,
// device records and range nodes built by hand (bounds reversed, beyond the ends), and it may
// forget the devices. Device access functions, service functions and the host hook may call the
// life-cycle functions themselves. The host hook ends a run after a chosen number of calls, so
// every run is bounded; a run without such nested calls must end at exactly that call's
// instruction count.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "core.h"

namespace {

constexpr int kDevices = 6;
constexpr int kNodes = 3;

Device devices[kDevices];
Range nodes[kDevices][2][kNodes];  // hand-built nodes: [device][io, memory][node]

// What a device's access or service function, or the host hook, does besides its own work.
enum class Nested : uint8_t { None, Close, Init, Start, AddDevice, Forget, Count };

struct Plan {
    uint32_t memory, shift, device_interval, host_interval;
    Nested on_access, on_service, on_hook;
    uint32_t nested_left;   // nested calls still allowed in this input
    uint32_t nested_done;   // nested calls made in the current run
    uint32_t depth;         // nested VMn_Start calls now running
    uint32_t hook_calls_left;
    bool close_in_hook;     // the last hook call closes the machine instead of clearing vmrun
} plan;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "machine fuzz: %s\n", what);
    std::abort();
}

bool is_ours(const Device* device) {
    for (const Device& d : devices)
        if (device == &d) return true;
    return false;
}

bool machine_initialised() { return iotab && vmmemtypetab; }

// What AddDevice must decide for a device, from the rules in vm.h.
bool acceptable(const Device& d) {
    if (!machine_initialised() || dev_n >= 10) return false;
    for (const Range* r = d.ioranges; r; r = r->next)
        if (r->lo > r->hi || r->lo > 0xFFFF) return false;
    for (const Range* r = d.memranges; r; r = r->next)
        if (r->lo > r->hi || r->lo >= vmmemsize) return false;
    return true;
}

void add_device(Device& d) {
    const uint32_t before = dev_n;
    const bool expected = acceptable(d);
    const int added = AddDevice(&d);
    if (added != (expected ? 1 : 0)) fault("AddDevice decided against its rules");
    if (dev_n != before + (added ? 1 : 0)) fault("AddDevice moved dev_n wrongly");
    if (!added) return;
    if (devicetab[before] != &d) fault("AddDevice did not register the device at dev_n");
    for (const Range* r = d.ioranges; r; r = r->next)
        if (r->hi > 0xFFFF) fault("an I/O range left unclamped");
    for (const Range* r = d.memranges; r; r = r->next)
        if (r->hi > vmmemsize) fault("a memory range left unclamped");
}

void nested(Nested what) {
    if (what == Nested::None || plan.nested_left == 0) return;
    --plan.nested_left;
    ++plan.nested_done;
    switch (what) {
    case Nested::Close:
        VMn_Close();
        break;
    case Nested::Init:
        VMn_Init(plan.memory, plan.device_interval, plan.host_interval, plan.shift);
        break;
    case Nested::Start:
        if (plan.depth < 2) {
            ++plan.depth;
            VMn_Start();
            --plan.depth;
        }
        break;
    case Nested::AddDevice:
        add_device(devices[kDevices - 1]);
        break;
    case Nested::Forget:
        VMn_ForgetDevices();
        if (dev_n != 0) fault("VMn_ForgetDevices left devices");
        break;
    default:
        break;
    }
}

uint64_t device_access(Device* device, uint32_t address, uint32_t size, int write, uint64_t value) {
    if (!is_ours(device)) fault("an access reached a device that was never registered");
    if (size != 1 && size != 2 && size != 4 && size != 8) fault("an access of an impossible size");
    if (address >= vmmemsize) fault("an address beyond guest memory reached a device");
    nested(plan.on_access);
    if (write) return 0;
    return (uint64_t{address} * 0x9E3779B97F4A7C15u) ^ value;
}

void device_service(Device* device) {
    if (!is_ours(device)) fault("a service call for a device that was never registered");
    nested(plan.on_service);
}

void host_hook() {
    // Once the count is used up every call stops the machine, also one that nested calls
    // started again.
    if (plan.hook_calls_left > 1) {
        --plan.hook_calls_left;
        nested(plan.on_hook);
        return;
    }
    plan.hook_calls_left = 0;
    if (plan.close_in_hook) VMn_Close();
    else vmrun = 0;
}

// One node's bounds: anywhere, around the end of guest memory or of the port space, or reversed.
void bounds(FuzzedDataProvider& in, Range& r, uint32_t end) {
    if (end == 0) end = 0x100000;  // no machine: bounds as for the smallest one
    uint32_t a = in.ConsumeIntegral<uint32_t>(), b = in.ConsumeIntegral<uint32_t>();
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
        break;
    case 1:  // both near the end
        a = end - 0x2000 + (a & 0x3FFF);
        b = end - 0x2000 + (b & 0x3FFF);
        break;
    case 2:  // wholly beyond
        a = end + (a & 0xFFFF);
        b = a + (b & 0xFFFF);
        break;
    default:  // inside, perhaps reversed
        a %= end;
        b %= end;
        break;
    }
    r.lo = a;
    r.hi = b;
}

// A device's ranges: from the arena (after an allocation of any size, so the node alignment
// counts) or built by hand.
void make_ranges(FuzzedDataProvider& in, int k, bool arena) {
    Device& d = devices[k];
    for (int kind = 0; kind < 2; ++kind) {
        Range** list = kind == 0 ? &d.ioranges : &d.memranges;
        const uint32_t end = kind == 0 ? 0x10000 : vmmemsize;
        for (int n = in.ConsumeIntegralInRange(0, kNodes); n > 0; --n) {
            if (arena && in.ConsumeBool()) {
                if (in.ConsumeBool()) AllocHeap(in.ConsumeIntegralInRange<uint32_t>(0, 7));
                Range probe;
                bounds(in, probe, end);
                const Range* head = *list;
                if (AddRange(list, probe.lo, probe.hi) == 1) {
                    const Range* node = head ? head->next : *list;
                    if (reinterpret_cast<uintptr_t>(node) % alignof(Range)) fault("a misaligned node");
                }
            } else {
                Range& r = nodes[k][kind][n - 1];
                bounds(in, r, end);
                r.next = *list;
                *list = &r;
            }
        }
    }
}

void reset_devices(FuzzedDataProvider& in, bool arena) {
    std::memset(devices, 0, sizeof devices);
    std::memset(nodes, 0, sizeof nodes);
    for (int k = 0; k < kDevices; ++k) {
        Device& d = devices[k];
        if (in.ConsumeBool()) d.access = device_access;
        if (in.ConsumeBool()) d.service = device_service;
        make_ranges(in, k, arena);
    }
}

// What an embedder may do between two runs.
void between_runs(FuzzedDataProvider& in, bool arena) {
    for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
        switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0:
            dev_n = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 12) : in.ConsumeIntegral<uint32_t>();
            break;
        case 1:
            vmmemtypetabshf = in.ConsumeIntegralInRange<uint32_t>(0, 31);
            break;
        case 2:
            if (vmmemtypetab && vmmemtypetabsize)
                vmmemtypetab[in.ConsumeIntegral<uint32_t>() % vmmemtypetabsize] = in.ConsumeIntegral<uint8_t>();
            break;
        case 3:
            if (iotab) iotab[in.ConsumeIntegral<uint16_t>()] = in.ConsumeIntegral<uint8_t>();
            break;
        case 4: {  // a record changed in place, registered or not
            Device& d = devices[in.ConsumeIntegralInRange(0, kDevices - 1)];
            d.access = in.ConsumeBool() ? device_access : nullptr;
            d.service = in.ConsumeBool() ? device_service : nullptr;
            for (Range* r = in.ConsumeBool() ? d.ioranges : d.memranges; r; r = r->next)
                if (in.ConsumeBool()) bounds(in, *r, in.ConsumeBool() ? 0x10000 : vmmemsize);
            break;
        }
        case 5:
            add_device(devices[in.ConsumeIntegralInRange(0, kDevices - 1)]);
            break;
        case 6:
            VMn_ForgetDevices();
            break;
        default:
            reset_devices(in, arena);
            break;
        }
    }
}

// Memory sizes: mostly a few MiB for runs; sometimes a request VMn_Init must refuse, near 4 GiB
// or under 1 MiB, which leaves the machine as it was.
uint32_t choose_memory(FuzzedDataProvider& in, uint32_t& shift, bool& refused) {
    refused = false;
    switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
        refused = true;
        shift = in.ConsumeIntegralInRange<uint32_t>(32, 255);
        return 0xFFFFFFFFu - in.ConsumeIntegralInRange<uint32_t>(0, 0xFFFF);
    case 1:
        refused = true;
        return in.ConsumeIntegralInRange<uint32_t>(0, 0xFFFFF);
    case 2:
        return 0x100000 + in.ConsumeIntegralInRange<uint32_t>(0, 0x300000);
    default:
        return 0x100000 + in.ConsumeIntegralInRange<uint32_t>(0, 0x20000);
    }
}

Nested choose_nested(FuzzedDataProvider& in) {
    const int n = in.ConsumeIntegralInRange(0, 2 * static_cast<int>(Nested::Count) - 1);
    return n < static_cast<int>(Nested::Count) ? static_cast<Nested>(n) : Nested::None;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    plan = {};
    uint32_t shift = in.ConsumeIntegralInRange<uint32_t>(0, 31);
    bool refused;
    plan.memory = choose_memory(in, shift, refused);
    plan.shift = shift;
    plan.device_interval = in.ConsumeIntegralInRange<uint32_t>(0, 255);
    plan.host_interval = in.ConsumeIntegralInRange<uint32_t>(0, 7);
    const uint32_t host_calls = in.ConsumeIntegralInRange<uint32_t>(1, 4);
    const int runs = in.ConsumeIntegralInRange(1, 3);
    plan.close_in_hook = in.ConsumeIntegralInRange(0, 3) == 0;
    const bool nesting = in.ConsumeIntegralInRange(0, 3) == 0;
    if (nesting) {
        plan.on_access = choose_nested(in);
        plan.on_service = choose_nested(in);
        plan.on_hook = choose_nested(in);
        plan.nested_left = in.ConsumeIntegralInRange<uint32_t>(1, 8);
    }

    VMn_ForgetDevices();  // the device table outlives a machine; these records are this run's
    VMn_SetHostHook(host_hook);
    const int32_t init = VMn_Init(plan.memory, plan.device_interval, plan.host_interval, plan.shift);
    if (init != (refused ? 0 : 1)) fault("VMn_Init decided wrongly on a request");
    if (refused) {
        if (machine_initialised() || vmmemsize) fault("a refused VMn_Init left a machine");
        const uint64_t before = tsc;
        VMn_Start();  // nothing to run
        if (tsc != before) fault("instructions ran without a machine");
        VMn_SetHostHook(nullptr);
        return 0;
    }

    for (uint32_t& r : cpuregs) r = in.ConsumeIntegral<uint32_t>();
    for (int s : {0, 2, 3, 4, 5}) cpusregs[s] = in.ConsumeIntegral<uint16_t>();
    for (uint32_t& r : crregs) r = in.ConsumeIntegral<uint32_t>();
    for (uint32_t& r : drregs) r = in.ConsumeIntegral<uint32_t>();
    wordsize = in.ConsumeBool() ? 1 : 0;

    const bool arena = CreateHeap(in.ConsumeIntegralInRange<uint32_t>(0, 160)) == 1;
    if (arena && in.ConsumeBool()) CreateHeap(in.ConsumeIntegralInRange<uint32_t>(0, 64));  // a second arena
    reset_devices(in, arena);
    for (int k = in.ConsumeIntegralInRange(0, kDevices - 1); k > 0; --k) add_device(devices[k - 1]);

    // Mostly F000:F000 as VMn_Init sets it; sometimes a higher code segment, whose 64 KiB may
    // run past the end of guest memory.
    if (in.ConsumeIntegralInRange(0, 3) == 0) cpusregs[1] = 0xF000 + in.ConsumeIntegralInRange<uint16_t>(0, 0x0FFF);
    const uint32_t start = uint32_t{cpusregs[1]} * 16 + eip;
    const std::string code = in.ConsumeRandomLengthString(4096);
    const size_t room = start < vmmemsize ? vmmemsize - start : 0;
    std::memcpy(vmmemaddr + start, code.data(), code.size() < room ? code.size() : room);

    for (int run = 0; run < runs; ++run) {
        if (run) between_runs(in, arena);
        if (!machine_initialised()) break;  // a nested VMn_Close ended the machine
        vmrun = 1;
        vmhalted = 0;
        plan.hook_calls_left = host_calls;
        plan.nested_done = 0;
        const uint64_t tsc_before = tsc;
        VMn_Start();
        // A triple fault and a mode the machine lacks end a run early, as hlt does.
        const bool stopped_by_machine =
            last_run_reason == VM_STOP_TRIPLE_FAULT || last_run_reason == VM_STOP_UNSUPPORTED;
        if (plan.nested_done == 0 && !vmhalted && !stopped_by_machine) {
            const uint64_t expected = uint64_t{host_calls} * (plan.device_interval + 1) * (plan.host_interval + 1);
            // The first run starts with the pacing counters of VMn_Init; a later one goes on from
            // where the last stopped, so only the first is checked to the instruction.
            if (run == 0 && tsc - tsc_before != expected) fault("the run did not end at the chosen host-service call");
            if (vmrun) fault("the machine still runs after the hook stopped it");
        }
    }

    VMn_Close();
    VMn_ForgetDevices();
    if (arena) FreeHeap();
    VMn_SetHostHook(nullptr);
    return 0;
}
