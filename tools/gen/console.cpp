#include "console.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace console {
namespace {

constexpr int kShortWrite = 101;

unsigned long lines_written = 0;

// A closed pipe should be reported like any other failed write, not kill the tool silently.
const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Writes all of `text`; returns 0, kShortWrite, or the error number of the failed write.
int write_all(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == ENOSPC ? kShortWrite : errno;
        }
        if (n == 0) return kShortWrite;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

}  // namespace

namespace {
void (*fail_cleanup)();
}  // namespace

void on_fail(void (*cleanup)()) { fail_cleanup = cleanup; }

void fail(int error_number, std::string_view location) {
    (void)sigpipe_ignored;
    if (fail_cleanup) fail_cleanup();
    char code[12];
    std::snprintf(code, sizeof code, "%03d", error_number % 1000);
    std::string report = "Runtime error ";
    report += code;
    report += " at ";
    report += location;
    report += ".\n";
    // Standard output has just failed; the report goes where it can still be read.
    (void)!::write(STDERR_FILENO, report.data(), report.size());
    std::_Exit(error_number);
}

void write_line(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 2);
    line.append(text);
    line.append("\r\n");
    ++lines_written;
    if (const int error = write_all(line)) fail(error, "output line " + std::to_string(lines_written));
}

}  // namespace console
