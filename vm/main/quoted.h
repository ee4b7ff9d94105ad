// Text from outside (a file name, an option's value) as the programs' messages show it.
#pragma once

#include <string>

// `text` for a message: printable ASCII and well-formed UTF-8 as they are, a backslash doubled,
// anything else (control bytes, escape sequences, stray bytes) as \n, \t, \r or \xHH, so that a
// name cannot move the cursor or end the line.
std::string quoted(const char* text);
inline std::string quoted(const std::string& text) { return quoted(text.c_str()); }
