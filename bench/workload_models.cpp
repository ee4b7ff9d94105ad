/*
 * Replays each routine in host arithmetic while adding up the instructions the guest spends on the
 * same path. The models touch no machine state and share none, so they can be called in any order.
 * The literal terms added to a count follow the guest's code, branches included, so a changed step
 * needs its count changed with it.
 */
#include "workload_models.h"

#include <bit>

namespace bench {

namespace {

// A 16-bit operation writes the low half of its register and keeps the upper half.
void set_low(uint32_t& reg, uint32_t value) { reg = (reg & 0xFFFF0000u) | (value & 0xFFFFu); }

}  // namespace

AluResult alu_model() {
    constexpr uint32_t kIterations = 150000;
    uint32_t eax = 0x12345678, ebx = 0x9ABCDEF0, ecx = 0x0F1E2D3C, edx = 0x4B5A6978;
    uint32_t esi = 0x13579BDF, edi = 0x2468ACE0, esp = 0x0BADF00D;
    AluResult r;
    uint64_t& n = r.count.instructions;
    n = 8;
    // Each update reads values the earlier ones just wrote, so the order matters. A round costs 21
    // instructions, or 23 when the low bytes of eax and ebx match.
    for (uint32_t round = 0; round < kIterations; ++round) {
        set_low(eax, eax + ebx);
        set_low(ebx, ebx ^ ecx);
        set_low(ecx, ecx - edx);
        set_low(edx, edx << 1);
        set_low(edx, edx ^ eax);
        set_low(esi, esi + eax);
        set_low(edi, edi ^ esi);
        set_low(edi, edi << 3);
        set_low(esp, esp - edi);
        set_low(esi, esi + 1);
        eax += esi;
        ecx ^= eax;
        edi -= ecx;
        ebx <<= 5;
        esp ^= edx;
        edx += esp;
        ++ecx;
        n += 19;
        if ((eax & 0xFF) == (ebx & 0xFF)) {
            set_low(edi, edi + 1);
            set_low(ebx, ebx - 1);
            n += 2;
        }
        n += 2;
    }
    ++n;
    r.regs = {eax, ecx, edx, ebx, esp, 0, esi, edi};
    return r;
}

StringsResult strings_model() {
    constexpr uint32_t kSize = 4096, kRounds = 100;
    StringsResult r;
    uint64_t& n = r.count.instructions;
    std::vector<uint8_t>& a = r.buffer;
    // One byte beyond kSize, because the second copy of each round lands one byte higher and ends
    // at a[4096].
    a.resize(kSize + 1);
    n = 4 + 3;
    uint8_t x = 0x5A;
    for (uint8_t& byte : a) {
        byte = x;
        x = static_cast<uint8_t>(5 * x + 0x3B);
        n += 6;
    }
    n += 3;
    uint16_t bx = 0, dx = 0;
    std::vector<uint8_t> b(kSize);
    for (uint32_t round = 0; round < kRounds; ++round) {
        std::copy(a.begin(), a.begin() + kSize, b.begin());
        std::copy(b.begin(), b.end(), a.begin() + 1);
        // The last round's dx feeds the new first byte, so each round's data depends on the
        // checksum so far.
        a[0] = static_cast<uint8_t>(dx);
        for (uint32_t k = 0; k < kSize; ++k) {
            const uint32_t sum = uint32_t{bx} + a[k];
            bx = static_cast<uint16_t>(sum);
            // sum >> 16 is the carry out of bx, added to dx together with the new bx.
            dx = static_cast<uint16_t>(dx + bx + (sum >> 16));
            dx = std::rotl(dx, 1);
        }
        n += 3 + kSize + 3 + kSize / 2 + 1 + 3 + 5 * kSize + 2;
        r.count.rep_instructions += 2;
    }
    ++n;
    r.bx = bx;
    r.dx = dx;
    return r;
}

SieveResult sieve_model() {
    constexpr uint32_t kLimits[] = {65535, 61000, 52000, 40000, 1000};
    SieveResult r;
    uint64_t& n = r.count.instructions;
    n = 10;
    for (const uint32_t limit : kLimits) {
        std::vector<bool> candidate(limit, true);
        candidate[0] = candidate[1] = false;
        n += 3 + 2 + 7 + limit + 5;
        for (uint32_t p = 2;; ++p) {
            n += 4;
            // The square no longer fits 16 bits: limit 65535 leaves here at p = 256, while limit
            // 1000 leaves below at p = 32 (1024), two instructions later.
            if (p * p > 0xFFFF) break;
            n += 2;
            if (p * p >= limit) break;
            n += 2;
            if (candidate[p]) {
                n += 1 + 2 + 2;
                for (uint32_t j = p * p; j < limit; j += p) {
                    candidate[j] = false;
                    // A step past 0xFFFF ends the loop two instructions early: with p = 2 and
                    // limit 65535, j = 65534 costs 3.
                    n += j + p > 0xFFFF ? 3 : 5;
                }
            }
            n += 2;
        }
        ++n;  // ret of the sieve
        uint16_t primes = 0;
        for (const bool c : candidate) primes = static_cast<uint16_t>(primes + c);
        n += 1 + 6 + 4 * uint64_t{limit} + 3 + 5;
        r.counts.push_back(primes);
        r.total = static_cast<uint16_t>(r.total + primes);
        ++r.count.rep_instructions;
    }
    n += 3 + 2;
    return r;
}

CallResult call_model(const std::vector<uint8_t>& bytes) {
    // Adding the carry back in keeps a sum below 256 and equal to it modulo 255.
    auto add_around = [](uint32_t s, uint32_t v) { s += v; return s > 0xFF ? (s & 0xFF) + 1 : s; };
    uint32_t s1 = 0, s2 = 0;
    for (const uint8_t byte : bytes) {
        s1 = add_around(s1, byte);
        // Takes s1 already updated: bytes FF 02 give s1 = FF then 02, s2 = FF then 02, so bx =
        // 0202h after 15 instructions.
        s2 = add_around(s2, s1);
    }
    CallResult r;
    r.bx = static_cast<uint16_t>(s2 << 8 | s1);
    r.count.instructions = 2 + 6 * uint64_t{bytes.size()} + 1;
    return r;
}

}  // namespace bench
