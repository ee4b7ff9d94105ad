// The text side of gen_calltab: the enumeration reader and the handler-table writer, as
// functions over text so that they can be driven without files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace calltab {

// The enumerator names of a source header, in input order: after the line "enum" (and the line
// that follows it), every line whose text, past its leading blanks, reaches an "=" within
// positions 1 to 11 (or runs on to position 12) yields a name.
std::vector<std::string> read_names(std::string_view source);

// The output lines, without line ends: three empty handlers per name, then the rows of
// x86calltab, one per name.
std::vector<std::string> write_lines(const std::vector<std::string>& names);

}  // namespace calltab
