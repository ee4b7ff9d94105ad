#include "calltab_text.h"

#include <cstddef>

namespace calltab {
namespace {

constexpr std::size_t kLineCapacity = 255;  // characters kept of one input line
constexpr std::size_t kNameEnd = 12;        // a name is complete at this position
constexpr std::size_t kFieldWidth = 16;     // width of a handler name in a row
constexpr char kEndOfText = 0x1A;

// Splits off the next line; a line ends at CR LF, LF or CR.
std::string_view next_line(std::string_view& rest) {
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '\r' && rest[end] != '\n') ++end;
    const std::string_view line = rest.substr(0, end);
    std::size_t skip = end;
    if (skip < rest.size() && rest[skip] == '\r') ++skip;
    if (skip < rest.size() && rest[skip] == '\n') ++skip;
    rest.remove_prefix(skip);
    return line.substr(0, kLineCapacity);
}

// The name scan over one line, positions counted from 1. Returns false when the line yields
// no name.
bool scan_name(std::string_view line, std::string& name) {
    const std::size_t last = line.size();
    std::size_t pos = 1;
    while (pos < last && line[pos - 1] == ' ') ++pos;
    name.clear();
    for (;; ++pos) {
        if (pos > last) return false;
        const char c = line[pos - 1];
        if (c == '=' || pos >= kNameEnd) return true;
        if (pos == last) return false;
        name += c;
    }
}

std::string right_aligned(const std::string& text) {
    if (text.size() >= kFieldWidth) return text;
    return std::string(kFieldWidth - text.size(), ' ') + text;
}

}  // namespace

std::vector<std::string> read_names(std::string_view source) {
    if (const std::size_t eot = source.find(kEndOfText); eot != std::string_view::npos)
        source = source.substr(0, eot);
    std::vector<std::string> names;
    bool in_enum = false;
    std::string name;
    while (!source.empty()) {
        const std::string_view line = next_line(source);
        if (line == "enum") {
            next_line(source);  // the brace line
            in_enum = true;
            continue;
        }
        if (in_enum && scan_name(line, name)) names.push_back(name);
    }
    return names;
}

std::vector<std::string> write_lines(const std::vector<std::string>& names) {
    std::vector<std::string> lines;
    lines.reserve(names.size() * 17 + 4);
    for (const std::string& n : names) {
        lines.emplace_back();
        lines.emplace_back("/****************");
        lines.push_back("  " + n);
        lines.emplace_back("*****************/");
        for (const char* size : {"_b", "_w", "_d"}) {
            lines.emplace_back();
            lines.push_back("void x86_" + n + size + "()");
            lines.emplace_back("{");
            lines.emplace_back("}");
        }
    }
    lines.emplace_back();
    lines.emplace_back("ptr x86calltab[FCNT-1][3]=");
    lines.emplace_back("{");
    std::size_t k = 0;
    for (const std::string& n : names) {
        const std::string base = "x86_" + n;
        lines.push_back(" {" + right_aligned(base + "_b") + "," + right_aligned(base + "_w") + "," +
                        right_aligned(base + "_d") + "},     //" + std::to_string(++k));
    }
    lines.emplace_back("};");
    return lines;
}

}  // namespace calltab
