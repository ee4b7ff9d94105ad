/*
 * Extracts enumerator names from header text and generates the handler stubs and table rows for
 * them. feed collects characters into line_ and calls end_line at each line end, which decides
 * from skip_line_ and in_enum_ whether the line is scanned for a name. finish handles an
 * unterminated last line, so it has to run before names() is taken as complete. The names then go
 * to write_lines, which passes over them twice, first for the stubs and then for the rows.
 */
#include "calltab_text.h"

namespace calltab {
namespace {

constexpr std::size_t kLineCapacity = 255;  // characters kept of one input line
constexpr std::size_t kNameEnd = 12;        // a name is complete at this position
constexpr std::size_t kFieldWidth = 16;     // width of a handler name in a row
constexpr char kEndOfText = 0x1A;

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
        // Stops before adding the character, so a name keeps at most 11: "add=1" gives "add",
        // while "abcdefghijklmn" gives "abcdefghijk".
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

void NameReader::end_line() {
    ++lines_;
    line_started_ = false;
    if (skip_line_) {
        skip_line_ = false;
    } else if (line_ == "enum") {
        skip_line_ = true;
        in_enum_ = true;
    } else if (in_enum_ && scan_name(line_, name_)) {
        // Checked before adding, so exactly max_names_ names are accepted and only the next one
        // ends the input.
        if (names_.size() == max_names_) {
            too_many_ = true;
            ended_ = true;
        } else {
            names_.push_back(name_);
        }
    }
    line_.clear();
}

bool NameReader::feed(std::string_view piece) {
    for (const char c : piece) {
        if (ended_) break;
        if (c == kEndOfText) {
            finish();
            break;
        }
        // after_cr_ outlives the call, so a CR LF split between two pieces still counts as one
        // line end.
        const bool lf_of_crlf = after_cr_ && c == '\n';
        after_cr_ = false;
        if (lf_of_crlf) continue;
        if (c == '\r' || c == '\n') {
            after_cr_ = c == '\r';
            end_line();
            continue;
        }
        line_started_ = true;
        // Dropping the excess cannot change a name, as the scan decides by position 12 or at the
        // first nonblank after it.
        if (line_.size() < kLineCapacity) line_ += c;
    }
    return !ended_;
}

void NameReader::finish() {
    if (ended_) return;
    if (line_started_) end_line();
    ended_ = true;
}

std::vector<std::string> read_names(std::string_view source) {
    NameReader reader;
    reader.feed(source);
    reader.finish();
    return reader.names();
}

void write_lines(const std::vector<std::string>& names, const std::function<void(std::string_view)>& line) {
    for (const std::string& n : names) {
        line("");
        line("/****************");
        line("  " + n);
        line("*****************/");
        for (const char* size : {"_b", "_w", "_d"}) {
            line("");
            line("void x86_" + n + size + "()");
            line("{");
            line("}");
        }
    }
    line("");
    line("ptr x86calltab[FCNT-1][3]=");
    line("{");
    std::size_t k = 0;
    for (const std::string& n : names) {
        const std::string base = "x86_" + n;
        line(" {" + right_aligned(base + "_b") + "," + right_aligned(base + "_w") + "," +
             right_aligned(base + "_d") + "},     //" + std::to_string(++k));
    }
    line("};");
}

std::vector<std::string> write_lines(const std::vector<std::string>& names) {
    std::vector<std::string> lines;
    // Each name takes 4 heading lines, 3 stubs of 4 lines and 1 row, 17 in all; the table frame
    // adds 4.
    lines.reserve(names.size() * 17 + 4);
    write_lines(names, [&lines](std::string_view text) { lines.emplace_back(text); });
    return lines;
}

}  // namespace calltab
