// Memory blocks as DOS keeps them (a chain of memory control blocks in guest memory, which
// programs walk themselves), and the loading of a .COM or MZ .EXE program with its program
// segment prefix and environment.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dos_registers.h"
#include "messages.h"

namespace x86run::dos {

namespace {

// A memory control block, the paragraph before its block: 'M' (more follow) or 'Z' (the last),
// the owner's PSP (0 when free), the size in paragraphs.
struct Mcb {
    // Segment of the control block itself, one paragraph below the memory it describes:
    // allocate_block returns at + 1, and the functions given a segment look up segment - 1.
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
    // The size leaves out the control block, hence the extra 1: a block at 1000h with 20h
    // paragraphs is followed by one at 1021h.
    Mcb next() const { return {static_cast<uint16_t>(at + size() + 1)}; }
};

// Joins the free blocks that follow `m`, while it is free itself.
void join_free(Mcb m) {
    // `m` holds only an address, so the loop condition rereads what set() has just written to
    // guest memory. Taking over the kind of `n` ends the loop once a 'Z' block is absorbed. The
    // control block of `n` becomes usable space: sizes 5 and 7 join to 13.
    while (!m.last() && m.owner() == 0) {
        const Mcb n = m.next();
        if (!n.valid() || n.owner() != 0) return;
        m.set(n.kind(), 0, static_cast<uint16_t>(m.size() + n.size() + 1));
    }
}

// Cuts `m` to `paragraphs`, the rest a free block after it.
void split(Mcb m, uint16_t paragraphs) {
    // The new control block costs one paragraph: 10 cut to 4 leaves a free block of 5, and 5 cut
    // to 4 leaves one of size 0. The rest is written first because it takes its kind and size from
    // `m` before `m` is shortened.
    if (m.size() <= paragraphs) return;
    const Mcb rest{static_cast<uint16_t>(m.at + paragraphs + 1)};
    rest.set(m.kind(), 0, static_cast<uint16_t>(m.size() - paragraphs - 1));
    m.set('M', m.owner(), paragraphs);
}

// The block whose control block is at `at`, if the chain has one there.
bool find_block(uint16_t at, Mcb& found) {
    // Walks the chain from its start instead of reading at `at` directly, so a segment inside a
    // block is not mistaken for a block, even if its bytes look like a control block.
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

// The shell's block (its PSP and resident part) and its environment come first, as they do after
// DOS has booted COMMAND.COM; the rest up to the top is free.

void init_blocks() {
    // The order matters: next() reads the size from guest memory, so a block must be written
    // before the one after it can be located.
    const Mcb shell{kFirstBlock};
    shell.set('M', kShellPsp, kShellParagraphs);
    const Mcb environment = shell.next();
    environment.set('M', kShellPsp, kShellEnvironmentParagraphs);
    const Mcb rest = environment.next();
    rest.set('Z', 0, static_cast<uint16_t>(memory_top - rest.at - 1));
}

// First fit: returns the segment just past the control block, or 0 if nothing fits or the chain is
// broken. After a failure `largest` is the biggest free block met; after a success it covers only
// the blocks passed over as too small.
uint16_t allocate_block(uint16_t paragraphs, uint16_t owner, uint16_t& largest) {
    largest = 0;
    for (Mcb m{kFirstBlock};; m = m.next()) {
        if (!m.valid()) return 0;
        if (m.owner() == 0) {
            // Freeing only clears the owner, so neighbouring free blocks are joined here, before
            // the size is compared; otherwise a request could fail although adjacent free blocks
            // hold enough.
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

// Keeps the block's kind and size and leaves joining to a later allocate_block or resize_block. A
// segment that does not start a block gives kBadBlock and changes nothing.
uint16_t free_block(uint16_t segment) {
    Mcb m{};
    if (!find_block(static_cast<uint16_t>(segment - 1), m)) return kBadBlock;
    m.set(m.kind(), 0, m.size());
    return 0;
}

// The block grows only into free blocks directly behind it and never moves. If that is not enough,
// it keeps what it has absorbed and `largest` reports that size; `largest` is not written on the
// other paths. When shrinking, absorbing first means the paragraphs given back form one free block
// with the free space behind.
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

// Frees the blocks one by one without joining them, so next() still finds the following control
// block where it was.
void free_blocks_of(uint16_t owner) {
    for (Mcb m{kFirstBlock};; m = m.next()) {
        if (!m.valid()) return;
        if (m.owner() == owner) m.set(m.kind(), 0, m.size());
        if (m.last()) return;
    }
}

void set_block_owner(uint16_t segment, uint16_t owner) {
    Mcb m{};
    if (find_block(static_cast<uint16_t>(segment - 1), m)) m.set(m.kind(), owner, m.size());
}

namespace {

// The constant false lets load_program report a problem and leave in one return statement.
bool refuse(const std::string& message) {
    x86run::fail(kExitRefused, message);
    return false;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

// Little-endian and without a bounds check: the caller must know that at + 1 lies inside `b`.
uint16_t word_at(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

}  // namespace

// Fills a drive byte, eight name bytes, three extension bytes and four zeros, padding with blanks.
// "b:foo.txt" gives 2, "FOO" and "TXT"; without a drive letter the first byte stays 0, the default
// drive. Longer parts are cut, and an argument with a path keeps its drive but gets a blank name.
void fcb_of_argument(const std::string& argument, uint8_t fcb[16]) {
    std::string name = upper(argument);
    std::memset(fcb, 0, 16);
    std::memset(fcb + 1, ' ', 11);
    if (name.size() >= 2 && name[1] == ':') {
        fcb[0] = static_cast<uint8_t>(name[0] - 'A' + 1);
        name = name.substr(2);
    }
    if (name.find_first_of("\\/") != std::string::npos) return;
    const size_t dot = name.find('.');
    const std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    for (size_t k = 0; k < base.size() && k < 8; ++k) fcb[1 + k] = static_cast<uint8_t>(base[k]);
    for (size_t k = 0; k < ext.size() && k < 3; ++k) fcb[9 + k] = static_cast<uint8_t>(ext[k]);
}

// An empty string ends the list. `used` counts the bytes consumed, terminators included, and stops
// the walk at 32 KiB if guest memory holds no such end.
std::vector<std::string> environment_variables(uint16_t segment) {
    std::vector<std::string> variables;
    uint32_t a = linear(segment, 0);
    for (uint32_t used = 0; used < 0x8000 && peek8(a) != 0;) {
        std::string v = peek_string(a, 0x8000 - used);
        used += static_cast<uint32_t>(v.size()) + 1;
        a += static_cast<uint32_t>(v.size()) + 1;
        variables.push_back(std::move(v));
    }
    return variables;
}

std::vector<std::string> first_environment(const Options& options, const std::string& program) {
    // COMSPEC names the shell: COMMAND.COM in the root, or the program itself when it is one.
    const size_t slash = program.find_last_of('\\');
    // Without a backslash find_last_of returns npos, and npos + 1 wraps to 0, so the whole string
    // is compared.
    const bool shell = upper(program.substr(slash + 1)) == "COMMAND.COM";
    std::vector<std::string> variables = {"COMSPEC=" + (shell ? program : std::string("C:\\COMMAND.COM")),
                                          "PATH=C:\\"};
    for (const std::string& given : options.environment) {
        // The entry must contain '=', since substr(eq) throws otherwise; the --env setter in
        // main.cpp ensures it. Only the name is put in upper case: "path=c:\x" becomes "PATH=c:\x"
        // and replaces the default. The comparison below includes the '=', so PATH does not match
        // PATHEXT.
        const size_t eq = given.find('=');
        const std::string name = upper(given.substr(0, eq));
        const std::string variable = name + given.substr(eq);
        bool replaced = false;
        for (std::string& v : variables)
            if (v.compare(0, name.size() + 1, name + "=") == 0) v = variable, replaced = true;
        if (!replaced) variables.push_back(variable);
    }
    return variables;
}

// Lays out the variables, an empty string that ends them, the word 1 and the program's path, each
// string ending in a zero byte. An empty list still needs two zero bytes. Returns 0 when the text
// exceeds 32 KiB or no block is free.
uint16_t build_environment(const std::vector<std::string>& variables, const std::string& program, uint16_t owner) {
    std::string env;
    for (const std::string& v : variables) env += v + '\0';
    if (variables.empty()) env += '\0';
    env += '\0';
    env += '\1';
    env += '\0';
    env += program;
    env += '\0';
    if (env.size() > 0x8000) return 0;
    uint16_t largest = 0;
    const uint16_t segment = allocate_block(static_cast<uint16_t>((env.size() + 15) / 16), owner, largest);
    if (segment) poke_bytes(linear(segment, 0), env.data(), static_cast<uint32_t>(env.size()));
    return segment;
}

// `tail` starts with its length byte, followed by the text. The interrupt vectors 22h to 24h must
// already hold what the program is to inherit, as they are copied from the table here.
void build_psp(uint16_t process, uint32_t paragraphs, uint16_t parent, uint16_t environment,
               const std::string& tail, const uint8_t* fcb1, const uint8_t* fcb2) {
    const uint32_t p = linear(process, 0);
    for (uint32_t k = 0; k < 0x100; ++k) poke8(p + k, 0);
    poke16(p + 0x00, 0x20CD);                                         // int 20h
    poke16(p + 0x02, static_cast<uint16_t>(process + paragraphs));  // the paragraph after the block
    // A far call to DOS's function dispatcher, as CP/M programs reach it (call 5).
    poke8(p + 0x05, 0x9A);
    // F01D:FEF0 is linear 1000C0h, which wraps at 1 MiB to 0000:00C0, the table slot of interrupt
    // 30h.
    poke16(p + 0x06, 0xFEF0);
    poke16(p + 0x08, 0xF01D);
    for (uint32_t v = 0; v < 3; ++v) {  // int 22h, 23h, 24h as they are now
        poke16(p + 0x0A + 4 * v, peek16(4 * (0x22 + v)));
        poke16(p + 0x0C + 4 * v, peek16(4 * (0x22 + v) + 2));
    }
    poke16(p + 0x16, parent);
    // Marks the 20 handles closed; load_program calls inherit_handles afterwards, which this fill
    // would otherwise undo. The words at 32h to 36h give the table's length and its far address,
    // process:0018h.
    for (uint32_t h = 0; h < 20; ++h) poke8(p + 0x18 + h, 0xFF);
    poke16(p + 0x2C, environment);
    poke16(p + 0x32, 20);
    poke16(p + 0x34, 0x18);
    poke16(p + 0x36, process);
    poke16(p + 0x38, 0xFFFF);  // no previous PSP (SHARE's chain)
    poke16(p + 0x3A, 0xFFFF);
    poke8(p + 0x40, dos_major);
    poke8(p + 0x41, dos_minor);
    poke8(p + 0x50, 0xCD);  // int 21h; retf
    poke8(p + 0x51, 0x21);
    poke8(p + 0x52, 0xCB);
    poke_bytes(p + 0x5C, fcb1, 16);
    poke_bytes(p + 0x6C, fcb2, 16);
    // With at most 126 characters, the length byte, the text and the carriage return just fill the
    // 128 bytes from 80h to FFh. The cast keeps a length byte above 127 from turning negative.
    const uint32_t n = std::min<uint32_t>(static_cast<uint8_t>(tail.empty() ? 0 : tail[0]), 126);
    poke8(p + 0x80, static_cast<uint8_t>(n));
    for (uint32_t k = 0; k < n && k + 1 < tail.size(); ++k) poke8(p + 0x81 + k, static_cast<uint8_t>(tail[k + 1]));
    poke8(p + 0x81 + n, '\r');
}

void start_registers(uint16_t process, const Start& start) {
    for (uint32_t& r : cpuregs) r = 0;
    set_cx(0x00FF);
    set_dx(process);
    cpuregs[4] = start.sp;
    cpuregs[5] = 0x091C;
    cpuregs[6] = start.ip;
    cpuregs[7] = start.sp;
    // ES, DS, FS and GS get the PSP, which is how an .EXE finds it; CS and SS come from the image.
    cpusregs[0] = cpusregs[3] = cpusregs[4] = cpusregs[5] = process;
    cpusregs[1] = start.cs;
    cpusregs[2] = start.ss;
    eip = start.ip;
    // Interrupts enabled (bit 9), plus bit 1, which is set on every x86 processor.
    eflags = 0x0202;
}

// Returns an empty string for a usable image, else the message to show. The paragraph counts it
// sets include 10h for the PSP.
std::string check_image(std::vector<uint8_t> bytes, const std::string& name, Image& image) {
    image = {};
    const std::string upper_name = upper(name);
    // The minimum length also covers the header words read below, the last of them at 18h.
    const bool exe = bytes.size() >= 0x1C && ((bytes[0] == 'M' && bytes[1] == 'Z') || (bytes[0] == 'Z' && bytes[1] == 'M'));
    // As COMMAND.COM runs only .COM and .EXE files, but whatever the name, the header decides:
    // an MZ image is an .EXE, anything else a memory image. A .BIN file is such an image too.
    auto ends_with = [&](const char* ext) {
        return upper_name.size() > 4 && upper_name.compare(upper_name.size() - 4, 4, ext) == 0;
    };
    const bool com = !exe && (ends_with(".COM") || ends_with(".BIN"));
    if (!exe && ends_with(".EXE")) return named(name) + " has no MZ header";
    if (!exe && !com) return named(name) + " is no DOS program: neither an MZ .EXE nor a .COM (or .BIN) image";
    if (com && bytes.size() > 0xFF00) return named(name) + " is too large for a .COM program (at most 65280 bytes)";
    if (com && bytes.empty()) return named(name) + " is empty";
    image.exe = exe;
    if (com) {
        image.load_bytes = static_cast<uint32_t>(bytes.size());
        // A .COM program takes the largest block; it needs room for itself and a stack word.
        image.max_paragraphs = 0xFFFF;
        // Rounds up to whole paragraphs: 15 bytes and the stack word make 17, so 2 paragraphs, 12h
        // with the PSP.
        image.min_paragraphs = 0x10 + (image.load_bytes + 2 + 15) / 16;
    } else {
        const uint16_t last_page = word_at(bytes, 2), pages = word_at(bytes, 4), relocations = word_at(bytes, 6);
        const uint32_t header = word_at(bytes, 8) * 16u;
        // The page count includes a partly filled last page: 3 pages with 100 bytes in the last
        // are 1536 - 412 = 1124 bytes. A page count of 0 could wrap here and is refused on the
        // next line.
        uint32_t end = pages * 512u - (last_page ? 512u - (last_page & 511u) : 0);
        if (pages == 0 || header > end || header > bytes.size()) return named(name) + " has a broken MZ header";
        if (end > bytes.size()) end = static_cast<uint32_t>(bytes.size());
        // place_image reads the relocation entries unchecked and relies on this test.
        if (word_at(bytes, 0x18) + relocations * 4u > bytes.size())
            return named(name) + " has a relocation table beyond its end";
        image.header = header;
        image.load_bytes = end - header;
        const uint32_t load_paragraphs = (image.load_bytes + 15) / 16;
        image.min_paragraphs = 0x10 + load_paragraphs + word_at(bytes, 0x0A);
        image.max_paragraphs = std::min<uint32_t>(0x10 + load_paragraphs + word_at(bytes, 0x0C), 0xFFFF);
        // The header may ask for less at most than at least, and the cap above can have the same
        // effect; load_program needs max >= min.
        if (image.max_paragraphs < image.min_paragraphs) image.max_paragraphs = image.min_paragraphs;
    }
    image.bytes = std::move(bytes);
    return "";
}

// `load` is where the bytes go and `relocation` what is added to the image's segments;
// load_program passes the same value for both. A memory image uses only `load`. The result holds
// CS, IP, SS and SP in that order.
Start place_image(const Image& image, uint16_t load, uint16_t relocation, uint16_t process, uint32_t paragraphs) {
    const std::vector<uint8_t>& b = image.bytes;
    if (!image.exe) {
        poke_bytes(linear(load, 0), b.data(), image.load_bytes);
        // The stack starts at the top of the segment, or of a smaller block: 20h paragraphs give
        // 01FEh.
        const uint16_t sp = paragraphs >= 0x1000 ? 0xFFFE : static_cast<uint16_t>(paragraphs * 16 - 2);
        poke16(linear(process, sp), 0);  // a ret at the top level goes to PSP:0000, int 20h
        return {process, 0x100, process, sp};
    }
    poke_bytes(linear(load, 0), b.data() + image.header, image.load_bytes);
    const uint32_t table = word_at(b, 0x18);
    for (uint32_t k = 0; k < word_at(b, 6); ++k) {
        // An entry is an offset and a segment relative to the image, naming a word that holds a
        // segment. With 2000h for both bases, entry 0010:0004 changes the word at 2010:0004 from 5
        // to 2005h. The image must already be in guest memory.
        const uint16_t offset = word_at(b, table + 4 * k), segment = word_at(b, table + 4 * k + 2);
        const uint32_t at = linear(static_cast<uint16_t>(load + segment), offset);
        poke16(at, static_cast<uint16_t>(peek16(at) + relocation));
    }
    return {static_cast<uint16_t>(relocation + word_at(b, 0x16)), word_at(b, 0x14),
            static_cast<uint16_t>(relocation + word_at(b, 0x0E)), word_at(b, 0x10)};
}

bool load_program(const Options& options) {
    std::ifstream in(options.program, std::ios::binary);
    if (!in) return refuse("cannot read " + named(options.program) + ": " + std::strerror(errno));
    std::vector<uint8_t> bytes;
    bytes.resize(0x100001);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    // Reaching the end of a file shorter than the buffer sets eofbit and failbit but not badbit,
    // so only a real read error is refused.
    if (in.bad()) return refuse("cannot read " + named(options.program) + ": " + std::strerror(errno));
    Image image;
    if (const std::string problem = check_image(std::move(bytes), options.program, image); !problem.empty())
        return refuse(problem);

    std::string tail;
    for (const std::string& a : options.arguments) tail += " " + a;
    if (tail.size() > 126) return refuse("the arguments are longer than a command line holds (126 bytes)");

    const std::string program = dos_program_name(options.program);
    // The environment is allocated first, as the program may take the whole largest block. The PSP
    // is not known yet, so both blocks get the nonzero owner 8 until set_block_owner below.
    const uint16_t environment = build_environment(first_environment(options, program), program, 8);
    if (!environment) return refuse("no memory for the environment");
    uint16_t largest = 0;
    allocate_block(0xFFFF, 0, largest);  // the size of the largest free block
    if (image.min_paragraphs > largest)
        return refuse(named(options.program) + " needs more memory than " + std::to_string(memory_top / 64) +
                      " KiB leave");
    // Not below min_paragraphs and not above the largest free block, so the allocation that
    // follows finds room.
    const uint16_t paragraphs = static_cast<uint16_t>(std::min<uint32_t>(image.max_paragraphs, largest));
    psp = allocate_block(paragraphs, 8, largest);
    uint8_t fcb1[16], fcb2[16];
    fcb_of_argument(options.arguments.size() > 0 ? options.arguments[0] : "", fcb1);
    fcb_of_argument(options.arguments.size() > 1 ? options.arguments[1] : "", fcb2);
    build_psp(psp, paragraphs, kShellPsp, environment, static_cast<char>(tail.size()) + tail, fcb1, fcb2);
    inherit_handles(kShellPsp, psp);
    dta = linear(psp, 0x80);
    // The image follows the 256 bytes of the PSP, so a .COM program's first byte is at offset 100h
    // of the PSP's segment.
    const auto load = static_cast<uint16_t>(psp + 0x10);
    const Start start = place_image(image, load, load, psp, paragraphs);
    start_registers(psp, start);
    // With the PSP as owner of both blocks, free_blocks_of(psp) releases program and environment
    // together.
    set_block_owner(environment, psp);
    set_block_owner(psp, psp);
    return true;
}

}  // namespace x86run::dos
