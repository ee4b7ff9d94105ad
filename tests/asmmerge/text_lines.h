// Builds expected text: each line followed by CR LF.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

inline std::string crlf_lines(std::initializer_list<std::string_view> lines) {
    std::string text;
    for (std::string_view line : lines) {
        text.append(line);
        text.append("\r\n");
    }
    return text;
}

// An empty string becomes a bare CR LF, so this text ends with a blank line after .code, while
// kDataHead stops right after the .data line.
inline const std::string kCodeHead = crlf_lines({".386", ".model flat,C", "", ".code", ""});
inline const std::string kDataHead = crlf_lines({".386", ".model flat,C", "", ".data"});
