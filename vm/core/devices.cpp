// Host blocks, the arena of range nodes, and device registration into the I/O-port map and the
// memory-type map.
#include <cstdlib>
#include <cstring>

#include "core.h"

Device* devicetab[10];
uint32_t dev_n;

uint8_t* _heap_addr;
uint32_t _heap_size;
uint32_t _heap_top;

namespace {

constexpr uint32_t kMaxDevices = 10;
constexpr uint32_t kLastPort = 0xFFFF;

// The arena hands out bytes from offset 1. Its block is placed so that offset 1 falls on a
// boundary of a Range node, so nodes taken one after another are aligned for the host.
constexpr uintptr_t kNodeAlign = alignof(Range);
void* heap_block;

}  // namespace

void* AllocMem(uint32_t size) { return std::calloc(size ? size : 1, 1); }
void FreeMem(void* block) { std::free(block); }

int CreateHeap(uint32_t size) {
    heap_block = std::calloc(size_t{size} + kNodeAlign, 1);
    if (!heap_block) return 0;
    const uintptr_t raw = reinterpret_cast<uintptr_t>(heap_block);
    const uintptr_t first = (raw + 1 + kNodeAlign - 1) & ~(kNodeAlign - 1);
    _heap_addr = static_cast<uint8_t*>(heap_block) + (first - 1 - raw);
    _heap_size = size;
    _heap_top = 1;
    return 1;
}

void FreeHeap() {
    FreeMem(heap_block);
    heap_block = nullptr;
    _heap_addr = nullptr;
}

void* AllocHeap(uint32_t size) {
    if (!_heap_addr || uint64_t{_heap_top} + size > _heap_size) return nullptr;
    void* block = _heap_addr + _heap_top;
    _heap_top += size;
    return block;
}

int AddRange(Range** list, uint32_t a, uint32_t b) {
    if (!list) return 0;
    auto* node = static_cast<Range*>(AllocHeap(sizeof(Range)));
    if (!node) return 0;
    node->lo = a < b ? a : b;
    node->hi = a < b ? b : a;
    // Into an empty list as its head; otherwise directly after the head.
    if (*list) {
        node->next = (*list)->next;
        (*list)->next = node;
    } else {
        node->next = nullptr;
        *list = node;
    }
    return 1;
}

int AddDevice(Device* device) {
    if (!device || !iotab || !vmmemtypetab || dev_n == kMaxDevices) return 0;
    devicetab[dev_n] = device;
    // Device k marks its ports and granules with k + 1: 0 stays "no device".
    const uint8_t mark = static_cast<uint8_t>(dev_n + 1);
    for (Range* r = device->ioranges; r; r = r->next) {
        if (r->lo > kLastPort) r->lo = kLastPort;
        if (r->hi > kLastPort) r->hi = kLastPort;
        std::memset(iotab + r->lo, mark, r->hi - r->lo + 1);
    }
    for (Range* r = device->memranges; r; r = r->next) {
        if (r->lo > vmmemsize) r->lo = vmmemsize;
        if (r->hi > vmmemsize) r->hi = vmmemsize;
        std::memset(vmmemtypetab + (r->lo >> vmmemtypetabshf), mark,
                    ((r->hi - r->lo) >> vmmemtypetabshf) + 1);
    }
    ++dev_n;
    return 1;
}
