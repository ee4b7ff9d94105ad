// asmmerge: gathers the code and data sections of the files listed in flist.txt into
// asm_code.asm and asm_data.asm in the current directory. The merging itself is in merge.cpp;
// this file opens, reads and writes the files.
//
// The list and the sources are read as they come, so their length is not limited; one line of
// either may hold up to 16 MiB before its LF (a CR before the LF counts). A longer line (as in
// a file without line ends, such as /dev/zero) ends the run with "Runtime error 203 at reading
// NAME." on standard error and exit status 203, as every build-time tool reports a run-time
// error, and leaves both modules as they were before the run: each is written to a temporary
// file beside it and renamed over it only when the run ends as the merge defines (complete, or
// stopped at a file it cannot open). A module name that is not a regular file (a device, a
// link) is written in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "console.h"
#include "merge.h"

namespace {

constexpr int kShortWrite = 101;
constexpr int kLineTooLong = 203;
constexpr size_t kFlushSize = 1 << 16;
constexpr size_t kReadSize = 1 << 16;
constexpr size_t kMaxLineBytes = size_t{1} << 24;

// An output file, written in large blocks; a failed write ends the tool with the run-time error
// report, as every build-time tool does.
class FileSink final : public asmmerge::Sink {
public:
    explicit FileSink(std::string_view name) : name_(name) {}

    bool create() {
        struct stat status;
        const bool replaceable =
            ::lstat(name_.c_str(), &status) == 0 ? S_ISREG(status.st_mode) : errno == ENOENT;
        if (replaceable) {
            temp_ = name_ + ".XXXXXX";
            fd_ = ::mkstemp(temp_.data());
            if (fd_ >= 0) {
                // The mode a newly created module would have.
                const mode_t mask = ::umask(0);
                ::umask(mask);
                (void)::fchmod(fd_, 0666 & ~mask);
                return true;
            }
            temp_.clear();
        }
        fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        return fd_ >= 0;
    }

    // The written module takes the place of the one before it.
    void commit() {
        close();
        if (temp_.empty()) return;
        const std::string temp = std::move(temp_);
        temp_.clear();
        if (::rename(temp.c_str(), name_.c_str()) != 0) {
            const int error = errno;
            ::unlink(temp.c_str());
            console::fail(error, "renaming to " + name_);
        }
    }

    // A failed run: the module before it stays.
    void discard() {
        if (!temp_.empty()) ::unlink(temp_.c_str());
    }

    // Where the module is being written: the temporary file until it is complete.
    const std::string& written_path() const { return temp_.empty() ? name_ : temp_; }
    // Whether `name` names this module (its final name, however written).
    bool named(const std::string& name) const {
        std::error_code error;
        const std::filesystem::path a = std::filesystem::weakly_canonical(name, error);
        if (error) return false;
        const std::filesystem::path b = std::filesystem::weakly_canonical(name_, error);
        return !error && a == b;
    }

    // Whether `status` is this module's file.
    bool is(const struct stat& status) const {
        struct stat own;
        return fd_ >= 0 && ::fstat(fd_, &own) == 0 && own.st_dev == status.st_dev && own.st_ino == status.st_ino;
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
    std::string temp_;  // where the module is written until it is complete, or empty
    std::string buffer_;
    int fd_ = -1;
};

FileSink* modules[2];  // the two modules, once created

void discard_modules() {
    for (FileSink* module : modules)
        if (module) module->discard();
}

// A file read in blocks as its lines are taken, split by LineReader's rule; only the line being
// taken and one block are held. A file that opens but then fails to read is a failed read, not
// a file that ends there. A module listed as a source is read as far as it is written when it
// is opened: read as it comes, it would grow with its own lines without end.
class FileLines final : public asmmerge::LineSource {
public:
    // Null when the file cannot be opened as a file (a directory cannot).
    static std::unique_ptr<FileLines> open(const std::string& name) {
        if (name.find('\0') != std::string::npos) return nullptr;  // no file has such a name
        // A module listed as a source is the one this run writes, not the one it replaces.
        std::string path = name;
        for (const FileSink* module : modules)
            if (module && module->named(name)) path = module->written_path();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        struct stat status;
        const bool known = ::fstat(fd, &status) == 0;
        if (known && S_ISDIR(status.st_mode)) {
            ::close(fd);
            return nullptr;
        }
        std::unique_ptr<FileLines> lines(new FileLines(name, fd));
        for (const FileSink* module : modules)
            if (known && module && module->is(status))
                while (!lines->at_end_) lines->read_block();
        return lines;
    }
    ~FileLines() override { ::close(fd_); }
    FileLines(const FileLines&) = delete;
    FileLines& operator=(const FileLines&) = delete;

    bool next(std::string_view& line) override {
        size_t scanned = start_;
        for (;;) {
            const size_t end = buffer_.find('\n', scanned);
            const size_t length = (end == std::string::npos ? buffer_.size() : end) - start_;
            if (length > kMaxLineBytes) console::fail(kLineTooLong, "reading " + name_);
            if (end != std::string::npos) {
                line = std::string_view(buffer_).substr(start_, end - start_);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                start_ = end + 1;
                return true;
            }
            if (at_end_) {
                if (start_ == buffer_.size()) return false;
                line = std::string_view(buffer_).substr(start_);  // a last line without a line end
                start_ = buffer_.size();
                return true;
            }
            buffer_.erase(0, start_);
            start_ = 0;
            scanned = buffer_.size();
            read_block();
        }
    }

private:
    FileLines(const std::string& name, int fd) : name_(name), fd_(fd) {}

    void read_block() {
        char block[kReadSize];
        for (;;) {
            const ssize_t n = ::read(fd_, block, sizeof block);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) console::fail(errno, "reading " + name_);
            if (n == 0) at_end_ = true;
            buffer_.append(block, static_cast<size_t>(n > 0 ? n : 0));
            return;
        }
    }

    std::string name_;
    int fd_;
    std::string buffer_;
    size_t start_ = 0;  // where the next line starts in buffer_
    bool at_end_ = false;
};

std::unique_ptr<asmmerge::LineSource> open_lines(const std::string& name) { return FileLines::open(name); }

void report_missing(std::string_view name) {
    std::string message = "Brak:";
    message += name;
    console::write_line(message);
}

}  // namespace

int main() {
    console::on_fail(discard_modules);
    // Each module is created and headed before the next one is tried, so a data module that
    // cannot be created leaves the code module with its head.
    FileSink code(asmmerge::kCodeName);
    if (!code.create()) return 1;
    modules[0] = &code;
    asmmerge::write_code_header(code);

    FileSink data(asmmerge::kDataName);
    if (!data.create()) {
        code.commit();
        return 1;
    }
    modules[1] = &data;
    asmmerge::write_data_header(data);

    const std::unique_ptr<asmmerge::LineSource> list = open_lines(std::string(asmmerge::kListName));
    if (!list) {
        code.commit();
        data.commit();
        report_missing(asmmerge::kListName);
        return 1;
    }

    const asmmerge::MergeResult result = asmmerge::merge_list(*list, open_lines, code, data);
    code.commit();
    data.commit();
    if (!result.complete) {
        report_missing(result.missing);
        return 1;
    }
    return 0;
}
