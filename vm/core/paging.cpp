// Paging: the table walk, the translation cache, page faults and the debugger's translation.
#include "paging.h"

#include <cstring>

#include "core.h"
#include "handlers/exec.h"

bool paging_on;
bool system_access;

namespace {

constexpr uint32_t PTE_PRESENT = 0x1, PTE_WRITABLE = 0x2, PTE_USER = 0x4, PTE_ACCESSED = 0x20, PTE_DIRTY = 0x40;
constexpr uint32_t PAGE_MASK = 0xFFFFF000u;
// #PF error code: a protection fault (else not present), a write, an access at CPL 3.
constexpr uint32_t PF_PROTECTION = 0x1, PF_WRITE = 0x2, PF_USER = 0x4;

// One cached translation: the page's linear address with bit 0 set (0 is an empty slot), its
// frame, and the rights of both levels together (writable and user only where both allow it;
// dirty as the entry held it when cached, so that a first write walks again to set it).
struct Translation {
    uint32_t tag;
    uint32_t frame;
    uint32_t rights;
};
constexpr unsigned kTranslations = 64;
Translation translations[kTranslations];
uint32_t cached_cr3;
uint32_t cached_generation;

Translation& slot_of(uint32_t linear) { return translations[(linear >> 12) % kTranslations]; }

void forget_all() { std::memset(translations, 0, sizeof translations); }

uint32_t table_entry(uint32_t address) { return static_cast<uint32_t>(physical_read(address, 4)); }

// The two entries of a linear address, read without side effects.
struct Walk {
    uint32_t pde_address, pde, pte_address, pte;
};
Walk walk(uint32_t linear) {
    Walk w{};
    w.pde_address = (crregs[3] & PAGE_MASK) + (linear >> 22) * 4;
    w.pde = table_entry(w.pde_address);
    if (!(w.pde & PTE_PRESENT)) return w;
    w.pte_address = (w.pde & PAGE_MASK) + ((linear >> 12) & 0x3FF) * 4;
    w.pte = table_entry(w.pte_address);
    return w;
}

// Whether an access with these rights is allowed: at CPL 3 the page must be a user page, and
// writable for a write; at CPL 0-2 a write needs a writable page only with cr0.WP.
bool allows(uint32_t rights, bool write, bool user) {
    if (user) return (rights & PTE_USER) && (!write || (rights & PTE_WRITABLE));
    return !write || !(crregs[0] & CR0_WP) || (rights & PTE_WRITABLE);
}

[[noreturn]] void page_fault(uint32_t linear, uint32_t error) {
    crregs[2] = linear;
    exec::raise_fault_code(exec::PAGE_FAULT, error);
}

void mark(uint32_t address, uint32_t entry, uint32_t bits) {
    if ((entry & bits) != bits) physical_write(address, 4, entry | bits);
}

// The frame of `linear` for an access, from the cache or the tables; faults as the processor does.
uint32_t translate(uint32_t linear, bool write) {
    const bool user = cpl == 3 && !system_access;
    Translation& t = slot_of(linear);
    const uint32_t tag = (linear & PAGE_MASK) | 1;
    if (t.tag == tag && allows(t.rights, write, user) && (!write || (t.rights & PTE_DIRTY))) [[likely]]
        return t.frame | (linear & 0xFFF);
    const uint32_t error = (write ? PF_WRITE : 0) | (user ? PF_USER : 0);
    const Walk w = walk(linear);
    if (!(w.pde & PTE_PRESENT) || !(w.pte & PTE_PRESENT)) page_fault(linear, error);
    const uint32_t rights = (w.pde & w.pte & (PTE_WRITABLE | PTE_USER)) | (w.pte & PTE_DIRTY) | (write ? PTE_DIRTY : 0);
    if (!allows(rights, write, user)) page_fault(linear, error | PF_PROTECTION);
    mark(w.pde_address, w.pde, PTE_ACCESSED);
    mark(w.pte_address, w.pte, PTE_ACCESSED | (write ? PTE_DIRTY : 0));
    t = {tag, w.pte & PAGE_MASK, rights};
    return t.frame | (linear & 0xFFF);
}

// The access cut where it crosses into the next page: `first` bytes in the page of `linear`.
unsigned bytes_in_page(uint32_t linear, unsigned bytes) {
    const unsigned room = 0x1000 - (linear & 0xFFF);
    return bytes < room ? bytes : room;
}

}  // namespace

bool paging_follow() {
    if (paging_on != paging_wanted()) {
        forget_all();
        paging_on = paging_wanted();
    }
    return paging_on;
}

void paging_update() {
    forget_all();
    cached_cr3 = crregs[3];
    cached_generation = machine_generation;
    a20_update();
}

void paging_sync() {
    if (paging_on != paging_wanted() || cached_cr3 != crregs[3] || cached_generation != machine_generation)
        [[unlikely]] paging_update();
}

void paging_forget(uint32_t linear) {
    Translation& t = slot_of(linear);
    if (t.tag == ((linear & PAGE_MASK) | 1)) t = {};
}

uint64_t paged_read(uint32_t linear, unsigned bytes) {
    const unsigned first = bytes_in_page(linear, bytes);
    const uint32_t low = translate(linear, false);
    if (first == bytes) return physical_read(low, bytes);
    const uint32_t high = translate(linear + first, false);
    return physical_read(low, first) | physical_read(high, bytes - first) << (8 * first);
}

void paged_write(uint32_t linear, unsigned bytes, uint64_t value) {
    const unsigned first = bytes_in_page(linear, bytes);
    const uint32_t low = translate(linear, true);
    if (first == bytes) {
        physical_write(low, bytes, value);
        return;
    }
    const uint32_t high = translate(linear + first, true);
    physical_write(low, first, value);
    physical_write(high, bytes - first, value >> (8 * first));
}

uint8_t linear_peek(uint32_t linear) {
    if (!paging_on) return static_cast<uint8_t>(guest_read<1>(linear));
    uint32_t physical;
    return VMn_Translate(linear, &physical) ? static_cast<uint8_t>(physical_read(physical, 1)) : 0xFF;
}

int VMn_Translate(uint32_t linear, uint32_t* physical) {
    uint32_t address = linear;
    if (paging_wanted()) {
        const Walk w = walk(linear);
        if (!(w.pde & PTE_PRESENT) || !(w.pte & PTE_PRESENT)) return 0;
        address = (w.pte & PAGE_MASK) | (linear & 0xFFF);
    }
    if (physical) *physical = static_cast<uint32_t>(address & a20_mask);
    return 1;
}
