// The DOS layer of x86run on programs made from the input: a run of INT 21h calls with chosen
// registers and names (paths with .., drive letters, device names, wild cards, the way through
// a symbolic link that leads out), between them stretches of arbitrary guest code that may
// overwrite anything the layer keeps in guest memory (handle tables, FCBs, the list of lists,
// memory control blocks, PSPs). Each program runs under an instruction limit against a scratch
// root made afresh; beside the root lies a folder with a file and a symbolic link into it, and
// after every run those must be exactly as they were. The host must never fault.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "modes.h"

namespace {

std::string scratch, root, outside, program;

void write_file(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

void remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = opendir(path.c_str())) {
            while (const dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") remove_tree(path + "/" + name);
            }
            closedir(d);
        }
        chmod(path.c_str(), 0755);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Everything below a folder: names, kinds, sizes, contents and link targets.
void describe(const std::string& path, const std::string& name, std::map<std::string, std::string>& out) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    std::string what = std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":";
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        if (n > 0) what.append(target, static_cast<size_t>(n));
    } else if (S_ISREG(st.st_mode)) {
        FILE* f = std::fopen(path.c_str(), "rb");
        char buffer[4096];
        size_t n;
        while (f && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) what.append(buffer, n);
        if (f) std::fclose(f);
    } else if (S_ISDIR(st.st_mode)) {
        if (DIR* d = opendir(path.c_str())) {
            while (const dirent* e = readdir(d)) {
                const std::string entry = e->d_name;
                if (entry != "." && entry != "..") describe(path + "/" + entry, name + "/" + entry, out);
            }
            closedir(d);
        }
    }
    out[name] = what;
}

std::map<std::string, std::string> outside_before;

void make_root() {
    remove_tree(root);
    mkdir(root.c_str(), 0755);
    mkdir((root + "/sub").c_str(), 0755);
    write_file(root + "/readme.txt", "first line\r\n");
    write_file(root + "/sub/inner.txt", "inner\r\n");
    write_file(root + "/c.com", std::string("\xb8\x01\x4c\xcd\x21", 5));  // mov ax, 4C01h; int 21h
    symlink("../outside", (root + "/out").c_str());
    symlink("../outside/secret.txt", (root + "/secret.txt").c_str());
}

void set_up() {
    char pattern[] = "/tmp/x86-dos-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    scratch = pattern;
    root = scratch + "/root";
    outside = scratch + "/outside";
    program = scratch + "/prog.com";
    mkdir(outside.c_str(), 0755);
    write_file(outside + "/secret.txt", "not for the guest\n");
    symlink("secret.txt", (outside + "/link.txt").c_str());
    describe(outside, "outside", outside_before);
    // The guest's output and input are of no interest; the layer writes them to the streams.
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "r", stdin)) std::abort();
    std::atexit([] { remove_tree(scratch); });
}

const char* const kNames[] = {
    "README.TXT", "sub\\inner.txt", "..\\outside\\secret.txt", "\\..\\outside\\secret.txt", "out\\secret.txt",
    "secret.txt", "C:\\OUT\\LINK.TXT", "D:\\x", "NUL", "\\DEV\\CON", "prn.txt", "sub\\aux", "CLOCK$", "NEW.TXT",
    "sub\\..\\..\\x", "*.*", "????????.???", "C.COM", "sub\\new", "/tmp/x", "..", ".", "sub",
};

// A name from the list, or bytes of the input (a ? or * in them, or anything).
std::string pick_name(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
    return in.ConsumeRandomLengthString(40);
}

// The FCB form of a name: drive 0 and 8 + 3 blank-padded, or raw bytes.
std::string fcb_bytes(FuzzedDataProvider& in) {
    std::string fcb(44, '\0');
    if (in.ConsumeBool()) fcb[0] = '\xff';  // extended: attribute at 6, the FCB from 7
    const size_t at = fcb[0] == '\xff' ? 7 : 0;
    if (at) fcb[6] = static_cast<char>(in.ConsumeIntegral<uint8_t>());
    const std::string name = in.ConsumeRandomLengthString(11);
    for (size_t k = 0; k < 11; ++k) fcb[at + 1 + k] = k < name.size() ? name[k] : ' ';
    for (size_t k = 0; k < 11; ++k) fcb[at + 0x11 + k] = in.ConsumeBool() ? '?' : 'N';
    return fcb;
}

// The program: calls of "mov ax..di, imm; int 21h" with DS:DX (and ES:DI) on a name or FCB in
// the data area, stretches of input bytes as code, and an exit at the end.
std::string build_program(FuzzedDataProvider& in) {
    std::string code, data;
    constexpr uint16_t kData = 0x8000;  // the data area, far from the code
    auto imm16 = [&](uint8_t opcode, uint16_t v) {
        code += static_cast<char>(opcode);
        code += static_cast<char>(v & 0xFF);
        code += static_cast<char>(v >> 8);
    };
    static const uint8_t functions[] = {0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x1A, 0x21, 0x22, 0x23,
                                        0x24, 0x27, 0x28, 0x29, 0x36, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40,
                                        0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4D, 0x4E,
                                        0x4F, 0x50, 0x52, 0x56, 0x57, 0x59, 0x5A, 0x5B, 0x62, 0x67, 0x68};
    const int calls = in.ConsumeIntegralInRange(1, 24);
    for (int k = 0; k < calls && code.size() < 0x7000; ++k) {
        if (in.ConsumeBool()) {  // raw guest code: anything, run as it comes
            const std::string raw = in.ConsumeRandomLengthString(24);
            code += raw;
        }
        const uint8_t ah = functions[in.ConsumeIntegralInRange<size_t>(0, std::size(functions) - 1)];
        const uint16_t name_at = static_cast<uint16_t>(kData + data.size());
        std::string name = (ah <= 0x28 && ah != 0x1A) ? fcb_bytes(in) : pick_name(in);
        data += name;
        data += '\0';
        const uint16_t second_at = static_cast<uint16_t>(kData + data.size());
        data += pick_name(in);
        data += '\0';
        if (data.size() > 0x6000) break;
        imm16(0xB8, static_cast<uint16_t>(ah << 8 | in.ConsumeIntegral<uint8_t>()));  // mov ax
        imm16(0xBB, in.ConsumeIntegral<uint16_t>() & (in.ConsumeBool() ? 0x001F : 0xFFFF));  // mov bx
        imm16(0xB9, in.ConsumeIntegral<uint16_t>());                                        // mov cx
        imm16(0xBA, name_at);                                                                // mov dx
        imm16(0xBE, name_at);                                                                // mov si
        imm16(0xBF, second_at);                                                              // mov di
        code += "\xcd\x21";
        if (ah == 0x4B) {  // an EXEC block at ES:BX: the data area holds one of zeros
            code.insert(code.size() - 2, "\xbb\x00\x7f");  // mov bx, 7F00h
        }
        code += "\x0e\x1f\x0e\x07";  // push cs; pop ds; push cs; pop es: whatever the call did
    }
    code += "\xb8\x00\x4c\xcd\x21";
    std::string image(kData - 0x100, '\x90');
    image.replace(0, code.size(), code);
    image += data;
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (scratch.empty()) set_up();
    FuzzedDataProvider in(bytes, size);
    make_root();
    write_file(program, build_program(in));
    x86run::Options options;
    options.root = root;
    options.program = program;
    options.max_instructions = 200000;
    if (in.ConsumeBool()) options.memory_kb = in.ConsumeIntegralInRange(64u, 640u);
    x86run::run_program(options);

    std::map<std::string, std::string> after;
    describe(outside, "outside", after);
    if (after != outside_before) {
        std::fprintf(stderr, "dos fuzz: something outside the root changed\n");
        std::abort();
    }
    return 0;
}
