// Runs a program of the build as its own process, with a chosen standard input, standard output
// and working directory, and collects what it wrote and how it ended. Every process test of the
// suite launches its program through run().
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testproc {

enum class Output {
    Captured,        // a file read back after the run
    Full,            // /dev/full: every write fails with "no space left"
    Closed,          // descriptor 1 not open
    LimitedFile,     // a file that refuses to grow beyond `file_limit` bytes, read back
    File,            // the file at `output_path`, left where it is
    ReaderGoesAway,  // a pipe whose reader takes the first bytes and closes it, as `| head -1`
    Pipe,            // a pipe read to its end, as `| cat`
};

struct Outcome {
    int status = -1;    // the exit status, or -1 when the process did not exit normally
    int signal = 0;     // the signal that ended it, if one did
    std::string out;    // standard output when read back
    std::string err;
    long peak_kib = 0;  // the process's peak resident memory
    int pipe_size = 0;  // with Output::Pipe: the pipe's capacity in bytes once the process ended
};

// What to run and how: `Launch{argv, input, output, directory}`, the last three optional; the
// two settings of the rarer outputs are set by name.
struct Launch {
    Launch(std::vector<std::string> argv_, std::optional<std::string> input_ = std::nullopt,
           Output output_ = Output::Captured, std::string directory_ = {})
        : argv(std::move(argv_)), input(std::move(input_)), output(output_), directory(std::move(directory_)) {}

    std::vector<std::string> argv;     // argv[0] is the program's path
    std::optional<std::string> input;  // standard input; none: /dev/null
    Output output;
    std::string directory;             // working directory; empty: the test's own
    std::string output_path;           // for Output::File
    long file_limit = 0;               // for Output::LimitedFile
};

Outcome run(const Launch& launch);

// The argv that runs `command` with the shell, its further words as "$0", "$1", ...
std::vector<std::string> shell(const std::string& command, const std::vector<std::string>& words = {});

// The argv that runs `program` with its address space limited to `kib` KiB: a tool that holds
// its whole input cannot then take a large one. AddressSanitizer reserves far more address space
// than any such limit, so a sanitized build cannot run under it (see kAddressSanitizer).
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

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace testproc
