// The recorded processor tests as plain records, read from MOO files (gzip'd or not), and the
// port traffic recovered from a test's bus trace.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace moo {

// The register order of a REGS chunk: bit k of its mask says whether register k is present.
enum reg : int { ax, bx, cx, dx, cs, ss, ds, es, sp, bp, si, di, ip, flags, reg_count };
extern const char* const reg_names[reg_count];

struct ram_byte {
    uint32_t address;
    uint8_t value;
};

struct cpu_state {
    uint16_t mask = 0;  // bit k set: regs[k] was recorded
    std::array<uint16_t, reg_count> regs{};
    std::vector<ram_byte> ram;

    bool has(reg r) const { return (mask >> r) & 1; }
};

// One row of the bus trace (CYCL), as the recorder wrote it.
struct bus_cycle {
    uint8_t pins;          // bit 0 ALE, bit 1 BHE# (low: the high byte lane D8-15 is in use)
    uint32_t address;
    uint8_t segment;
    uint8_t memory_status;
    uint8_t io_status;
    uint8_t more_pins;
    uint16_t data;
    uint8_t bus_status;    // COD/INTA, M/IO, S1, S0 from bit 3 down: 9 I/O read, 10 I/O write
    uint8_t t_state;       // 0 Ti, 1 Ts, 2 Tc
};

struct test {
    uint32_t index = 0;
    std::string name;
    std::vector<uint8_t> bytes;
    cpu_state init, fina;
    bool has_exception = false;
    uint8_t exception = 0;
    uint32_t exception_flags_address = 0;
    bool has_hash = false;
    std::array<uint8_t, 20> hash{};
    std::vector<bus_cycle> cycles;

    std::string hash_hex() const;
};

struct file {
    uint8_t version = 0;
    uint32_t declared_tests = 0;
    std::string cpu;
    std::vector<test> tests;
};

// Reads a whole MOO image. Chunks with unknown tags are skipped by their length; a chunk that
// runs past its parent, a short payload or a test count that differs from the header's is an
// error, reported in `error` with its offset.
bool parse(const uint8_t* data, size_t size, file& out, std::string& error);

// Reads a file through zlib, which also takes files that are not compressed.
bool read_file(const std::string& path, file& out, std::string& error);

// A byte moved through an I/O port.
struct port_byte {
    uint16_t port;
    uint8_t value;
    bool operator==(const port_byte&) const = default;
};

struct port_traffic {
    std::vector<port_byte> reads, writes;
};

// The I/O bus cycles of a trace as bytes, in bus order. A cycle is its Ts row (t-state 1,
// status 9 or 10: the port is the low 16 address bits) and the data of the row after it. On
// the 16-bit bus an even port's byte travels on D0-7 and an odd port's on D8-15, and BHE# low
// enables D8-15: an even port with BHE# low is a word (port, then port + 1).
port_traffic decode_ports(const std::vector<bus_cycle>& cycles);

}  // namespace moo
