// Host blocks, the arena of range nodes, and device registration into the I/O-port map and the
// memory-type map.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core.h"

Device* devicetab[10];
uint32_t dev_n;

uint8_t* _heap_addr;
uint32_t _heap_size;
uint32_t _heap_top;

namespace {

constexpr uint32_t kMaxDevices = std::size(devicetab);
constexpr uint32_t kLastPort = 0xFFFF;

// The arena hands out bytes from offset 1. Its block is placed so that offset 1 falls on a
// boundary of a Range node: an arena of 1 + sizeof(Range) bytes then holds exactly one node.
// AddRange rounds the top up to that boundary, so a node stays aligned after any AllocHeap.
constexpr uintptr_t kNodeAlign = alignof(Range);

// Every block CreateHeap obtained, newest first. A second CreateHeap without FreeHeap must not
// pull the nodes of the lists built so far from under them, so the older blocks stay until
// FreeHeap. Each block starts with this link; the arena lies behind it.
struct HeapBlock {
    HeapBlock* older;
};
HeapBlock* heap_blocks;

// The map indices of guest addresses lo..hi, whatever the embedder has made of the granule
// shift since VMn_Init: a shift of 32 or more leaves granule 0, and no index reaches past the
// map that VMn_Init allocated. Returns false when the range has no granule in the map.
bool map_span(uint32_t lo, uint32_t hi, uint32_t& first, uint32_t& last) {
    const uint32_t shift = vmmemtypetabshf;
    first = shift < 32 ? lo >> shift : 0;
    last = shift < 32 ? hi >> shift : 0;
    if (vmmemtypetabsize == 0 || first >= vmmemtypetabsize) return false;
    if (last >= vmmemtypetabsize) last = vmmemtypetabsize - 1;
    return true;
}

// A node AddDevice accepts: its bounds in order, and at least its first port or address inside
// the port space or guest memory.
bool io_range_fits(const Range& r) { return r.lo <= r.hi && r.lo <= kLastPort; }
bool memory_range_fits(const Range& r) { return r.lo <= r.hi && r.lo < vmmemsize; }

}  // namespace

void* AllocMem(uint32_t size) { return std::calloc(size ? size : 1, 1); }
void FreeMem(void* block) { std::free(block); }

int CreateHeap(uint32_t size) {
    constexpr size_t kLink = sizeof(HeapBlock);
    void* block = std::calloc(kLink + kNodeAlign + size_t{size}, 1);
    if (!block) return 0;
    auto* link = static_cast<HeapBlock*>(block);
    link->older = heap_blocks;
    heap_blocks = link;
    const uintptr_t raw = reinterpret_cast<uintptr_t>(block) + kLink;
    const uintptr_t first = (raw + 1 + kNodeAlign - 1) & ~(kNodeAlign - 1);
    _heap_addr = static_cast<uint8_t*>(block) + kLink + (first - 1 - raw);
    _heap_size = size;
    _heap_top = 1;
    return 1;
}

void FreeHeap() {
    while (heap_blocks) {
        HeapBlock* older = heap_blocks->older;
        FreeMem(heap_blocks);
        heap_blocks = older;
    }
    _heap_addr = nullptr;
    _heap_size = 0;
    _heap_top = 0;
}

void* AllocHeap(uint32_t size) {
    if (!_heap_addr || uint64_t{_heap_top} + size > _heap_size) return nullptr;
    void* block = _heap_addr + _heap_top;
    _heap_top += size;
    return block;
}

int AddRange(Range** list, uint32_t a, uint32_t b) {
    if (!list || !_heap_addr) return 0;
    // Offset 1 is on a node boundary, so the aligned offsets are 1 plus multiples of it.
    const uint64_t aligned = (uint64_t{_heap_top} - 1 + kNodeAlign - 1) / kNodeAlign * kNodeAlign + 1;
    if (aligned + sizeof(Range) > _heap_size) return 0;
    _heap_top = static_cast<uint32_t>(aligned);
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
    // dev_n is the embedder's to write: anything from ten up means the table is full.
    if (!device || !iotab || !vmmemtypetab || dev_n >= kMaxDevices) return 0;
    // Every node is checked before anything is marked, so a refused device leaves no trace.
    for (const Range* r = device->ioranges; r; r = r->next)
        if (!io_range_fits(*r)) return 0;
    for (const Range* r = device->memranges; r; r = r->next)
        if (!memory_range_fits(*r)) return 0;

    devicetab[dev_n] = device;
    // Device k marks its ports and granules with k + 1: 0 stays "no device".
    const uint8_t mark = static_cast<uint8_t>(dev_n + 1);
    for (Range* r = device->ioranges; r; r = r->next) {
        if (r->hi > kLastPort) r->hi = kLastPort;
        std::memset(iotab + r->lo, mark, r->hi - r->lo + 1);
    }
    for (Range* r = device->memranges; r; r = r->next) {
        if (r->hi > vmmemsize) r->hi = vmmemsize;
        uint32_t first, last;
        if (map_span(r->lo, r->hi, first, last)) std::memset(vmmemtypetab + first, mark, last - first + 1);
    }
    ++dev_n;
    return 1;
}

void VMn_ForgetDevices() {
    std::fill(std::begin(devicetab), std::end(devicetab), nullptr);
    dev_n = 0;
    if (iotab) std::memset(iotab, 0, 0x10000);
    if (vmmemtypetab) std::memset(vmmemtypetab, 0, vmmemtypetabsize);
}
