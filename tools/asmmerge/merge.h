// The merger of assembler source files into the two modules asm_code.asm and asm_data.asm.
// Everything here works on text in memory; the program's main() supplies files and writes them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace asmmerge {

inline constexpr std::string_view kListName = "flist.txt";
inline constexpr std::string_view kCodeName = "asm_code.asm";
inline constexpr std::string_view kDataName = "asm_data.asm";

// Where the merged text goes. `write` receives raw bytes, line ends included.
class Sink {
public:
    virtual void write(std::string_view bytes) = 0;

protected:
    ~Sink() = default;
};

// Collects the bytes in memory.
class StringSink final : public Sink {
public:
    void write(std::string_view bytes) override { text.append(bytes); }
    std::string text;
};

// The contents of the named file, or nothing when it cannot be opened.
using FileLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Lines one after another, each without its line end; false when there are no more. A line
// handed out stays valid until the next call.
class LineSource {
public:
    virtual ~LineSource() = default;
    virtual bool next(std::string_view& line) = 0;
};

// Splits text into lines ending at LF or CR LF; the line end is not part of the line. A last line
// without a line end is still a line; text that ends with a line end has no empty line after it.
// A source that reads a file as it comes must split by the same rule.
class LineReader final : public LineSource {
public:
    explicit LineReader(std::string_view text) : rest_(text) {}
    bool next(std::string_view& line) override;

private:
    std::string_view rest_;
};

// The named file as a source of lines, or null when it cannot be opened.
using SourceLookup = std::function<std::unique_ptr<LineSource>(const std::string& name)>;

// Writes one line followed by CR LF.
void write_line(Sink& sink, std::string_view line);

// The fixed heads of the two modules.
void write_code_header(Sink& code);
void write_data_header(Sink& data);

// Copies the code and data sections of one source file, under an empty line and ";" + name.
void merge_file(const std::string& name, LineSource& lines, Sink& code, Sink& data);
void merge_file(const std::string& name, std::string_view text, Sink& code, Sink& data);

struct MergeResult {
    bool complete = false;
    std::string missing;  // the file that could not be opened, when not complete
};

// Merges every file named in the list, in order, and closes both modules with "end". Stops at the
// first listed file that cannot be opened; the modules then get no closing line.
// The files are read as they are merged, one at a time, so a run holds no whole file.
MergeResult merge_list(LineSource& list, const SourceLookup& files, Sink& code, Sink& data);
MergeResult merge_list(std::string_view list_text, const FileLookup& files, Sink& code, Sink& data);

// The whole run over files in memory: both heads, then the list (itself looked up as flist.txt).
// A missing list leaves the heads alone and is reported as missing.
MergeResult merge_modules(const FileLookup& files, Sink& code, Sink& data);

}  // namespace asmmerge
