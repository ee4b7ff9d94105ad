/*
 * Splits assembler sources into two output streams, one for code sections and one for data
 * sections. merge_list walks the list of names, gets a line source for each through the lookup and
 * passes it to merge_file, which routes lines by the last section directive seen. The overloads
 * that take text wrap it in LineReader or HeldText and call the streaming ones, so both routes
 * keep the same rules. The heads have to be written before merging, since merge_list adds only
 * file bodies and the closing lines.
 */
#include "merge.h"

namespace asmmerge {
namespace {

enum class Section { None, Code, Data };

// Only a semicolon in the first column counts; with a blank before it the line is taken as a file
// name.
bool is_comment(std::string_view list_line) { return !list_line.empty() && list_line.front() == ';'; }

void write_file_heading(Sink& sink, const std::string& name) {
    write_line(sink, "");
    sink.write(";");
    sink.write(name);
    sink.write("\r\n");
}

// A looked-up text with the reader over it.
class HeldText final : public LineSource {
public:
    explicit HeldText(std::string text) : text_(std::move(text)), lines_(text_) {}
    bool next(std::string_view& line) override { return lines_.next(line); }

private:
    // Must stay declared before lines_: members are initialized in this order, and lines_ views
    // this string.
    std::string text_;
    LineReader lines_;
};

}  // namespace

bool LineReader::next(std::string_view& line) {
    if (rest_.empty()) return false;
    const size_t end = rest_.find('\n');
    // A CR is stripped only before an LF, so on an unterminated last line it stays part of the
    // text.
    if (end == std::string_view::npos) {
        line = rest_;
        rest_ = {};
        return true;
    }
    line = rest_.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest_.remove_prefix(end + 1);
    return true;
}

void write_line(Sink& sink, std::string_view line) {
    sink.write(line);
    sink.write("\r\n");
}

void write_code_header(Sink& code) {
    for (std::string_view line : {".386", ".model flat,C", "", ".code", ""}) write_line(code, line);
}

void write_data_header(Sink& data) {
    for (std::string_view line : {".386", ".model flat,C", "", ".data"}) write_line(data, line);
}

void merge_file(const std::string& name, LineSource& lines, Sink& code, Sink& data) {
    write_file_heading(code, name);
    write_file_heading(data, name);

    // Lines before the first section directive (the file's own .386 and .model) go nowhere.
    Section section = Section::None;
    for (std::string_view line; lines.next(line);) {
        // Directives match the whole line exactly; ".code" followed by a blank is copied as
        // ordinary text of the current section.
        if (line == ".code") {
            section = Section::Code;
        } else if (line == ".data") {
            section = Section::Data;
        } else if (line == "end") {
            // The file's own "end" is not copied, because merge_list writes one per module after
            // the last file.
            return;
        } else if (section == Section::Code) {
            write_line(code, line);
        } else if (section == Section::Data) {
            write_line(data, line);
        }
    }
}

void merge_file(const std::string& name, std::string_view text, Sink& code, Sink& data) {
    LineReader lines(text);
    merge_file(name, lines, code, data);
}

MergeResult merge_list(LineSource& list, const SourceLookup& files, Sink& code, Sink& data) {
    for (std::string_view line; list.next(line);) {
        if (line.empty() || is_comment(line)) continue;
        std::string name(line);
        const std::unique_ptr<LineSource> lines = files(name);
        if (!lines) return {false, std::move(name)};
        merge_file(name, *lines, code, data);
    }
    write_line(code, "end");
    write_line(data, "end");
    return {true, {}};
}

MergeResult merge_list(std::string_view list_text, const FileLookup& files, Sink& code, Sink& data) {
    LineReader list(list_text);
    return merge_list(
        list,
        [&files](const std::string& name) -> std::unique_ptr<LineSource> {
            std::optional<std::string> text = files(name);
            if (!text) return nullptr;
            return std::make_unique<HeldText>(std::move(*text));
        },
        code, data);
}

MergeResult merge_modules(const FileLookup& files, Sink& code, Sink& data) {
    write_code_header(code);
    write_data_header(data);
    const std::optional<std::string> list = files(std::string(kListName));
    if (!list) return {false, std::string(kListName)};
    return merge_list(*list, files, code, data);
}

}  // namespace asmmerge
