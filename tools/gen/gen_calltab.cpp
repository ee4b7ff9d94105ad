// gen_calltab: the operation enumeration on standard input becomes the empty handlers and the
// rows of x86calltab on standard output.
#include <cerrno>
#include <cstdio>
#include <string>

#include "calltab_text.h"
#include "console.h"

int main() {
    std::string source;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) source.append(buffer, n);
    if (std::ferror(stdin)) console::fail(errno ? errno : EIO, "input");

    for (const std::string& line : calltab::write_lines(calltab::read_names(source)))
        console::write_line(line);
    return 0;
}
