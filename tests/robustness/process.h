// Runs a program of the build as its own process, with a chosen standard input and standard
// output, and collects what it wrote and how it ended.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace robustness {

enum class Output {
    Captured,  // a file read back after the run
    Full,      // /dev/full: every write fails with "no space left"
    Closed,    // descriptor 1 not open
};

struct Outcome {
    int status = -1;  // the exit status, or -1 when the process did not exit normally
    std::string out;  // standard output when captured
    std::string err;
};

struct Launch {
    std::vector<std::string> argv;     // argv[0] is the program's path
    std::optional<std::string> input;  // standard input; none: /dev/null
    Output output = Output::Captured;
    std::string directory;             // working directory; empty: the test's own
};

Outcome run(const Launch& launch);

// The shell line that runs `program` with its address space limited to `kib` KiB: a tool that
// holds its whole input cannot then take a large one. AddressSanitizer reserves far more address
// space than any such limit, so a sanitized build cannot run under it (see kAddressSanitizer).
std::vector<std::string> with_address_space_limit(const std::string& program, unsigned long kib);

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const;

private:
    std::string path_;
};

}  // namespace robustness
