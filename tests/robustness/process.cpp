/*
 * Runs a program in a forked child whose standard descriptors lead to files in a temporary
 * directory or to devices, waits for it, then reads the files back. Files instead of pipes mean
 * that large input and output cannot leave parent and child waiting on each other.
 */
#include "process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace robustness {
namespace {

// A file that cannot be opened reads as an empty string, without an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// In the child: moves `fd` to `target`, or closes `target` when fd is negative.
void place(int fd, int target) {
    if (fd < 0) {
        close(target);
    } else if (fd != target) {
        // When fd already is target, closing it would lose the descriptor, so neither call is
        // made.
        dup2(fd, target);
        close(fd);
    }
}

}  // namespace

Outcome run(const Launch& launch) {
    const TempDir io;
    const std::string in_path = io.file("stdin"), out_path = io.file("stdout"), err_path = io.file("stderr");
    if (launch.input) spit(in_path, *launch.input);

    std::vector<char*> argv;
    for (const std::string& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        const int in = open(launch.input ? in_path.c_str() : "/dev/null", O_RDONLY);
        // Stays -1 for Output::Closed, which makes place close descriptor 1.
        int out = -1;
        if (launch.output == Output::Captured) out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (launch.output == Output::Full) out = open("/dev/full", O_WRONLY);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        place(in, 0);
        place(out, 1);
        place(err, 2);
        // _exit leaves without running destructors, so the child does not remove the io directory
        // the parent still needs. 126 marks a failed chdir, 127 a failed execv.
        if (!launch.directory.empty() && chdir(launch.directory.c_str()) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int raw = 0;
    while (waitpid(child, &raw, 0) < 0 && errno == EINTR) {
    }
    Outcome outcome;
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    if (launch.output == Output::Captured) outcome.out = slurp(out_path);
    outcome.err = slurp(err_path);
    return outcome;
}

std::vector<std::string> with_address_space_limit(const std::string& program, unsigned long kib) {
    // The shell takes program as $0; exec replaces the shell, so the limit carries over and the
    // exit status is the program's own. A kib of 32768 allows 32 MiB.
    return {"/bin/sh", "-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\"", program};
}

TempDir::TempDir() {
    char pattern[] = "/tmp/x86-robustness-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Given an error code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, const std::string& bytes) const { spit(file(name), bytes); }
std::string TempDir::read(const std::string& name) const { return slurp(file(name)); }

}  // namespace robustness
