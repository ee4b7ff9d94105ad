/*
 * Forks a child, sets up its descriptors for the chosen output and replaces it with the tool,
 * while the parent collects the results. The parent reads the pipes to their end before it waits
 * for the child, then takes the exit status. Output to a limited file is read back by path after
 * the child has ended, and the file is then removed.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace gen_test {
namespace {

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::string tool_path(const std::string& tool) { return std::string(GEN_BIN_DIR) + "/" + tool; }

RunResult run_tool(const std::string& path, Output output, long file_limit) {
    int out_pipe[2] = {-1, -1};
    int err_pipe[2];
    if (output == Output::Captured && ::pipe(out_pipe) != 0) return {};
    if (::pipe(err_pipe) != 0) return {};

    char file_template[] = "/tmp/gen_test_out_XXXXXX";
    int file_fd = -1;
    if (output == Output::LimitedFile) file_fd = ::mkstemp(file_template);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err_pipe[1], STDERR_FILENO);
        switch (output) {
        case Output::Captured:
            ::dup2(out_pipe[1], STDOUT_FILENO);
            break;
        case Output::FullDevice:
            ::dup2(::open("/dev/full", O_WRONLY), STDOUT_FILENO);
            break;
        case Output::Closed:
            ::close(STDOUT_FILENO);
            break;
        case Output::LimitedFile: {
            ::dup2(file_fd, STDOUT_FILENO);
            // The size limit and the ignored signal both survive exec, so they apply to the tool
            // itself.
            const rlimit limit{static_cast<rlim_t>(file_limit), static_cast<rlim_t>(file_limit)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            // A write past the limit then fails with EFBIG instead of killing the tool.
            std::signal(SIGXFSZ, SIG_IGN);
            break;
        }
        }
        // The duplicates on descriptors 1 and 2 are enough for the tool. The comparison skips
        // unused entries of -1 and keeps the standard descriptors open.
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], file_fd})
            if (fd > STDERR_FILENO) ::close(fd);
        ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _Exit ends the child without running the exit handlers or
        // flushing the stdio buffers copied from the parent.
        std::_Exit(127);
    }

    // The parent's write ends must be closed before reading, or read_all would never see the end
    // of the pipe.
    RunResult result;
    ::close(err_pipe[1]);
    if (output == Output::Captured) {
        ::close(out_pipe[1]);
        result.out = read_all(out_pipe[0]);
        ::close(out_pipe[0]);
    }
    result.err = read_all(err_pipe[0]);
    ::close(err_pipe[0]);

    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (output == Output::LimitedFile) {
        ::close(file_fd);
        result.out = read_file(file_template);
        ::unlink(file_template);
    }
    return result;
}

}  // namespace gen_test
