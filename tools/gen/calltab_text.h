// The text side of gen_calltab: the enumeration reader and the handler-table writer, as
// functions over text so that they can be driven without files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace calltab {

// The most names gen_calltab takes from its input (the core's enumeration has a few hundred).
// With more, it writes nothing and ends with "Runtime error 203 at input line N." on standard
// error and exit status 203, N being the line of the first name too many.
inline constexpr std::size_t kMaxNames = std::size_t{1} << 16;

// The enumeration reader, fed the input in pieces of any size as it comes. Only the names and
// the first 255 characters of the line being read are held, so input of any length is read in
// memory bounded by the names.
//
// The names are those of read_names below. Lines end at CR LF, LF or CR; a Control-Z ends the
// input, and so does a name beyond `max_names` (too_many() then tells).
class NameReader {
public:
    explicit NameReader(std::size_t max_names = SIZE_MAX) : max_names_(max_names) {}

    // Reads on; false once the input has ended, after which further pieces are ignored.
    bool feed(std::string_view piece);
    // The end of the input: a last line without a line end still counts.
    void finish();

    const std::vector<std::string>& names() const { return names_; }
    bool too_many() const { return too_many_; }
    // Lines ended so far (the one a name too many stands on included).
    std::uint64_t lines() const { return lines_; }

private:
    void end_line();

    std::size_t max_names_;
    std::vector<std::string> names_;
    std::string line_;
    std::string name_;
    std::uint64_t lines_ = 0;
    bool line_started_ = false;  // characters since the last line end
    bool after_cr_ = false;      // the last line ended at a CR: an LF right after belongs to it
    bool in_enum_ = false;
    bool skip_line_ = false;     // the line after "enum" (its brace) yields nothing
    bool ended_ = false;
    bool too_many_ = false;
};

// The enumerator names of a source header, in input order: after the line "enum" (and the line
// that follows it), every line whose text, past its leading blanks, reaches an "=" within
// positions 1 to 11 (or runs on to position 12) yields a name.
std::vector<std::string> read_names(std::string_view source);

// The output lines, without line ends: three empty handlers per name, then the rows of
// x86calltab, one per name. The first form hands them out one at a time.
void write_lines(const std::vector<std::string>& names, const std::function<void(std::string_view)>& line);
std::vector<std::string> write_lines(const std::vector<std::string>& names);

}  // namespace calltab
