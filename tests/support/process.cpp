/*
 * Starts a program in a forked child with its descriptors 0, 1 and 2 redirected, waits for it and
 * gathers its output, exit status and memory use into one Outcome. run() passes input and standard
 * error through files in a private TempDir and uses a pipe for standard output just where the pipe
 * itself matters. The parent is done with that pipe before it waits, and reads the files back
 * after the wait, while the TempDir still exists. shell() and with_address_space_limit() build
 * argument lists for run() that go through /bin/sh.
 */
#include "process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testproc {
namespace {

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// In the child: moves `fd` to `target`, or closes `target` when fd is negative.
void place(int fd, int target) {
    if (fd < 0) {
        close(target);
    } else if (fd != target) {
        // dup2 leaves the old descriptor open, so it is closed here. When fd already is the
        // target, that close would take away the very descriptor wanted.
        dup2(fd, target);
        close(fd);
    }
}

}  // namespace

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Outcome run(const Launch& launch) {
    const TempDir io;
    const std::string in_path = io.file("stdin"), out_path = io.file("stdout"), err_path = io.file("stderr");
    if (launch.input) write_file(in_path, *launch.input);

    std::vector<char*> argv;
    for (const std::string& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int reader[2] = {-1, -1};
    const bool piped = launch.output == Output::ReaderGoesAway || launch.output == Output::Pipe;
    if (piped && pipe(reader) != 0) throw std::runtime_error("pipe failed");

    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        // As a shell leaves it: a write to a pipe without reader ends the process unless the
        // program sees to SIGPIPE itself.
        signal(SIGPIPE, SIG_DFL);
        const int in = open(launch.input ? in_path.c_str() : "/dev/null", O_RDONLY);
        int out = -1;
        switch (launch.output) {
        case Output::Captured:
        case Output::LimitedFile:
            out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            break;
        case Output::Full:
            out = open("/dev/full", O_WRONLY);
            break;
        case Output::Closed:
            break;
        case Output::File:
            out = open(launch.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            break;
        case Output::ReaderGoesAway:
        case Output::Pipe:
            // If the child kept its copy of the read end it would count as a reader itself, and a
            // write after the parent has gone would raise no SIGPIPE.
            close(reader[0]);
            out = reader[1];
            break;
        }
        if (launch.output == Output::LimitedFile) {
            const rlimit limit{static_cast<rlim_t>(launch.file_limit), static_cast<rlim_t>(launch.file_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
            // A write past the limit then fails with EFBIG instead of ending the program.
            signal(SIGXFSZ, SIG_IGN);
        }
        // Opened before place() runs: once Output::Closed has freed descriptor 1, the next open
        // would get that number.
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        place(in, 0);
        place(out, 1);
        place(err, 2);
        // _exit skips the exit handlers and stdio buffers copied from the parent. The caller sees
        // 126 or 127 as the status.
        if (!launch.directory.empty() && chdir(launch.directory.c_str()) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (launch.output == Output::ReaderGoesAway) {
        close(reader[1]);
        char some[64];
        ssize_t n;
        while ((n = read(reader[0], some, sizeof some)) < 0 && errno == EINTR) {
        }
        close(reader[0]);
    }
    Outcome outcome;
    if (launch.output == Output::Pipe) {
        // End of file comes when no writer is left, so the parent first gives up its own write
        // end. Draining before wait4 keeps a child that writes more than the pipe holds from
        // blocking for good.
        close(reader[1]);
        char block[65536];
        ssize_t n;
        while ((n = read(reader[0], block, sizeof block)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) outcome.out.append(block, static_cast<size_t>(n));
#ifdef F_GETPIPE_SZ
        outcome.pipe_size = fcntl(reader[0], F_GETPIPE_SZ);
#endif
        close(reader[0]);
    }
    int raw = 0;
    rusage usage{};
    while (wait4(child, &raw, 0, &usage) < 0 && errno == EINTR) {
    }
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    outcome.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    outcome.peak_kib = usage.ru_maxrss;
    if (launch.output == Output::Captured || launch.output == Output::LimitedFile) outcome.out = read_file(out_path);
    outcome.err = read_file(err_path);
    return outcome;
}

std::vector<std::string> shell(const std::string& command, const std::vector<std::string>& words) {
    std::vector<std::string> argv = {"/bin/sh", "-c", command};
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

std::vector<std::string> with_address_space_limit(const std::string& program, unsigned long kib) {
    // exec puts the program in the shell's place, so the status and signal that run() reports are
    // the program's own; && keeps it from starting when the limit could not be set.
    return shell("ulimit -v " + std::to_string(kib) + " && exec \"$0\"", {program});
}

TempDir::TempDir() {
    char pattern[] = "/tmp/x86-test-XXXXXX";
    // mkdtemp replaces the X's in place, hence a writable array.
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, const std::string& bytes) const { write_file(file(name), bytes); }
std::string TempDir::read(const std::string& name) const { return read_file(file(name)); }

}  // namespace testproc
