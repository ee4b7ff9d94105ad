// x86vm [OPTIONS] FILE: calibrates the time base and prints its rate, lists a window of FILE
// (the first 1 MiB unless the options say otherwise) as x86 code, then prints how long the
// listing and a 500 ms sleep took. -q leaves only the listing.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core.h"
#include "disasm.h"
#include "optab.h"
#include "quoted.h"
#include "timer.h"

#ifndef X86VM_VERSION
#define X86VM_VERSION "unknown"
#endif

constexpr uint32_t kInputSize = 0x100000;

// The input buffer: the whole window when it is at most 1 MiB, else one block of it at a time.
uint8_t tabins[kInputSize];

namespace {

constexpr char kUsage[] =
    "usage: x86vm [-q] [-x] [-b 16|32] [-o ORIGIN] [-e SKIP] [-l LENGTH] [--] FILE\n";

constexpr char kHelp[] =
    "Lists FILE (standard input for -) as x86 code, one instruction per line: the offset,\n"
    "a colon and the instruction in Intel order, numbers in hexadecimal with an h suffix.\n"
    "\n"
    "  -b 16|32    decode as 16-bit (the default) or 32-bit code\n"
    "  -o ORIGIN   address of the first listed byte: offsets and branch targets count from it\n"
    "  -e SKIP     skip SKIP bytes at the start of FILE (a header)\n"
    "  -l LENGTH   list at most LENGTH bytes (default: 1 MiB)\n"
    "  -x          show each instruction's bytes in hexadecimal after its offset\n"
    "  -q          print the listing lines only: no rate, time and sleep lines\n"
    "  -h, --help  print this help and exit\n"
    "  --version   print the version and exit\n"
    "  --          end of the options\n"
    "\n"
    "Numbers are decimal, or hexadecimal with 0x in front or h behind (0x7C00, 7C00h).\n"
    "Exit status: 0 listed, 1 FILE unreadable or the listing not written, 2 usage error.\n";

struct Options {
    bool quiet = false;
    bool bytes = false;
    uint8_t wordsize = 0;
    uint32_t origin = 0;
    uint64_t skip = 0;
    uint64_t length = kInputSize;
    const char* path = nullptr;
};

int usage_error(const std::string& message) {
    std::fprintf(stderr, "x86vm: %s\n%s", message.c_str(), kUsage);
    return 2;
}

// A number of an option: decimal, 0x-prefixed or h-suffixed hexadecimal, at most `most`.
bool parse_number(const char* text, uint64_t most, uint64_t& value) {
    std::string digits = text;
    unsigned radix = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
        radix = 16;
    } else if (digits.size() > 1 && (digits.back() == 'h' || digits.back() == 'H')) {
        digits.pop_back();
        radix = 16;
    }
    if (digits.empty()) return false;
    value = 0;
    for (const char c : digits) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (radix == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (radix == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return false;
        if (value > (most - d) / radix) return false;
        value = value * radix + d;
    }
    return true;
}

// Reads the options before FILE. Returns -1 to go on, or the exit status (help, version, a
// usage error).
int parse_options(int argc, char** argv, Options& o) {
    int i = 1;
    for (; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--") == 0) {
            ++i;
            break;
        }
        if (arg[0] != '-' || arg[1] == '\0') break;  // FILE, or - for standard input
        if (std::strcmp(arg, "--help") == 0) {
            std::fputs(kUsage, stdout);
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (std::strcmp(arg, "--version") == 0) {
            std::puts("x86vm " X86VM_VERSION);
            return 0;
        }
        if (arg[1] == '-') return usage_error("unknown option '" + quoted(arg) + "'");
        // A group of single-letter options; one that takes a value ends the group, the value
        // joined (-b32) or the next argument (-b 32).
        for (const char* p = arg + 1; *p; ++p) {
            const char letter = *p;
            if (letter == 'q') {
                o.quiet = true;
            } else if (letter == 'x') {
                o.bytes = true;
            } else if (letter == 'h') {
                std::fputs(kUsage, stdout);
                std::fputs(kHelp, stdout);
                return 0;
            } else if (letter == 'b' || letter == 'o' || letter == 'e' || letter == 'l') {
                const std::string option = std::string("-") + letter;
                const char* value = p[1] ? p + 1 : nullptr;
                if (!value) {
                    if (i + 1 >= argc) return usage_error("option " + option + " needs a value");
                    value = argv[++i];
                }
                uint64_t v = 0;
                const auto bad = [&](const char* what) {
                    return usage_error("bad value '" + quoted(value) + "' for " + option + " (" + what + ")");
                };
                if (letter == 'b') {
                    if (std::strcmp(value, "16") == 0) o.wordsize = 0;
                    else if (std::strcmp(value, "32") == 0) o.wordsize = 1;
                    else return bad("16 or 32");
                } else if (letter == 'o') {
                    if (!parse_number(value, UINT32_MAX, v)) return bad("an address of 32 bits");
                    o.origin = static_cast<uint32_t>(v);
                } else if (letter == 'e') {
                    if (!parse_number(value, INT64_MAX, v)) return bad("a byte count");
                    o.skip = v;
                } else {
                    if (!parse_number(value, UINT32_MAX, v)) return bad("a byte count of 32 bits");
                    o.length = v;
                }
                break;
            } else {
                return usage_error("unknown option '-" + quoted(std::string(1, letter).c_str()) + "'");
            }
        }
    }
    if (i >= argc) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    o.path = argv[i];  // further arguments are ignored
    return -1;
}

// The window of the input: `left` bytes still to come. A file whose length can be taken by
// seeking is positioned at SKIP and its window known; anything else (a pipe, a terminal, a
// character device) has SKIP read away and is read as it comes.
struct Input {
    int fd = -1;
    bool sized = false;
    uint64_t left = 0;

    ~Input() {
        if (fd > 0) close(fd);
    }

    int open_window(const char* path, uint64_t skip, uint64_t length) {
        fd = std::strcmp(path, "-") == 0 ? 0 : open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        struct stat st {};
        if (fstat(fd, &st) != 0) return errno;
        if (S_ISDIR(st.st_mode)) return EISDIR;
        left = length;
        if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
            const off_t end = lseek(fd, 0, SEEK_END);
            if (end >= 0 && lseek(fd, static_cast<off_t>(skip < static_cast<uint64_t>(end) ? skip : end),
                                  SEEK_SET) >= 0) {
                const uint64_t after = static_cast<uint64_t>(end) > skip ? static_cast<uint64_t>(end) - skip : 0;
                if (after < left) left = after;
                sized = true;
                return 0;
            }
        }
        while (skip > 0) {
            const ssize_t r = read(fd, tabins, skip < kInputSize ? skip : kInputSize);
            if (r > 0) {
                skip -= static_cast<uint64_t>(r);
            } else if (r == 0) {
                left = 0;
                break;
            } else if (errno != EINTR) {
                return errno;
            }
        }
        return 0;
    }

    // Fills up to `room` bytes at `to` from the window; stores the count in `got`. A sized file
    // that shrank meanwhile is listed to its length (the missing bytes are zero), a stream to
    // what arrived. Returns 0 or an errno value.
    int fill(uint8_t* to, uint64_t room, uint32_t& got) {
        const uint64_t want = room < left ? room : left;
        uint64_t n = 0;
        int error = 0;
        while (n < want) {
            const ssize_t r = read(fd, to + n, want - n);
            if (r > 0) {
                n += static_cast<uint64_t>(r);
            } else if (r == 0) {
                break;
            } else if (errno != EINTR) {
                error = errno;
                break;
            }
        }
        if (!error && n < want) {
            if (sized) {
                std::memset(to + n, 0, want - n);
                n = want;
            } else {
                left = n;  // the stream has ended
            }
        }
        left -= n;
        got = static_cast<uint32_t>(n);
        return error;
    }
};

// Standard output as the listing's receiver. It remembers the first failure (a full disk, a
// closed pipe) and writes nothing after it.
struct OutputSink final : ListingSink {
    int error = 0;
    void write(const char* text, size_t size) override {
        if (error) return;
        if (std::fwrite(text, 1, size, stdout) != size) error = errno != 0 ? errno : EIO;
    }
};

// A pipe as standard output is grown to 1 MiB (the most the kernel gives an unprivileged
// process unless told otherwise): a listing that outruns its reader then waits for it once per
// MiB instead of once per 64 KiB. Anything else, or a kernel that refuses, is left as it is.
void grow_output_pipe() {
#ifdef F_SETPIPE_SZ
    constexpr int kPipeSize = 1 << 20;
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    if (fcntl(STDOUT_FILENO, F_GETPIPE_SZ) < kPipeSize) fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kPipeSize);
#endif
}

int cannot_read(const char* path, int error) {
    std::fprintf(stderr, "x86vm: cannot read '%s': %s\n", quoted(path).c_str(), std::strerror(error));
    return 1;
}

// Lists the window piece by piece: each piece is listed up to where its last instruction may
// still reach the next one, whose bytes then move to the front of the buffer. Returns 0 or the
// exit status of a failure, reported.
int list_window(Input& in, const Options& o, uint32_t have, OutputSink& sink) {
    const ListingOptions options{o.bytes};
    const uint32_t lookahead = listing_lookahead();
    ListingCursor cursor;
    cursor.next = o.origin;
    uint64_t base = o.origin;
    for (;;) {
        const bool last = in.left == 0;
        const uint64_t end = base + have;
        DisasmPiece(tabins, base, have, last ? end : end - lookahead, options, cursor, last, sink);
        if (last || sink.error) return 0;
        // The bytes from the next pass on, and those of a line it continues that the column
        // shows.
        uint64_t keep = cursor.next;
        if (o.bytes && cursor.pending && cursor.line_start < keep)
            keep = cursor.line_start > keep - kBytesShown ? cursor.line_start : keep - kBytesShown;
        have = static_cast<uint32_t>(end - keep);
        std::memmove(tabins, tabins + (keep - base), have);
        base = keep;
        uint32_t got = 0;
        if (const int error = in.fill(tabins + have, kInputSize - have, got)) return cannot_read(o.path, error);
        have += got;
    }
}

// The last act of the program: the byte 0 written to guest address 0 through the core's
// memory write table. main never initialises a machine, so there is normally nothing to write
// to; the write is made only when guest memory and its type map exist.
void close_guest_write() {
    if (vmmemaddr == nullptr || vmmemtypetab == nullptr) return;
    // Slot 4 is the device byte writer, slot 0 the RAM byte writer.
    const MemWriter writer = memcalltabwrite[vmmemtypetab[0] != 0 ? 4 : 0];
    _call2p(writer, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away (x86vm FILE | head) is a refused output like any other, reported
    // with status 1, not a silent death by signal.
    signal(SIGPIPE, SIG_IGN);

    Options o;
    if (const int status = parse_options(argc, argv, o); status >= 0) {
        if (status == 0 && std::fflush(stdout) != 0) return 1;
        return status;
    }

    // The first block is read before anything is printed, so that a file that cannot be read
    // leaves standard output empty.
    Input in;
    uint32_t have = 0;
    if (int error = in.open_window(o.path, o.skip, o.length); error || (error = in.fill(tabins, kInputSize, have)))
        return cannot_read(o.path, error);

    wordsize = o.wordsize;
    grow_output_pipe();
    OutputSink sink;
    double t = 0;
    if (!o.quiet) {
        InitTimer();
        std::printf("%f\n", static_cast<double>(cpu_freq));
        t = GetTime();
    }
    if (const int status = list_window(in, o, have, sink)) return status;
    if (!sink.error && !o.quiet) {
        std::printf("%f\n", GetTime() - t);
        t = GetTime();
        _sleep(500);
        std::printf("%f", GetTime() - t);
    }

    close_guest_write();
    // A listing that did not reach the output (a full disk, a closed pipe or descriptor) is a
    // failure.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || sink.error) {
        const int error = sink.error ? sink.error : errno != 0 ? errno : EIO;
        std::fprintf(stderr, "x86vm: cannot write the listing: %s\n", std::strerror(error));
        return 1;
    }
    return 0;
}
