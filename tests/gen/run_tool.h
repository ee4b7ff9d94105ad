// Runs a built tool as its own process with a chosen standard output, and collects what it wrote
// to standard output and standard error and its exit status.
#pragma once

#include <string>

namespace gen_test {

enum class Output {
    Captured,      // a pipe read to the end
    FullDevice,    // /dev/full: every write fails with no space left
    Closed,        // descriptor 1 not open
    LimitedFile,   // a file that refuses to grow beyond `file_limit` bytes
};

struct RunResult {
    int exit_status = -1;  // -1 when the tool did not exit normally
    std::string out;       // standard output (Captured) or the file's content (LimitedFile)
    std::string err;
};

RunResult run_tool(const std::string& path, Output output = Output::Captured, long file_limit = 0);

// The path of a generator in the build tree.
std::string tool_path(const std::string& tool);

}  // namespace gen_test
