// Console output shared by every build-time tool: text lines ending in CR LF, each write
// checked, and the one-line run-time error report when the output stops accepting bytes.
#pragma once

#include <string_view>

namespace console {

// Writes `text` and CR LF to standard output. If the output fails, writes the run-time error
// report to standard error and ends the process with the error number as exit status:
// 101 when fewer bytes were accepted than written (a full device included), otherwise the
// operating system's error number. Nothing after a failed line is written.
void write_line(std::string_view text);

// The report and exit of a failed write, for tools that check other output themselves.
[[noreturn]] void fail(int error_number, std::string_view location);

// A function that `fail` calls just before the process ends (null for none): a tool that
// writes its outputs beside their final names removes them there.
void on_fail(void (*cleanup)());

}  // namespace console
