// gen_calltab: the operation enumeration on standard input becomes the empty handlers and the
// rows of x86calltab on standard output. The input is read as it comes; see calltab::kMaxNames
// for the one limit.
#include <cerrno>
#include <cstdio>
#include <string>

#include "calltab_text.h"
#include "console.h"

namespace {

constexpr int kTooManyNames = 203;

}  // namespace

int main() {
    calltab::NameReader reader(calltab::kMaxNames);
    char buffer[1 << 16];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
        if (!reader.feed({buffer, n})) break;
    if (std::ferror(stdin)) console::fail(errno ? errno : EIO, "input");
    reader.finish();
    if (reader.too_many()) console::fail(kTooManyNames, "input line " + std::to_string(reader.lines()));

    calltab::write_lines(reader.names(), [](std::string_view line) { console::write_line(line); });
    return 0;
}
