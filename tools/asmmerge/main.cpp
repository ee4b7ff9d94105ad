// asmmerge: gathers the code and data sections of the files listed in flist.txt into
// asm_code.asm and asm_data.asm in the current directory. The merging itself is in merge.cpp;
// this file opens, reads and writes the files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "console.h"
#include "merge.h"

namespace {

constexpr int kShortWrite = 101;
constexpr size_t kFlushSize = 1 << 16;

// An output file, written in large blocks; a failed write ends the tool with the run-time error
// report, as every build-time tool does.
class FileSink final : public asmmerge::Sink {
public:
    explicit FileSink(std::string_view name) : name_(name) {}

    bool create() {
        fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        return fd_ >= 0;
    }

    void write(std::string_view bytes) override {
        buffer_.append(bytes);
        if (buffer_.size() >= kFlushSize) flush();
    }

    void close() {
        if (fd_ < 0) return;
        flush();
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) console::fail(errno, "closing " + name_);
    }

private:
    void flush() {
        std::string_view rest = buffer_;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != ENOSPC) console::fail(errno, "writing " + name_);
            if (n <= 0) console::fail(kShortWrite, "writing " + name_);
            rest.remove_prefix(static_cast<size_t>(n));
        }
        buffer_.clear();
    }

    std::string name_;
    std::string buffer_;
    int fd_ = -1;
};

// The whole file, or nothing when it cannot be opened as a file (a directory cannot). A file that
// opens but then fails to read is a failed read, not an empty file.
std::optional<std::string> read_file(const std::string& name) {
    if (name.find('\0') != std::string::npos) return std::nullopt;  // no file has such a name
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat status;
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char block[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) console::fail(errno, "reading " + name);
        if (n == 0) break;
        text.append(block, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

void report_missing(std::string_view name) {
    std::string message = "Brak:";
    message += name;
    console::write_line(message);
}

}  // namespace

int main() {
    // Each module is created and headed before the next one is tried, so a data module that
    // cannot be created leaves the code module with its head.
    FileSink code(asmmerge::kCodeName);
    if (!code.create()) return 1;
    asmmerge::write_code_header(code);

    FileSink data(asmmerge::kDataName);
    if (!data.create()) {
        code.close();
        return 1;
    }
    asmmerge::write_data_header(data);

    const std::optional<std::string> list = read_file(std::string(asmmerge::kListName));
    if (!list) {
        code.close();
        data.close();
        report_missing(asmmerge::kListName);
        return 1;
    }

    const asmmerge::MergeResult result = asmmerge::merge_list(*list, read_file, code, data);
    code.close();
    data.close();
    if (!result.complete) {
        report_missing(result.missing);
        return 1;
    }
    return 0;
}
