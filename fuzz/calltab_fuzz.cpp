// gen_calltab's reader and writer on arbitrary text: names are at most 11 characters and at
// most one per input line, whatever pieces the input comes in, and the output has 16 stub lines
// per name, the table frame, and one row per name numbered from 1.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "calltab_text.h"

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "calltab fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> names = calltab::read_names(text);

    size_t line_ends = 0;
    for (const char c : text) line_ends += c == '\n' || c == '\r';
    if (names.size() > line_ends + 1) fault("more names than input lines");
    for (const std::string& n : names)
        if (n.size() > 11) fault("a name longer than 11 characters");

    // Fed in small pieces, as gen_calltab feeds its input blocks, the reader finds the same names:
    // a CR LF, a long line or a Control-Z split across two pieces changes nothing.
    calltab::NameReader pieces;
    for (size_t at = 0, k = 0; at < text.size(); ++k) {
        const size_t piece = 1 + static_cast<uint8_t>(text[k % text.size()]) % 13;
        pieces.feed(text.substr(at, piece));
        at += piece < text.size() - at ? piece : text.size() - at;
    }
    pieces.finish();
    if (pieces.names() != names) fault("the names depend on how the input is cut into pieces");
    if (!names.empty()) {
        calltab::NameReader capped(names.size() - 1);
        capped.feed(text);
        capped.finish();
        if (!capped.too_many() || capped.names().size() != names.size() - 1) fault("the name limit did not hold");
    }

    const std::vector<std::string> lines = calltab::write_lines(names);
    if (lines.size() != 17 * names.size() + 4) fault("wrong number of output lines");
    const size_t first_row = 16 * names.size() + 3;
    if (lines[first_row - 2] != "ptr x86calltab[FCNT-1][3]=" || lines.back() != "};")
        fault("the table frame is missing");
    for (size_t k = 0; k < names.size(); ++k) {
        const std::string& row = lines[first_row + k];
        const std::string number = "},     //" + std::to_string(k + 1);
        if (row.size() < number.size() || row.compare(row.size() - number.size(), number.size(), number) != 0)
            fault("a row without its number");
        if (lines[16 * k + 2] != "  " + names[k]) fault("a stub heading without its name");
    }
    return 0;
}
