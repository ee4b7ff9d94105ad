// x86vm FILE: calibrates the time base and prints its rate, lists the first 1 MiB of FILE as
// 16-bit x86 code, then prints how long the listing and a 500 ms sleep took.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "disasm.h"
#include "timer.h"

#if X86VM_WITH_CORE
#include "core.h"
#endif

constexpr uint32_t kInputSize = 0x100000;

// The input buffer; zero at start, filled once.
uint8_t tabins[kInputSize];

namespace {

// Reads the first kInputSize bytes of `path` into tabins and stores the length to list in `n`.
// A file whose length can be taken by seeking is listed to that length (capped); anything else
// (a pipe, a terminal, a character device) is read as it comes. Returns 0 or an errno value.
int read_input(const char* path, uint32_t& n) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    struct stat st {};
    uint64_t want = kInputSize;
    bool sized = false;
    if (fstat(fd, &st) != 0) {
        error = errno;
    } else if (S_ISDIR(st.st_mode)) {
        error = EISDIR;
    } else if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        const off_t end = lseek(fd, 0, SEEK_END);
        if (end >= 0 && lseek(fd, 0, SEEK_SET) == 0) {
            want = static_cast<uint64_t>(end) < kInputSize ? static_cast<uint64_t>(end) : kInputSize;
            sized = true;
        }
    }
    uint64_t got = 0;
    while (!error && got < want) {
        const ssize_t r = read(fd, tabins + got, want - got);
        if (r > 0) {
            got += static_cast<uint64_t>(r);
        } else if (r == 0) {
            break;
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    close(fd);
    // A sized file is listed to its length even if it shrank meanwhile (the rest of the
    // buffer is zero); a stream to what arrived.
    n = static_cast<uint32_t>(sized ? want : got);
    return error;
}

// The last act of the program: the byte 0 written to guest address 0 through the core's
// memory write table. main never initialises a machine, so there is normally nothing to write
// to; the write is made only when guest memory and its type map exist.
void close_guest_write() {
#if X86VM_WITH_CORE
    if (vmmemaddr == nullptr || vmmemtypetab == nullptr) return;
    // Slot 4 is the device byte writer, slot 0 the RAM byte writer.
    const MemWriter writer = memcalltabwrite[vmmemtypetab[0] != 0 ? 4 : 0];
    _call2p(writer, 0, 0);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: x86vm FILE  (lists the first 1 MiB of FILE as 16-bit x86 code; "
                   "further arguments are ignored)\n",
                   stderr);
        return 2;
    }
    const char* const path = argv[1];
    uint32_t n = 0;
    // Read before anything is printed, so that a failure leaves standard output empty.
    if (const int error = read_input(path, n)) {
        std::fprintf(stderr, "x86vm: cannot read '%s': %s\n", path, std::strerror(error));
        return 1;
    }

    InitTimer();
    std::printf("%f\n", static_cast<double>(cpu_freq));

    double t = GetTime();
    Disasm(tabins, n, 1);
    std::printf("%f\n", GetTime() - t);

    t = GetTime();
    _sleep(500);
    std::printf("%f", GetTime() - t);

    close_guest_write();
    // A listing that did not reach the output (a full disk, a closed descriptor) is a failure.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "x86vm: cannot write the listing: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
