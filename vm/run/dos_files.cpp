// Drive C: of a DOS program: one host directory (the root) and what lies below it, and nothing
// else. A DOS path is walked one name at a time against the host directories: each name is
// matched, case-insensitively, with the host entries whose names are valid 8.3 names, and `..`
// above the root, another drive or a way out through a symbolic link is "path not found", as DOS
// answers for a directory that is not there. File handles are host file descriptors; handles 0 to
// 4 are the standard streams and the two devices DOS opens for every program.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "dos.h"

namespace x86run::dos {

namespace {

std::string root_host;              // the root as the host resolves it, no trailing slash
std::vector<std::string> cwd_host;  // the current directory: host names below the root
std::vector<std::string> cwd_dos;   // the same in DOS names

// ---- names ----
bool name_char(unsigned char c) {
    if (c < 0x21 || c == 0x7F) return false;
    return !std::strchr("\"*+,/:;<=>?[\\]|.", c);
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// A name as DOS reads it: upper case, the base cut to 8 and the extension to 3; empty when it
// holds a character no DOS name may have. `wild` lets * and ? through.
std::string dos_name(const std::string& name, bool wild = false) {
    const size_t dot = name.find('.');
    std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    auto ok = [&](const std::string& part) {
        for (const unsigned char c : part)
            if (!name_char(c) && !(wild && (c == '*' || c == '?'))) return false;
        return true;
    };
    if (base.empty() || !ok(base) || !ok(ext)) return "";
    base = upper(base.substr(0, 8));
    ext = upper(ext.substr(0, 3));
    return ext.empty() ? base : base + "." + ext;
}

// A host entry's DOS name, or empty when the host name is no 8.3 name.
std::string host_dos_name(const std::string& host) {
    const size_t dot = host.find('.');
    const std::string base = host.substr(0, dot), ext = dot == std::string::npos ? "" : host.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || (dot != std::string::npos && ext.empty())) return "";
    for (const unsigned char c : base + ext)
        if (!name_char(c)) return "";
    return upper(host);
}

// The 11 characters of a name in a file control block: base and extension, blank-padded, a *
// filling its part with ?.
std::string fcb_form(const std::string& name) {
    const size_t dot = name.find('.');
    const std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    auto part = [](const std::string& p, size_t width) {
        std::string out;
        for (const char c : p) {
            if (out.size() == width) break;
            if (c == '*') {
                out.append(width - out.size(), '?');
                break;
            }
            out += c;
        }
        out.append(width - out.size(), ' ');
        return out;
    };
    return part(upper(base), 8) + part(upper(ext), 3);
}

bool fcb_match(const std::string& pattern, const std::string& name) {
    for (size_t k = 0; k < 11; ++k)
        if (pattern[k] != '?' && pattern[k] != name[k]) return false;
    return true;
}

std::string host_path(const std::vector<std::string>& parts) {
    std::string p = root_host;
    for (const std::string& s : parts) p += "/" + s;
    return p;
}

// Whether a host path, followed through its links, stays below the root.
bool inside_root(const std::string& path) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return false;
    const std::string r = resolved;
    return r == root_host || (r.size() > root_host.size() && r.compare(0, root_host.size(), root_host) == 0 &&
                              r[root_host.size()] == '/');
}

struct Entry {
    std::string host, dos;
};

// The entries of a host directory that DOS can see, in the order of their DOS names.
std::vector<Entry> list_directory(const std::string& path) {
    std::vector<Entry> entries;
    DIR* d = opendir(path.c_str());
    if (!d) return entries;
    while (const dirent* e = readdir(d)) {
        const std::string host = e->d_name;
        if (host == "." || host == "..") continue;
        const std::string dos = host_dos_name(host);
        if (!dos.empty()) entries.push_back({host, dos});
    }
    closedir(d);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.dos != b.dos ? a.dos < b.dos : a.host < b.host;
    });
    return entries;
}

// The host entry of `dos` in the directory `parts`, if there is one inside the root.
bool find_entry(const std::vector<std::string>& parts, const std::string& dos, std::string& host) {
    const std::string dir = host_path(parts);
    for (const Entry& e : list_directory(dir))
        if (e.dos == dos && inside_root(dir + "/" + e.host)) {
            host = e.host;
            return true;
        }
    return false;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A DOS path, resolved to its directory (host names below the root) and its last name.
struct Resolved {
    uint16_t error = 0;
    std::vector<std::string> dir_host, dir_dos;
    std::string last;  // the last name as written (may be empty, ".", ".." or a pattern)
};

Resolved resolve(const std::string& path) {
    Resolved r;
    std::string p = path;
    if (p.empty()) {
        r.error = kPathNotFound;
        return r;
    }
    if (p.size() >= 2 && p[1] == ':') {
        if (p[0] != 'C' && p[0] != 'c') {
            r.error = kPathNotFound;
            return r;
        }
        p = p.substr(2);
    }
    if (!p.empty() && (p[0] == '\\' || p[0] == '/')) {
        p = p.substr(1);
    } else {
        r.dir_host = cwd_host;
        r.dir_dos = cwd_dos;
    }
    std::vector<std::string> names;
    size_t start = 0;
    for (size_t k = 0; k <= p.size(); ++k)
        if (k == p.size() || p[k] == '\\' || p[k] == '/') {
            names.push_back(p.substr(start, k - start));
            start = k + 1;
        }
    for (size_t k = 0; k + 1 < names.size(); ++k) {
        const std::string& n = names[k];
        if (n.empty() || n == ".") continue;
        if (n == "..") {
            if (r.dir_host.empty()) {
                r.error = kPathNotFound;
                return r;
            }
            r.dir_host.pop_back();
            r.dir_dos.pop_back();
            continue;
        }
        const std::string dos = dos_name(n);
        std::string host;
        if (dos.empty() || !find_entry(r.dir_host, dos, host) || !is_directory(host_path(r.dir_host) + "/" + host)) {
            r.error = kPathNotFound;
            return r;
        }
        r.dir_host.push_back(host);
        r.dir_dos.push_back(dos);
    }
    r.last = names.back();
    return r;
}

// A path to a file: the host path of an existing entry, or where a new one would go.
struct FilePath {
    uint16_t error = 0;
    std::string host;
    bool exists = false;
};

FilePath file_path(const std::string& path) {
    FilePath f;
    Resolved r = resolve(path);
    if (r.error) {
        f.error = r.error;
        return f;
    }
    if (r.last == "..") {
        if (r.dir_host.empty()) {
            f.error = kPathNotFound;
            return f;
        }
        r.dir_host.pop_back();
        f.host = host_path(r.dir_host);
        f.exists = true;
        return f;
    }
    if (r.last.empty() || r.last == ".") {
        f.host = host_path(r.dir_host);
        f.exists = true;
        return f;
    }
    const std::string dos = dos_name(r.last);
    if (dos.empty()) {
        f.error = kFileNotFound;
        return f;
    }
    std::string host;
    f.exists = find_entry(r.dir_host, dos, host);
    if (!f.exists) {
        // A name the host has but that leads out of the root is not there for DOS either; a new
        // file is made under the lower-case form of its DOS name.
        host = lower(dos);
        if (!inside_root(host_path(r.dir_host))) {
            f.error = kPathNotFound;
            return f;
        }
        struct stat st;
        if (lstat((host_path(r.dir_host) + "/" + host).c_str(), &st) == 0) {
            f.error = kPathNotFound;  // there, but a link that leads out of the root
            return f;
        }
    }
    f.host = host_path(r.dir_host) + "/" + host;
    return f;
}

uint16_t errno_error(int e) {
    switch (e) {
        case ENOENT: return kFileNotFound;
        case ENOTDIR: return kPathNotFound;
        case EMFILE: case ENFILE: return kTooManyFiles;
        default: return kAccessDenied;
    }
}

// ---- handles ----
// A process's handle is an index into the table its PSP points at (PSP:34h, PSP:32h entries);
// the entry is the number of a system file, FFh when the handle is free. A system file is a
// device or an open host file, shared by every handle that names it (45h, 46h, EXEC's
// inheritance) and closed when the last one goes. Whatever a program writes into its table,
// an entry reaches nothing but a system file that is open.
// Console reads standard input and writes standard output, Error is the console as handle 2
// (the host's standard error), Aux the serial and printer devices (their output to standard
// error, their input at its end), Null takes everything and reads nothing.
enum class Kind { Closed, Console, Error, Null, Aux, File };
struct SystemFile {
    Kind kind = Kind::Closed;
    int fd = -1;
    unsigned users = 0;
    bool inheritable = true;
    DosDevice device = DosDevice::None;
};
constexpr unsigned kSystemFiles = 255;  // FFh marks a free handle
std::vector<SystemFile> system_files;

// The standard devices, as DOS numbers them: AUX, CON, PRN; and CON's standard error, which
// this layer sends to the host's (handle 2).
constexpr uint8_t kAux = 0, kCon = 1, kPrn = 2, kConError = 3;

uint32_t handle_table(uint16_t process) {
    const uint32_t p = linear(process, 0);
    return linear(peek16(p + 0x36), peek16(p + 0x34));
}
uint16_t handle_count(uint16_t process) { return peek16(linear(process, 0x32)); }

SystemFile* system_file(uint8_t number) {
    return number < system_files.size() && system_files[number].kind != Kind::Closed ? &system_files[number] : nullptr;
}

SystemFile* handle(uint16_t h) {
    if (h >= handle_count(psp)) return nullptr;
    return system_file(peek8(handle_table(psp) + h));
}

int free_handle() {
    const uint32_t table = handle_table(psp);
    for (uint16_t h = 0; h < handle_count(psp); ++h)
        if (peek8(table + h) == 0xFF) return h;
    return -1;
}

// A new system file; -1 when the table is full.
int open_system_file(const SystemFile& file) {
    for (unsigned n = 0; n < kSystemFiles; ++n) {
        if (n == system_files.size()) system_files.emplace_back();
        if (system_files[n].kind == Kind::Closed) {
            system_files[n] = file;
            system_files[n].users = 1;
            return static_cast<int>(n);
        }
    }
    return -1;
}

void release(uint8_t number) {
    SystemFile* f = system_file(number);
    if (!f || --f->users != 0) return;
    if (f->kind == Kind::File) ::close(f->fd);
    *f = {};
}

void close_handle(uint16_t h) {
    const uint32_t at = handle_table(psp) + h;
    release(peek8(at));
    poke8(at, 0xFF);
}

// A handle of the current process for the open host file `fd`.
Result give_handle(int fd, bool inheritable) {
    const int h = free_handle();
    if (h < 0) {
        ::close(fd);
        return failed(kTooManyFiles);
    }
    const int n = open_system_file({Kind::File, fd, 1, inheritable});
    if (n < 0) {
        ::close(fd);
        return failed(kTooManyFiles);
    }
    poke8(handle_table(psp) + static_cast<uint32_t>(h), static_cast<uint8_t>(n));
    return done(static_cast<uint16_t>(h));
}

Kind kind_of(DosDevice device) {
    switch (device) {
        case DosDevice::Con: return Kind::Console;
        case DosDevice::Aux: case DosDevice::Prn: return Kind::Aux;
        default: return Kind::Null;
    }
}

// A handle of the current process for a device.
Result open_device(DosDevice device, bool inheritable) {
    const int h = free_handle();
    if (h < 0) return failed(kTooManyFiles);
    const int n = open_system_file({kind_of(device), -1, 1, inheritable, device});
    if (n < 0) return failed(kTooManyFiles);
    poke8(handle_table(psp) + static_cast<uint32_t>(h), static_cast<uint8_t>(n));
    return done(static_cast<uint16_t>(h));
}

// Opens or creates `path`: `mode` is 3Dh's AL (access in bits 0-2, 80h not inherited); a
// created file is always inherited, and `only_new` refuses one that exists.
Result open_path(const std::string& path, bool create, uint8_t mode, bool only_new) {
    const bool inheritable = create || !(mode & 0x80);
    if (const DosDevice device = device_named(path); device != DosDevice::None) return open_device(device, inheritable);
    const FilePath f = file_path(path);
    if (f.error) return failed(f.error);
    if (free_handle() < 0) return failed(kTooManyFiles);
    if (only_new && f.exists) return failed(kFileExists);
    int flags = 0;
    if (create) {
        if (f.exists && is_directory(f.host)) return failed(kAccessDenied);
        flags = O_RDWR | O_CREAT | O_TRUNC;
    } else {
        if (!f.exists) return failed(kFileNotFound);
        if (is_directory(f.host)) return failed(kAccessDenied);
        switch (mode & 7) {
            case 0: flags = O_RDONLY; break;
            case 1: flags = O_WRONLY; break;
            case 2: flags = O_RDWR; break;
            default: return failed(kBadAccess);
        }
    }
    const int fd = ::open(f.host.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return failed(errno_error(errno));
    return give_handle(fd, inheritable);
}

// The drive of 44h/08h and 09h: 0 the default, 3 C:.
bool drive_c(uint8_t drive) { return drive == 0 || drive == 3; }

// ---- dates and times of files ----
void dos_stamp(time_t t, uint16_t& time, uint16_t& date) {
    struct tm tm;
    localtime_r(&t, &tm);
    if (tm.tm_year < 80) tm = {0, 0, 0, 1, 0, 80, 0, 0, 0, 0, nullptr};
    if (tm.tm_year > 207) tm = {58, 59, 23, 31, 11, 207, 0, 0, 0, 0, nullptr};
    time = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    date = static_cast<uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
}

}  // namespace

// ---- handle calls ----
Result create_file(const std::string& path, bool only_new) { return open_path(path, true, 0, only_new); }
Result open_file(const std::string& path, uint8_t mode) { return open_path(path, false, mode, false); }

Result close_file(uint16_t h) {
    if (!handle(h)) return failed(kBadHandle);
    close_handle(h);
    return done();
}

Result read_file(uint16_t h, std::span<uint8_t> buffer) {
    SystemFile* f = handle(h);
    if (!f) return failed(kBadHandle);
    size_t n = 0;
    switch (f->kind) {
        case Kind::Console: case Kind::Error: n = in_line(buffer.data(), buffer.size()); break;
        case Kind::File:
            for (;;) {
                const ssize_t got = ::read(f->fd, buffer.data(), buffer.size());
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) return failed(kAccessDenied);
                n = static_cast<size_t>(got);
                break;
            }
            break;
        default: break;  // output streams and the devices read nothing
    }
    return done(static_cast<uint32_t>(n));
}

Result write_file(uint16_t h, std::span<const uint8_t> bytes) {
    SystemFile* f = handle(h);
    if (!f) return failed(kBadHandle);
    switch (f->kind) {
        case Kind::Console: console_write(bytes.data(), bytes.size()); break;
        case Kind::Error: case Kind::Aux: err_bytes(bytes.data(), bytes.size()); std::fflush(stderr); break;
        case Kind::File: {
            if (bytes.empty()) {  // a write of nothing cuts the file at the position
                const off_t at = ::lseek(f->fd, 0, SEEK_CUR);
                if (at < 0 || ::ftruncate(f->fd, at) != 0) return failed(kAccessDenied);
                break;
            }
            size_t written = 0;
            while (written < bytes.size()) {
                const ssize_t put = ::write(f->fd, bytes.data() + written, bytes.size() - written);
                if (put < 0 && errno == EINTR) continue;
                // A handle opened for reading only: DOS refuses the write.
                if (put < 0 && errno == EBADF && written == 0) return failed(kAccessDenied);
                if (put <= 0) break;  // a full disk: DOS reports the count written
                written += static_cast<size_t>(put);
            }
            return done(static_cast<uint32_t>(written));
        }
        default: break;
    }
    return done(static_cast<uint32_t>(bytes.size()));
}

Result seek_file(uint16_t h, uint8_t origin, uint32_t offset) {
    SystemFile* f = handle(h);
    if (!f) return failed(kBadHandle);
    if (origin > 2) return failed(kBadFunction);
    if (f->kind != Kind::File) return done(0);
    const off_t by = origin == 0 ? static_cast<off_t>(offset) : static_cast<off_t>(static_cast<int32_t>(offset));
    const off_t at = ::lseek(f->fd, by, origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END);
    if (at < 0) return failed(kBadFunction);
    return done(static_cast<uint32_t>(at));
}

Result handle_information(uint16_t h) {
    SystemFile* f = handle(h);
    if (!f) return failed(kBadHandle);
    // A file on drive C: is drive 2, not yet written (bit 6).
    return done(f->kind == Kind::File ? 0x0042 : device_information(f->device));
}

Result input_status(uint16_t h) {
    SystemFile* f = handle(h);
    if (!f) return failed(kBadHandle);
    bool ready = false;
    if (f->kind == Kind::Console || f->kind == Kind::Error) ready = in_ready();
    if (f->kind == Kind::File) {
        struct stat st;
        const off_t at = ::lseek(f->fd, 0, SEEK_CUR);
        ready = fstat(f->fd, &st) == 0 && at >= 0 && at < st.st_size;
    }
    return done(ready ? 0xFF : 0x00);
}

bool open_handle(uint16_t h) { return handle(h) != nullptr; }

Result block_device_check(uint8_t drive) { return drive_c(drive) ? done() : failed(kBadDrive); }

Result duplicate_handle(uint16_t h) {
    if (!handle(h)) return failed(kBadHandle);
    const int target = free_handle();
    if (target < 0) return failed(kTooManyFiles);
    const uint8_t number = peek8(handle_table(psp) + h);
    ++system_files[number].users;
    poke8(handle_table(psp) + static_cast<uint32_t>(target), number);
    return done(static_cast<uint16_t>(target));
}

Result force_duplicate(uint16_t h, uint16_t target) {
    if (!handle(h)) return failed(kBadHandle);
    const uint8_t number = peek8(handle_table(psp) + h);
    if (target >= handle_count(psp)) return failed(kBadHandle);
    if (target == h) return done();  // onto itself: nothing to do
    if (handle(target)) close_handle(target);
    ++system_files[number].users;
    poke8(handle_table(psp) + target, number);
    return done();
}

// 67h: a table of `count` handles, in the PSP while 20 do, else in a block of the process's.
Result set_handle_count(uint16_t count) {
    const uint16_t old_count = handle_count(psp);
    const uint32_t old_table = handle_table(psp);
    if (count <= 20) {
        for (uint16_t h = count; h < old_count; ++h)
            if (peek8(old_table + h) != 0xFF) return failed(kTooManyFiles);
        uint8_t entries[20];
        for (uint16_t h = 0; h < 20; ++h) entries[h] = h < old_count ? peek8(old_table + h) : 0xFF;
        poke_bytes(linear(psp, 0x18), entries, 20);
        poke16(linear(psp, 0x32), 20);
        poke16(linear(psp, 0x34), 0x18);
        poke16(linear(psp, 0x36), psp);
        return done();
    }
    uint16_t largest = 0;
    const uint16_t block = allocate_block(static_cast<uint16_t>((count + 15) / 16), psp, largest);
    if (!block) return failed(kNoMemory);
    for (uint16_t h = 0; h < count; ++h) poke8(linear(block, h), h < old_count ? peek8(old_table + h) : 0xFF);
    if (old_table != linear(psp, 0x18)) free_block(static_cast<uint16_t>(old_table >> 4));
    poke16(linear(psp, 0x32), count);
    poke16(linear(psp, 0x34), 0);
    poke16(linear(psp, 0x36), block);
    return done();
}

// Commit: the host has the bytes already; a file's go to its disk.
Result commit_file(uint16_t h) {
    SystemFile* f = handle(h);
    if (!f) return failed(kBadHandle);
    if (f->kind == Kind::File) ::fsync(f->fd);
    return done();
}

Result file_stamp(uint16_t h) {
    SystemFile* f = handle(h);
    if (!f || f->kind != Kind::File) return failed(kBadHandle);
    struct stat st;
    if (fstat(f->fd, &st) != 0) return failed(kAccessDenied);
    uint16_t time, date;
    dos_stamp(st.st_mtime, time, date);
    return done(uint32_t{date} << 16 | time);
}

Result set_file_stamp(uint16_t h, uint16_t time, uint16_t date) {
    SystemFile* f = handle(h);
    if (!f || f->kind != Kind::File) return failed(kBadHandle);
    struct tm tm = {};
    tm.tm_sec = (time & 31) * 2;
    tm.tm_min = (time >> 5) & 63;
    tm.tm_hour = time >> 11;
    tm.tm_mday = date & 31;
    tm.tm_mon = ((date >> 5) & 15) - 1;
    tm.tm_year = (date >> 9) + 80;
    tm.tm_isdst = -1;
    const timespec times[2] = {{0, UTIME_OMIT}, {mktime(&tm), 0}};
    if (futimens(f->fd, times) != 0) return failed(kAccessDenied);
    return done();
}

// ---- names ----
Result delete_file(const std::string& path) {
    if (device_named(path) != DosDevice::None) return failed(kAccessDenied);
    if (path.find_first_of("*?") != std::string::npos) return failed(kFileNotFound);
    const FilePath f = file_path(path);
    if (f.error) return failed(f.error);
    if (!f.exists) return failed(kFileNotFound);
    if (is_directory(f.host)) return failed(kAccessDenied);
    if (::unlink(f.host.c_str()) != 0) return failed(errno_error(errno));
    return done();
}

Result rename_file(const std::string& from_path, const std::string& to_path) {
    if (device_named(from_path) != DosDevice::None || device_named(to_path) != DosDevice::None)
        return failed(kAccessDenied);
    const FilePath from = file_path(from_path);
    if (from.error) return failed(from.error);
    if (!from.exists) return failed(kFileNotFound);
    const FilePath to = file_path(to_path);
    if (to.error) return failed(to.error);
    if (to.exists) return failed(kAccessDenied);
    if (::rename(from.host.c_str(), to.host.c_str()) != 0) return failed(errno_error(errno));
    return done();
}

Result file_attributes(const std::string& path) {
    const FilePath f = file_path(path);
    if (f.error) return failed(f.error);
    if (!f.exists) return failed(kFileNotFound);
    struct stat st;
    if (stat(f.host.c_str(), &st) != 0) return failed(kFileNotFound);
    uint16_t a = S_ISDIR(st.st_mode) ? 0x10 : 0x20;
    if (!(st.st_mode & S_IWUSR)) a |= 0x01;
    return done(a);
}

Result set_file_attributes(const std::string& path, uint16_t attributes) {
    const FilePath f = file_path(path);
    if (f.error) return failed(f.error);
    if (!f.exists) return failed(kFileNotFound);
    struct stat st;
    if (stat(f.host.c_str(), &st) != 0) return failed(kFileNotFound);
    // Of the attributes only read-only has a host meaning.
    const mode_t mode = (attributes & 0x01) ? st.st_mode & ~mode_t{0222} : st.st_mode | S_IWUSR;
    if (chmod(f.host.c_str(), mode & 07777) != 0) return failed(kAccessDenied);
    return done();
}

Result create_temporary(const std::string& folder_text, std::string& path) {
    std::string folder = folder_text;
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/' && folder.back() != ':') folder += '\\';
    static uint32_t serial = 0;
    path.clear();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char name[9];
        std::snprintf(name, sizeof name, "%08X", static_cast<unsigned>((tsc + ++serial * 0x9E3779B1u) & 0xFFFFFFFFu));
        const FilePath f = file_path(folder + name);
        if (f.error) return failed(f.error);
        if (f.exists) continue;
        const int fd = ::open(f.host.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return failed(errno_error(errno));
        }
        path = folder + name;
        return give_handle(fd, true);
    }
    return failed(kAccessDenied);
}

// ---- directories ----
Result change_directory(const std::string& path) {
    const Resolved r = resolve(path);
    if (r.error) return failed(r.error);
    std::vector<std::string> host = r.dir_host, dos = r.dir_dos;
    if (r.last == "..") {
        if (host.empty()) return failed(kPathNotFound);
        host.pop_back();
        dos.pop_back();
    } else if (!r.last.empty() && r.last != ".") {
        const std::string name = dos_name(r.last);
        std::string h;
        if (name.empty() || !find_entry(host, name, h) || !is_directory(host_path(host) + "/" + h))
            return failed(kPathNotFound);
        host.push_back(h);
        dos.push_back(name);
    }
    cwd_host = host;
    cwd_dos = dos;
    return done();
}

Result current_directory(uint8_t drive, std::string& path) {
    if (drive != 0 && drive != 3) return failed(kBadDrive);
    path.clear();
    for (const std::string& d : cwd_dos) path += (path.empty() ? "" : "\\") + d;
    return done();
}

Result make_directory(const std::string& path) {
    const FilePath f = file_path(path);
    if (f.error) return failed(kPathNotFound);
    if (f.exists) return failed(kAccessDenied);
    if (::mkdir(f.host.c_str(), 0755) != 0) return failed(kAccessDenied);
    return done();
}

Result remove_directory(const std::string& path) {
    const FilePath f = file_path(path);
    if (f.error) return failed(f.error);
    if (!f.exists || !is_directory(f.host)) return failed(kPathNotFound);
    if (f.host == host_path(cwd_host) || f.host == root_host) return failed(kCurrentDirectory);
    if (::rmdir(f.host.c_str()) != 0) return failed(kAccessDenied);
    return done();
}

namespace {

// ---- find first and find next ----
// The disk transfer area: 21 bytes of the search's own (here: the drive, the pattern in FCB
// form, the attributes asked for and the place of the next match), then the match.
struct Search {
    std::string dir;
    bool root = true;  // the root has no . and .. entries
};
std::vector<Search> searches;  // DTA bytes 13-14 name one, 15-16 hold the next entry's number

bool next_match() {
    const uint16_t id = peek16(dta + 13);
    if (peek8(dta) != 3 || id >= searches.size()) return false;
    const Search& s = searches[id];
    std::string pattern(11, ' ');
    for (uint32_t k = 0; k < 11; ++k) pattern[k] = static_cast<char>(peek8(dta + 1 + k));
    const uint8_t wanted = peek8(dta + 12);
    std::vector<Entry> entries = list_directory(s.dir);
    if (!s.root) entries.insert(entries.begin(), {Entry{".", "."}, Entry{"..", ".."}});
    for (uint16_t k = peek16(dta + 15); k < entries.size(); ++k) {
        const Entry& e = entries[k];
        const std::string host = s.dir + "/" + e.host;
        struct stat st;
        if (stat(host.c_str(), &st) != 0 || (e.host[0] != '.' && !inside_root(host))) continue;
        const bool dir = S_ISDIR(st.st_mode);
        if (dir && !(wanted & 0x10)) continue;
        const std::string form = e.dos[0] == '.' ? (e.dos + std::string(11 - e.dos.size(), ' ')) : fcb_form(e.dos);
        if (!fcb_match(pattern, form)) continue;
        uint8_t attribute = dir ? 0x10 : 0x20;
        if (!(st.st_mode & S_IWUSR)) attribute |= 0x01;
        uint16_t t, d;
        dos_stamp(st.st_mtime, t, d);
        poke16(dta + 15, static_cast<uint16_t>(k + 1));
        poke8(dta + 21, attribute);
        poke16(dta + 22, t);
        poke16(dta + 24, d);
        const uint32_t size = dir ? 0 : st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
        poke16(dta + 26, size & 0xFFFF);
        poke16(dta + 28, static_cast<uint16_t>(size >> 16));
        for (uint32_t j = 0; j < 13; ++j) poke8(dta + 30 + j, j < e.dos.size() ? static_cast<uint8_t>(e.dos[j]) : 0);
        return true;
    }
    poke16(dta + 15, static_cast<uint16_t>(entries.size()));
    return false;
}

}  // namespace

Result find_first(const std::string& path, uint8_t attributes) {
    const Resolved r = resolve(path);
    if (r.error) return failed(r.error);
    if (r.last.empty()) return failed(kNoMoreFiles);
    const std::string name = dos_name(r.last, true);
    if (name.empty()) return failed(kFileNotFound);
    if (!inside_root(host_path(r.dir_host))) return failed(kPathNotFound);
    if (attributes & 0x08) {  // the volume label, alone, as DOS 3 finds it (in the root only)
        if (!r.dir_host.empty() || !fcb_match(fcb_form(name), "X86RUN     ")) return failed(kNoMoreFiles);
        poke8(dta, 0);  // no search goes on from here
        poke8(dta + 21, 0x08);
        poke16(dta + 22, 0);
        poke16(dta + 24, 0x0021);  // 1 January 1980
        poke16(dta + 26, 0);
        poke16(dta + 28, 0);
        poke_bytes(dta + 30, "X86RUN\0\0\0\0\0\0", 13);
        return done();
    }
    // A search reuses the slot of one for the same directory, so a program that searches in a
    // loop does not make the table grow.
    const std::string dir = host_path(r.dir_host);
    uint16_t id = 0;
    while (id < searches.size() && searches[id].dir != dir) ++id;
    if (id == searches.size()) searches.push_back({dir, r.dir_host.empty()});
    poke8(dta, 3);
    const std::string form = fcb_form(name);
    for (uint32_t k = 0; k < 11; ++k) poke8(dta + 1 + k, static_cast<uint8_t>(form[k]));
    poke8(dta + 12, attributes);
    poke16(dta + 13, id);
    poke16(dta + 15, 0);
    for (uint32_t k = 17; k < 21; ++k) poke8(dta + k, 0);
    if (!next_match()) return failed(kNoMoreFiles);
    return done();
}

Result find_next() { return next_match() ? done() : failed(kNoMoreFiles); }

namespace {

// ---- file control blocks ----
// The CP/M-style calls: an FCB names a file in the current directory of drive C: (drive byte 0
// or 3) by 8 + 3 blank-padded characters. An extended FCB puts FFh, five reserved bytes and an
// attribute before it. An open FCB keeps the number of its system file at 18h, marked at 19h,
// and the layer trusts nothing else in it: a forged number reaches only a file that is open.
constexpr uint8_t kOpenMark = 0xFC, kSearchMark = 0xFD;

struct Fcb {
    uint32_t at;        // the normal part
    uint8_t attribute;  // of an extended FCB, else 0
    bool extended;
};
Fcb fcb_at(uint32_t address) {
    if (peek8(address) == 0xFF) return {address + 7, peek8(address + 6), true};
    return {address, 0, false};
}
bool fcb_drive_ok(const Fcb& f) { return peek8(f.at) == 0 || peek8(f.at) == 3; }
std::string fcb_pattern(uint32_t at) {
    std::string form(11, ' ');
    for (uint32_t k = 0; k < 11; ++k) {
        uint8_t c = peek8(at + k);
        if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
        form[k] = static_cast<char>(c);
    }
    return form;
}
// NAME.EXT of an 11-character form, or empty when it holds a character no name may have.
std::string form_name(const std::string& form) {
    auto trimmed = [](std::string p) {
        while (!p.empty() && p.back() == ' ') p.pop_back();
        return p;
    };
    const std::string base = trimmed(form.substr(0, 8)), ext = trimmed(form.substr(8, 3));
    return dos_name(ext.empty() ? base : base + "." + ext);
}
uint16_t record_size(const Fcb& f) {
    uint16_t size = peek16(f.at + 0x0E);
    if (size == 0) {
        size = 128;
        poke16(f.at + 0x0E, size);
    }
    return size;
}
uint32_t random_record(const Fcb& f) {
    const uint32_t r = peek16(f.at + 0x21) | uint32_t{peek16(f.at + 0x23)} << 16;
    return record_size(f) >= 64 ? r & 0xFFFFFF : r;
}
void set_random_record(const Fcb& f, uint32_t r) {
    poke16(f.at + 0x21, r & 0xFFFF);
    if (record_size(f) >= 64) poke8(f.at + 0x23, static_cast<uint8_t>(r >> 16));
    else poke16(f.at + 0x23, static_cast<uint16_t>(r >> 16));
}
uint32_t sequential_record(const Fcb& f) { return peek16(f.at + 0x0C) * 128u + peek8(f.at + 0x20); }
void set_sequential_record(const Fcb& f, uint32_t r) {
    poke16(f.at + 0x0C, static_cast<uint16_t>(r / 128));
    poke8(f.at + 0x20, static_cast<uint8_t>(r % 128));
}
SystemFile* fcb_file(const Fcb& f) {
    if (peek8(f.at + 0x19) != kOpenMark) return nullptr;
    return system_file(peek8(f.at + 0x18));
}

// The entries of the current directory whose FCB form matches `pattern`: files, and
// directories when `directories`.
std::vector<Entry> fcb_matches(const std::string& pattern, bool directories) {
    std::vector<Entry> found;
    const std::string dir = host_path(cwd_host);
    for (const Entry& e : list_directory(dir)) {
        const std::string host = dir + "/" + e.host;
        if (!inside_root(host) || (is_directory(host) && !directories)) continue;
        if (fcb_match(pattern, fcb_form(e.dos))) found.push_back(e);
    }
    return found;
}

void fcb_opened(const Fcb& f, int number, int fd) {
    if (peek8(f.at) == 0) poke8(f.at, 3);
    poke16(f.at + 0x0C, 0);
    poke16(f.at + 0x0E, 128);
    uint32_t size = 0;
    uint16_t time = 0, date = 0;
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
        size = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
        dos_stamp(st.st_mtime, time, date);
    }
    poke16(f.at + 0x10, size & 0xFFFF);
    poke16(f.at + 0x12, static_cast<uint16_t>(size >> 16));
    poke16(f.at + 0x14, date);
    poke16(f.at + 0x16, time);
    poke8(f.at + 0x18, static_cast<uint8_t>(number));
    poke8(f.at + 0x19, kOpenMark);
}

// 0Fh open and 16h create: AL 00h, or FFh.
uint8_t fcb_open(const Fcb& f, bool create) {
    const std::string form = fcb_pattern(f.at + 1);
    const std::string name = form_name(form);
    if (!fcb_drive_ok(f) || name.empty() || form.find('?') != std::string::npos) return 0xFF;
    if (const DosDevice device = device_named(name); device != DosDevice::None) {
        const int n = open_system_file({kind_of(device), -1, 1, false, device});
        if (n < 0) return 0xFF;
        fcb_opened(f, n, -1);
        return 0;
    }
    const FilePath path = file_path(name);
    if (path.error || (path.exists && is_directory(path.host)) || (!create && !path.exists)) return 0xFF;
    int fd = ::open(path.host.c_str(), (create ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR) | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && !create) fd = ::open(path.host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0xFF;
    const int n = open_system_file({Kind::File, fd, 1, false});
    if (n < 0) {
        ::close(fd);
        return 0xFF;
    }
    fcb_opened(f, n, fd);
    return 0;
}

uint8_t fcb_close(const Fcb& f) {
    if (!fcb_file(f)) return 0xFF;
    release(peek8(f.at + 0x18));
    poke8(f.at + 0x19, 0);
    return 0;
}

// `count` records from `record` on, between the file and the DTA: AL 00h all, 01h none (end of
// file; for a write, the disk is full), 03h a partial last record, padded with zeros; `done`
// the records moved.
uint8_t fcb_transfer(const Fcb& f, uint32_t record, uint32_t count, bool write, uint32_t& done) {
    done = 0;
    SystemFile* file = fcb_file(f);
    if (!file) return 1;
    const uint32_t size = record_size(f);
    std::vector<uint8_t> buffer(uint64_t{size} * count);
    if (file->kind != Kind::File) {  // a device: NUL and the others read nothing, take everything
        if (write) {
            peek_bytes(dta, buffer.data(), static_cast<uint32_t>(buffer.size()));
            if (file->kind == Kind::Console) console_write(buffer.data(), buffer.size());
            else if (file->kind == Kind::Aux || file->kind == Kind::Error) err_bytes(buffer.data(), buffer.size());
            done = count;
            return 0;
        }
        return 1;
    }
    const off_t at = static_cast<off_t>(uint64_t{record} * size);
    if (write) {
        peek_bytes(dta, buffer.data(), static_cast<uint32_t>(buffer.size()));
        const ssize_t put = ::pwrite(file->fd, buffer.data(), buffer.size(), at);
        done = put > 0 ? static_cast<uint32_t>(put) / size : 0;
        struct stat st;
        if (fstat(file->fd, &st) == 0) {
            const uint32_t length = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
            poke16(f.at + 0x10, length & 0xFFFF);
            poke16(f.at + 0x12, static_cast<uint16_t>(length >> 16));
        }
        return done == count ? 0 : 1;
    }
    ssize_t got = ::pread(file->fd, buffer.data(), buffer.size(), at);
    if (got < 0) got = 0;
    if (got == 0) return 1;
    const uint32_t bytes = static_cast<uint32_t>(got);
    done = (bytes + size - 1) / size;
    std::fill(buffer.begin() + bytes, buffer.begin() + uint64_t{done} * size, 0);  // pad the last record
    poke_bytes(dta, buffer.data(), done * size);
    return bytes % size == 0 && done == count ? 0 : bytes % size == 0 ? 1 : 3;
}

// 13h: delete every file that matches; AL 00h when one was, else FFh.
uint8_t fcb_delete(const Fcb& f) {
    if (!fcb_drive_ok(f)) return 0xFF;
    bool any = false;
    const std::string dir = host_path(cwd_host);
    for (const Entry& e : fcb_matches(fcb_pattern(f.at + 1), false)) {
        if (device_named(e.dos) != DosDevice::None) continue;
        any |= ::unlink((dir + "/" + e.host).c_str()) == 0;
    }
    return any ? 0 : 0xFF;
}

// 17h: every file that matches the name at 01h takes the name at 11h, where a ? keeps the old
// name's character.
uint8_t fcb_rename(const Fcb& f) {
    if (!fcb_drive_ok(f)) return 0xFF;
    const std::string to = fcb_pattern(f.at + 0x11);
    bool any = false;
    const std::string dir = host_path(cwd_host);
    for (const Entry& e : fcb_matches(fcb_pattern(f.at + 1), false)) {
        const std::string old_form = fcb_form(e.dos);
        std::string new_form = to;
        for (size_t k = 0; k < 11; ++k)
            if (new_form[k] == '?') new_form[k] = old_form[k];
        const std::string name = form_name(new_form);
        if (name.empty() || device_named(name) != DosDevice::None) continue;
        std::string existing;
        if (find_entry(cwd_host, name, existing)) continue;  // DOS renames nothing onto a file
        any |= ::rename((dir + "/" + e.host).c_str(), (dir + "/" + lower(name)).c_str()) == 0;
    }
    return any ? 0 : 0xFF;
}

// 23h: the size in records (rounded up) in the random record; AL 00h, or FFh.
uint8_t fcb_size(const Fcb& f) {
    const std::string name = form_name(fcb_pattern(f.at + 1));
    if (!fcb_drive_ok(f) || name.empty()) return 0xFF;
    const FilePath path = file_path(name);
    struct stat st;
    if (path.error || !path.exists || stat(path.host.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0xFF;
    const uint64_t size = record_size(f);
    set_random_record(f, static_cast<uint32_t>((static_cast<uint64_t>(st.st_size) + size - 1) / size));
    return 0;
}

// 11h and 12h: the next match, as an unopened FCB in the DTA; the search's place kept in the
// FCB the program passed. A search for attribute 08h finds the volume label.
std::vector<std::string> fcb_search_dirs;

void put_found(const Fcb& f, const std::string& form, uint8_t attribute, uint16_t time, uint16_t date,
               uint32_t size) {
    uint32_t out = dta;
    if (f.extended) {
        poke8(out, 0xFF);
        for (uint32_t k = 1; k < 6; ++k) poke8(out + k, 0);
        poke8(out + 6, attribute);
        out += 7;
    }
    poke8(out, 3);
    for (uint32_t k = 0; k < 11; ++k) poke8(out + 1 + k, static_cast<uint8_t>(form[k]));
    poke8(out + 12, attribute);
    for (uint32_t k = 13; k < 23; ++k) poke8(out + k, 0);
    poke16(out + 23, time);
    poke16(out + 25, date);
    poke16(out + 27, 0);
    poke16(out + 29, size & 0xFFFF);
    poke16(out + 31, static_cast<uint16_t>(size >> 16));
}

uint8_t fcb_find(const Fcb& f, bool first) {
    if (!fcb_drive_ok(f)) return 0xFF;
    const std::string pattern = fcb_pattern(f.at + 1);
    if (first) {
        if (f.extended && (f.attribute & 0x08)) {  // the volume label
            std::string label = "X86RUN     ";
            if (!fcb_match(pattern, label)) return 0xFF;
            put_found(f, label, 0x08, 0, 0x0021, 0);
            return 0;
        }
        const std::string dir = host_path(cwd_host);
        uint16_t id = 0;
        while (id < fcb_search_dirs.size() && fcb_search_dirs[id] != dir) ++id;
        if (id == fcb_search_dirs.size()) fcb_search_dirs.push_back(dir);
        poke8(f.at + 0x18, kSearchMark);
        poke16(f.at + 0x19, id);
        poke16(f.at + 0x1B, 0);
    }
    if (peek8(f.at + 0x18) != kSearchMark || peek16(f.at + 0x19) >= fcb_search_dirs.size() ||
        fcb_search_dirs[peek16(f.at + 0x19)] != host_path(cwd_host))
        return 0xFF;
    const bool directories = f.extended && (f.attribute & 0x10);
    const std::vector<Entry> found = fcb_matches(pattern, directories);
    const uint16_t next = peek16(f.at + 0x1B);
    if (next >= found.size()) return 0xFF;
    const Entry& e = found[next];
    poke16(f.at + 0x1B, static_cast<uint16_t>(next + 1));
    struct stat st;
    const std::string host = host_path(cwd_host) + "/" + e.host;
    if (stat(host.c_str(), &st) != 0) return 0xFF;
    uint16_t time, date;
    dos_stamp(st.st_mtime, time, date);
    const bool dir = S_ISDIR(st.st_mode);
    uint8_t attribute = dir ? 0x10 : 0x20;
    if (!(st.st_mode & S_IWUSR)) attribute |= 0x01;
    const uint32_t size = dir ? 0 : st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
    put_found(f, fcb_form(e.dos), attribute, time, date, size);
    return 0;
}

}  // namespace

uint8_t fcb_open(uint32_t fcb, bool create) { return fcb_open(fcb_at(fcb), create); }
uint8_t fcb_close(uint32_t fcb) { return fcb_close(fcb_at(fcb)); }
uint8_t fcb_find(uint32_t fcb, bool first) { return fcb_find(fcb_at(fcb), first); }
uint8_t fcb_delete(uint32_t fcb) { return fcb_delete(fcb_at(fcb)); }
uint8_t fcb_rename(uint32_t fcb) { return fcb_rename(fcb_at(fcb)); }
uint8_t fcb_size(uint32_t fcb) { return fcb_size(fcb_at(fcb)); }
void fcb_set_random_record(uint32_t fcb) {
    const Fcb f = fcb_at(fcb);
    set_random_record(f, sequential_record(f));
}

uint8_t fcb_sequential(uint32_t fcb, bool write) {
    const Fcb f = fcb_at(fcb);
    uint32_t moved = 0;
    const uint32_t record = sequential_record(f);
    const uint8_t result = fcb_transfer(f, record, 1, write, moved);
    set_sequential_record(f, record + moved);
    return result;
}

uint8_t fcb_random(uint32_t fcb, bool write) {
    const Fcb f = fcb_at(fcb);
    uint32_t moved = 0;
    const uint32_t record = random_record(f);
    set_sequential_record(f, record);
    return fcb_transfer(f, record, 1, write, moved);
}

uint8_t fcb_random_block(uint32_t fcb, uint16_t& records, bool write) {
    const Fcb f = fcb_at(fcb);
    const uint32_t record = random_record(f);
    SystemFile* file = fcb_file(f);
    if (write && records == 0) {  // no records: the file's size is set to the record
        if (!file || file->kind != Kind::File ||
            ::ftruncate(file->fd, static_cast<off_t>(uint64_t{record} * record_size(f))) != 0)
            return 1;
        const uint32_t length = record * record_size(f);
        poke16(f.at + 0x10, length & 0xFFFF);
        poke16(f.at + 0x12, static_cast<uint16_t>(length >> 16));
        return 0;
    }
    uint32_t moved = 0;
    const uint8_t result = fcb_transfer(f, record, records, write, moved);
    set_random_record(f, record + moved);
    set_sequential_record(f, record + moved);
    records = static_cast<uint16_t>(moved);
    return result;
}

void root_space(uint64_t& free_bytes, uint64_t& total_bytes) {
    struct statvfs st;
    free_bytes = total_bytes = 0;
    if (statvfs(root_host.empty() ? "/" : root_host.c_str(), &st) != 0) return;
    free_bytes = uint64_t{st.f_bavail} * st.f_frsize;
    total_bytes = uint64_t{st.f_blocks} * st.f_frsize;
}

Parsed parse_file_name(const std::string& text, uint8_t control, uint8_t fcb[12]) {
    auto at = [&](size_t k) { return k < text.size() ? static_cast<uint8_t>(text[k]) : uint8_t{0}; };
    auto blank = [&](uint8_t c) { return c == ' ' || c == '\t'; };
    auto terminator = [&](uint8_t c) { return c < 0x21 || std::strchr(".\"/\\[]:|<>+=;,", c) != nullptr; };
    size_t k = 0;
    while (blank(at(k))) ++k;
    if ((control & 1) && at(k) && std::strchr(":.;,=+", at(k))) {
        ++k;
        while (blank(at(k))) ++k;
    }
    uint8_t result = 0;
    const uint8_t letter = static_cast<uint8_t>(at(k) & 0xDF);
    if (at(k + 1) == ':' && letter >= 'A' && letter <= 'Z') {
        fcb[0] = static_cast<uint8_t>(letter - 'A' + 1);
        if (letter > 'A' + 4) result = 0xFF;  // beyond LASTDRIVE
        k += 2;
    } else if (!(control & 2)) {
        fcb[0] = 0;
    }
    // A part of `width` characters from fcb[first]: * fills it with ?, and both are wild cards.
    auto part = [&](uint32_t first, uint32_t width, bool keep) {
        uint32_t n = 0;
        bool given = false;
        while (!terminator(at(k)) || at(k) == '*' || at(k) == '?') {
            uint8_t c = at(k++);
            given = true;
            if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
            if (c == '*') {
                while (n < width) fcb[first + n++] = '?';
                if (result == 0) result = 1;
                continue;
            }
            if (c == '?' && result == 0) result = 1;
            if (n < width) fcb[first + n++] = c;
        }
        if (given) {
            while (n < width) fcb[first + n++] = ' ';
        } else if (!keep) {
            for (uint32_t j = 0; j < width; ++j) fcb[first + j] = ' ';
        }
    };
    part(1, 8, control & 4);
    if (at(k) == '.') {
        ++k;
        part(9, 3, control & 8);
    } else if (!(control & 8)) {
        for (uint32_t j = 9; j < 12; ++j) fcb[j] = ' ';
    }
    // A wild card in a part that was kept counts as well.
    if (result == 0)
        for (uint32_t j = 1; j < 12; ++j)
            if (fcb[j] == '?') result = 1;
    return {static_cast<uint32_t>(k), result};
}

bool init_files(const std::string& root) {
    char resolved[PATH_MAX];
    if (!realpath(root.c_str(), resolved) || !is_directory(resolved)) {
        std::fprintf(stderr, "x86run: --root '%s' is no directory\n", root.c_str());
        return false;
    }
    root_host = resolved;
    if (root_host == "/") root_host.clear();  // every path below is built as root_host + "/" + ...
    cwd_host.clear();
    cwd_dos.clear();
    searches.clear();
    fcb_search_dirs.clear();
    for (SystemFile& f : system_files)
        if (f.kind == Kind::File) ::close(f.fd);
    system_files.assign(4, {});
    system_files[kAux] = {Kind::Aux, -1, 1, true, DosDevice::Aux};
    system_files[kCon] = {Kind::Console, -1, 1, true, DosDevice::Con};
    system_files[kPrn] = {Kind::Aux, -1, 1, true, DosDevice::Prn};
    system_files[kConError] = {Kind::Error, -1, 1, true, DosDevice::Con};
    return true;
}

void standard_handles(uint16_t process) {
    static const uint8_t standard[5] = {kCon, kCon, kConError, kAux, kPrn};
    const uint32_t table = handle_table(process);
    for (uint32_t h = 0; h < 5; ++h) {
        poke8(table + h, standard[h]);
        ++system_files[standard[h]].users;
    }
}

int redirected_read(uint16_t h) {
    SystemFile* f = handle(h);
    if (!f || f->kind == Kind::Console || f->kind == Kind::Error) return kConsoleHandle;
    if (f->kind != Kind::File) return -1;
    uint8_t c;
    for (;;) {
        const ssize_t got = ::read(f->fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        return got == 1 ? c : -1;
    }
}

int redirected_ready(uint16_t h) {
    SystemFile* f = handle(h);
    if (!f || f->kind == Kind::Console || f->kind == Kind::Error) return kConsoleHandle;
    if (f->kind != Kind::File) return 0;
    struct stat st;
    const off_t at = ::lseek(f->fd, 0, SEEK_CUR);
    return fstat(f->fd, &st) == 0 && at >= 0 && at < st.st_size ? 1 : 0;
}

bool redirected_write(uint16_t h, const uint8_t* p, size_t n) {
    SystemFile* f = handle(h);
    if (!f || f->kind == Kind::Console) return false;
    if (f->kind == Kind::Error || f->kind == Kind::Aux) err_bytes(p, n);
    if (f->kind != Kind::File) return true;
    for (size_t done = 0; done < n;) {
        const ssize_t put = ::write(f->fd, p + done, n - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        done += static_cast<size_t>(put);
    }
    return true;
}

void inherit_handles(uint16_t parent, uint16_t child) {
    const uint32_t from = handle_table(parent), to = handle_table(child);
    const uint16_t n = std::min(handle_count(parent), handle_count(child));
    for (uint16_t h = 0; h < n; ++h) {
        SystemFile* f = system_file(peek8(from + h));
        if (!f || !f->inheritable) continue;
        poke8(to + h, peek8(from + h));
        ++f->users;
    }
}

void close_handles_of(uint16_t process) {
    const uint16_t saved = psp;
    psp = process;
    for (uint16_t h = 0; h < handle_count(process); ++h)
        if (peek8(handle_table(process) + h) != 0xFF) close_handle(h);
    psp = saved;
}

uint16_t read_program(const std::string& dos_path, std::vector<uint8_t>& bytes, std::string& full_path) {
    const Resolved r = resolve(dos_path);
    if (r.error) return r.error;
    const FilePath f = file_path(dos_path);
    if (f.error) return f.error;
    if (!f.exists || is_directory(f.host)) return kFileNotFound;
    const int fd = ::open(f.host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno_error(errno);
    bytes.clear();
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (bytes.size() > 0x100000) break;  // more than the machine could hold
    }
    ::close(fd);
    full_path = "C:";
    for (const std::string& d : r.dir_dos) full_path += "\\" + d;
    full_path += "\\" + dos_name(r.last);
    return 0;
}

std::string dos_program_name(const std::string& host_path) {
    // Below the root: its DOS path, when every name on the way is a DOS name.
    char resolved[PATH_MAX];
    if (realpath(host_path.c_str(), resolved)) {
        const std::string r = resolved;
        if (r.size() > root_host.size() + 1 && r.compare(0, root_host.size(), root_host) == 0 && r[root_host.size()] == '/') {
            std::string dos = "C:";
            bool all = true;
            size_t start = root_host.size() + 1;
            while (start <= r.size() && all) {
                const size_t slash = r.find('/', start);
                const std::string name = host_dos_name(r.substr(start, slash - start));
                all = !name.empty();
                dos += "\\" + name;
                if (slash == std::string::npos) break;
                start = slash + 1;
            }
            if (all) return dos;
        }
    }
    const size_t slash = host_path.find_last_of('/');
    return "C:\\" + upper(slash == std::string::npos ? host_path : host_path.substr(slash + 1));
}

}  // namespace x86run::dos
