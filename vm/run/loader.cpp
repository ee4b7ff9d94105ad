// Memory blocks as DOS keeps them (a chain of memory control blocks in guest memory, which
// programs walk themselves), and the loading of a .COM or MZ .EXE program with its program
// segment prefix and environment.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dos.h"

namespace x86run::dos {

namespace {

// A memory control block, the paragraph before its block: 'M' (more follow) or 'Z' (the last),
// the owner's PSP (0 when free), the size in paragraphs.
struct Mcb {
    uint16_t at;
    uint8_t kind() const { return peek8(linear(at, 0)); }
    uint16_t owner() const { return peek16(linear(at, 1)); }
    uint16_t size() const { return peek16(linear(at, 3)); }
    void set(uint8_t kind, uint16_t owner, uint16_t size) const {
        poke8(linear(at, 0), kind);
        poke16(linear(at, 1), owner);
        poke16(linear(at, 3), size);
    }
    bool valid() const { return kind() == 'M' || kind() == 'Z'; }
    bool last() const { return kind() == 'Z'; }
    Mcb next() const { return {static_cast<uint16_t>(at + size() + 1)}; }
};

// Joins the free blocks that follow `m`, while it is free itself.
void join_free(Mcb m) {
    while (!m.last() && m.owner() == 0) {
        const Mcb n = m.next();
        if (!n.valid() || n.owner() != 0) return;
        m.set(n.kind(), 0, static_cast<uint16_t>(m.size() + n.size() + 1));
    }
}

// Cuts `m` to `paragraphs`, the rest a free block after it.
void split(Mcb m, uint16_t paragraphs) {
    if (m.size() <= paragraphs) return;
    const Mcb rest{static_cast<uint16_t>(m.at + paragraphs + 1)};
    rest.set(m.kind(), 0, static_cast<uint16_t>(m.size() - paragraphs - 1));
    m.set('M', m.owner(), paragraphs);
}

// The block whose control block is at `at`, if the chain has one there.
bool find_block(uint16_t at, Mcb& found) {
    for (Mcb m{kFirstBlock};; m = m.next()) {
        if (!m.valid()) return false;
        if (m.at == at) {
            found = m;
            return true;
        }
        if (m.last()) return false;
    }
}

}  // namespace

void init_blocks() { Mcb{kFirstBlock}.set('Z', 0, kMemoryTop - kFirstBlock - 1); }

uint16_t allocate_block(uint16_t paragraphs, uint16_t owner, uint16_t& largest) {
    largest = 0;
    for (Mcb m{kFirstBlock};; m = m.next()) {
        if (!m.valid()) return 0;
        if (m.owner() == 0) {
            join_free(m);
            if (m.size() >= paragraphs) {
                split(m, paragraphs);
                m.set(m.kind(), owner, paragraphs);
                return static_cast<uint16_t>(m.at + 1);
            }
            if (m.size() > largest) largest = m.size();
        }
        if (m.last()) return 0;
    }
}

uint16_t free_block(uint16_t segment) {
    Mcb m{};
    if (!find_block(static_cast<uint16_t>(segment - 1), m)) return kBadBlock;
    m.set(m.kind(), 0, m.size());
    return 0;
}

uint16_t resize_block(uint16_t segment, uint16_t paragraphs, uint16_t& largest) {
    Mcb m{};
    if (!find_block(static_cast<uint16_t>(segment - 1), m)) return kBadBlock;
    // Take in the free blocks behind it, then give back what is not needed.
    while (!m.last()) {
        const Mcb n = m.next();
        if (!n.valid()) return kMcbDestroyed;
        if (n.owner() != 0) break;
        m.set(n.kind(), m.owner(), static_cast<uint16_t>(m.size() + n.size() + 1));
    }
    if (m.size() < paragraphs) {
        largest = m.size();
        return kNoMemory;
    }
    split(m, paragraphs);
    return 0;
}

void set_block_owner(uint16_t segment, uint16_t owner) {
    Mcb m{};
    if (find_block(static_cast<uint16_t>(segment - 1), m)) m.set(m.kind(), owner, m.size());
}

std::string dos_program_name(const std::string& host_path) {
    const size_t slash = host_path.find_last_of('/');
    std::string name = slash == std::string::npos ? host_path : host_path.substr(slash + 1);
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return "C:\\" + name;
}

namespace {

bool refuse(const std::string& message) {
    std::fprintf(stderr, "x86run: %s\n", message.c_str());
    return false;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

// An argument as the file control blocks at 5Ch and 6Ch hold it: drive, 8 + 3 blank-padded.
void put_fcb(uint32_t at, const std::string& argument) {
    std::string name = upper(argument);
    uint8_t drive = 0;
    if (name.size() >= 2 && name[1] == ':') {
        drive = static_cast<uint8_t>(name[0] - 'A' + 1);
        name = name.substr(2);
    }
    poke8(at, drive);
    for (int k = 0; k < 11; ++k) poke8(at + 1 + k, ' ');
    if (name.find_first_of("\\/") != std::string::npos) return;
    const size_t dot = name.find('.');
    const std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    for (size_t k = 0; k < base.size() && k < 8; ++k) poke8(at + 1 + static_cast<uint32_t>(k), static_cast<uint8_t>(base[k]));
    for (size_t k = 0; k < ext.size() && k < 3; ++k) poke8(at + 9 + static_cast<uint32_t>(k), static_cast<uint8_t>(ext[k]));
}

// The environment: PATH, then after the empty string a count of 1 and the program's name.
uint16_t build_environment(const std::string& program_name) {
    std::string env = std::string("PATH=C:\\") + '\0' + '\0';
    env += '\1';
    env += '\0';
    env += program_name;
    env += '\0';
    uint16_t largest = 0;
    const uint16_t segment = allocate_block(static_cast<uint16_t>((env.size() + 15) / 16), 8, largest);
    if (segment) poke_bytes(linear(segment, 0), env.data(), static_cast<uint32_t>(env.size()));
    return segment;
}

void build_psp(uint16_t block_paragraphs, uint16_t environment, const std::vector<std::string>& arguments,
               const std::string& tail) {
    const uint32_t p = linear(psp, 0);
    for (uint32_t k = 0; k < 0x100; ++k) poke8(p + k, 0);
    poke16(p + 0x00, 0x20CD);                                     // int 20h
    poke16(p + 0x02, static_cast<uint16_t>(psp + block_paragraphs));  // the paragraph after the block
    for (uint32_t v = 0; v < 3; ++v) {                            // int 22h, 23h, 24h as they were
        poke16(p + 0x0A + 4 * v, peek16(4 * (0x22 + v)));
        poke16(p + 0x0C + 4 * v, peek16(4 * (0x22 + v) + 2));
    }
    poke16(p + 0x16, psp);  // no parent: the program is its own, as the first shell is
    for (uint32_t h = 0; h < 20; ++h) poke8(p + 0x18 + h, h < 5 ? static_cast<uint8_t>(h) : 0xFF);
    poke16(p + 0x2C, environment);
    poke16(p + 0x32, 20);
    poke16(p + 0x34, 0x18);
    poke16(p + 0x36, psp);
    poke8(p + 0x50, 0xCD);  // int 21h; retf
    poke8(p + 0x51, 0x21);
    poke8(p + 0x52, 0xCB);
    put_fcb(p + 0x5C, arguments.size() > 0 ? arguments[0] : "");
    put_fcb(p + 0x6C, arguments.size() > 1 ? arguments[1] : "");
    poke8(p + 0x80, static_cast<uint8_t>(tail.size()));
    poke_bytes(p + 0x81, tail.data(), static_cast<uint32_t>(tail.size()));
    poke8(p + 0x81 + static_cast<uint32_t>(tail.size()), '\r');
    dta = p + 0x80;
}

// The registers DOS leaves to a program: AX says both FCB drives are valid.
void start_registers(uint16_t cs, uint16_t ip, uint16_t ss, uint16_t sp) {
    for (uint32_t& r : cpuregs) r = 0;
    set_cx(0x00FF);
    set_dx(psp);
    cpuregs[4] = sp;
    cpuregs[5] = 0x091C;
    cpuregs[6] = ip;
    cpuregs[7] = sp;
    cpusregs[0] = cpusregs[3] = cpusregs[4] = cpusregs[5] = psp;
    cpusregs[1] = cs;
    cpusregs[2] = ss;
    eip = ip;
    eflags = 0x0202;
}

uint16_t word_at(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

}  // namespace

bool load_program(const Options& options) {
    std::ifstream in(options.program, std::ios::binary);
    if (!in) return refuse("cannot read '" + options.program + "': " + std::strerror(errno));
    std::vector<uint8_t> image;
    image.resize(0x100001);
    in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
    image.resize(static_cast<size_t>(in.gcount()));
    if (in.bad()) return refuse("cannot read '" + options.program + "': " + std::strerror(errno));

    const bool exe = image.size() >= 0x1C && ((image[0] == 'M' && image[1] == 'Z') || (image[0] == 'Z' && image[1] == 'M'));
    const std::string name = upper(options.program);
    // As COMMAND.COM runs only .COM and .EXE files, but whatever the name, the header decides:
    // an MZ image is an .EXE, anything else a memory image. A .BIN file is such an image too.
    auto ends_with = [&](const char* ext) { return name.size() > 4 && name.compare(name.size() - 4, 4, ext) == 0; };
    const bool com = !exe && (ends_with(".COM") || ends_with(".BIN"));
    if (!exe && ends_with(".EXE")) return refuse("'" + options.program + "' has no MZ header");
    if (!exe && !com)
        return refuse("'" + options.program + "' is no DOS program: neither an MZ .EXE nor a .COM (or .BIN) image");
    if (com && image.size() > 0xFF00)
        return refuse("'" + options.program + "' is too large for a .COM program (at most 65280 bytes)");
    if (com && image.empty()) return refuse("'" + options.program + "' is empty");

    std::string tail;
    for (const std::string& a : options.arguments) tail += " " + a;
    if (tail.size() > 126) return refuse("the arguments are longer than a command line holds (126 bytes)");

    const uint16_t environment = build_environment(dos_program_name(options.program));
    if (!environment) return refuse("no memory for the environment");
    uint16_t largest = 0;
    allocate_block(0xFFFF, 0, largest);  // the size of the largest free block

    if (com) {
        const uint16_t block = largest;
        psp = allocate_block(block, 8, largest);
        build_psp(block, environment, options.arguments, tail);
        poke_bytes(linear(psp, 0x100), image.data(), static_cast<uint32_t>(image.size()));
        const uint16_t sp = block >= 0x1000 ? 0xFFFE : static_cast<uint16_t>(block * 16 - 2);
        poke16(linear(psp, sp), 0);  // a ret at the top level goes to PSP:0000, int 20h
        start_registers(psp, 0x100, psp, sp);
    } else {
        const uint16_t last_page = word_at(image, 2), pages = word_at(image, 4), relocations = word_at(image, 6);
        const uint32_t header = word_at(image, 8) * 16u;
        const uint16_t min_alloc = word_at(image, 0x0A), max_alloc = word_at(image, 0x0C);
        uint32_t end = pages * 512u - (last_page ? 512u - (last_page & 511u) : 0);
        if (pages == 0 || header > end || header > image.size())
            return refuse("'" + options.program + "' has a broken MZ header");
        if (end > image.size()) end = static_cast<uint32_t>(image.size());
        const uint32_t load_bytes = end - header;
        const uint32_t load_paragraphs = (load_bytes + 15) / 16;
        const uint32_t need = 0x10 + load_paragraphs + min_alloc;
        uint32_t want = 0x10 + load_paragraphs + max_alloc;
        if (need > largest) return refuse("'" + options.program + "' needs more memory than 640 KiB leave");
        if (want > largest) want = largest;
        psp = allocate_block(static_cast<uint16_t>(want), 8, largest);
        build_psp(static_cast<uint16_t>(want), environment, options.arguments, tail);
        const uint16_t load = static_cast<uint16_t>(psp + 0x10);
        poke_bytes(linear(load, 0), image.data() + header, load_bytes);
        const uint32_t table = word_at(image, 0x18);
        if (table + relocations * 4u > image.size())
            return refuse("'" + options.program + "' has a relocation table beyond its end");
        for (uint32_t k = 0; k < relocations; ++k) {
            const uint16_t offset = word_at(image, table + 4 * k), segment = word_at(image, table + 4 * k + 2);
            const uint32_t at = linear(static_cast<uint16_t>(load + segment), offset);
            poke16(at, static_cast<uint16_t>(peek16(at) + load));
        }
        start_registers(static_cast<uint16_t>(load + word_at(image, 0x16)), word_at(image, 0x14),
                        static_cast<uint16_t>(load + word_at(image, 0x0E)), word_at(image, 0x10));
    }
    set_block_owner(environment, psp);
    set_block_owner(psp, psp);
    return true;
}

}  // namespace x86run::dos
