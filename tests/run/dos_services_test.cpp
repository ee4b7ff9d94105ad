// The DOS layer's services called with plain values, as the INT 21h glue calls them: the file
// name parser of 29h, the confinement of names to the root, and the handle table of a process.
// The machine is only the guest memory the PSPs and handle tables live in; no program runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dos.h"

namespace {

using namespace x86run::dos;
namespace fs = std::filesystem;

// ---- 29h: a file name parsed into an FCB ----
struct ParseCase {
    const char* text;
    uint8_t control;
    const char* before;  // the FCB's drive and name before the call: drive as a digit, 11 characters
    const char* after;
    uint32_t taken;
    uint8_t result;
};

std::string fcb_text(const uint8_t fcb[12]) {
    return std::string(1, static_cast<char>('0' + fcb[0])) + std::string(reinterpret_cast<const char*>(fcb + 1), 11);
}

TEST(ParseFileName, FillsTheFcbAsTheControlBitsAsk) {
    static const ParseCase cases[] = {
        {"foo.txt", 0x00, "0???????????", "0FOO     TXT", 7, 0x00},
        {"  ;b:x*.c rest", 0x01, "0           ", "2X???????C  ", 9, 0x01},  // separators skipped
        {";foo", 0x00, "0           ", "0           ", 0, 0x00},  // not skipped without bit 0
        {"c:\\dir\\foo", 0x00, "0           ", "3           ", 2, 0x00},  // stops at the backslash
        {"z:foo", 0x00, "0           ", "JFOO        ", 5, 0xFF},          // beyond LASTDRIVE
        {"foo", 0x02, "3OLD     EXT", "3FOO        ", 3, 0x00},            // drive kept
        {".c", 0x04, "0KEEP    EXT", "0KEEP    C  ", 2, 0x00},             // name kept
        {"new", 0x08, "0KEEP    EXT", "0NEW     EXT", 3, 0x00},            // extension kept
        {"", 0x0E, "3A?      EXT", "3A?      EXT", 0, 0x01},               // a kept wild card counts
        {"abcdefghij.txtx", 0x00, "0           ", "0ABCDEFGHTXT", 15, 0x00},  // parts cut to 8 and 3
        {"fo?.b/x", 0x00, "0           ", "0FO?     B  ", 5, 0x01},
        {"*.*", 0x00, "0           ", "0???????????", 3, 0x01},
    };
    for (const ParseCase& c : cases) {
        uint8_t fcb[12];
        fcb[0] = static_cast<uint8_t>(c.before[0] - '0');
        std::memcpy(fcb + 1, c.before + 1, 11);
        const Parsed parsed = parse_file_name(c.text, c.control, fcb);
        EXPECT_EQ(fcb_text(fcb), c.after) << '"' << c.text << "\" control " << int{c.control};
        EXPECT_EQ(parsed.taken, c.taken) << c.text;
        EXPECT_EQ(parsed.result, c.result) << c.text;
    }
}

// ---- the services on a scratch root, with a process's handle table in guest memory ----
class DosServices : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/dos_services_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        scratch = pattern;
        root = scratch + "/root";
        outside = scratch + "/outside";
        fs::create_directories(root + "/sub");
        fs::create_directories(outside);
        write(root + "/inside.txt", "inside");
        write(root + "/sub/deep.txt", "deep");
        write(outside + "/secret.txt", "secret");
        fs::create_directory_symlink(outside, root + "/link");
        fs::create_symlink(outside + "/secret.txt", root + "/linkf.txt");
        ASSERT_EQ(VMn_Init(0x100000, 999, 9, 12), 1);
        init_blocks();
        ASSERT_TRUE(init_files(root));
        init_processes();
    }
    void TearDown() override {
        VMn_Close();
        fs::remove_all(scratch);
    }
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    static std::string contents(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // What lies outside the root, to show that nothing there changed.
    std::string outside_listing() const {
        std::string out;
        for (const auto& e : fs::recursive_directory_iterator(scratch)) {
            const std::string p = e.path().string();
            if (p.compare(0, root.size(), root) == 0) continue;
            out += p + (e.is_regular_file() ? ":" + contents(p) : "") + "\n";
        }
        return out;
    }
    uint8_t entry(uint16_t h) const { return peek8(linear(psp, 0x18) + h); }
    std::string read_all(uint16_t h) {
        uint8_t buffer[64];
        const Result r = read_file(h, buffer);
        EXPECT_EQ(r.error, 0);
        return std::string(reinterpret_cast<const char*>(buffer), r.value);
    }

    std::string scratch, root, outside;
};

// A DOS path walks the host folders name by name, case-insensitively, below the root only.
TEST_F(DosServices, NamesResolveBelowTheRoot) {
    struct Case {
        const char* path;
        uint16_t error;
    };
    static const Case cases[] = {
        {"INSIDE.TXT", 0},
        {"c:\\sub\\DEEP.txt", 0},
        {"sub/../inside.txt", 0},
        {"\\.\\SUB\\.\\deep.txt", 0},
        {"MISSING.TXT", kFileNotFound},
        {"BAD|NAME", kFileNotFound},
        {"NOWHERE\\DEEP.TXT", kPathNotFound},
        {"INSIDE.TXT\\DEEP.TXT", kPathNotFound},  // a file is no folder
        {"..\\OUTSIDE\\SECRET.TXT", kPathNotFound},
        {"SUB\\..\\..\\OUTSIDE\\SECRET.TXT", kPathNotFound},
        {"\\..\\OUTSIDE\\SECRET.TXT", kPathNotFound},
        {"D:INSIDE.TXT", kPathNotFound},
        {"LINK\\SECRET.TXT", kPathNotFound},  // a folder link that leads out
        {"LINKF.TXT", kPathNotFound},         // a file link that leads out
    };
    for (const Case& c : cases) {
        const Result r = open_file(c.path, 0);
        EXPECT_EQ(r.error, c.error) << c.path;
        if (!r.error) {
            EXPECT_EQ(close_file(static_cast<uint16_t>(r.value)).error, 0);
        }
        EXPECT_EQ(file_attributes(c.path).error, c.error) << c.path;
    }
    EXPECT_EQ(change_directory("LINK").error, kPathNotFound);
    EXPECT_EQ(change_directory("..").error, kPathNotFound);
}

// Whatever a call would make, remove or rename through a name that leads out is refused, and
// nothing outside the root changes.
TEST_F(DosServices, NothingOutsideTheRootChanges) {
    static const char* const escaping[] = {
        "..\\OUTSIDE\\SECRET.TXT", "..\\NEW.TXT", "SUB\\..\\..\\NEW.TXT", "LINK\\SECRET.TXT", "LINK\\NEW.TXT",
        "LINKF.TXT", "D:NEW.TXT",
    };
    const std::string before = outside_listing();
    for (const char* path : escaping) {
        EXPECT_EQ(create_file(path, false).error, kPathNotFound) << path;
        EXPECT_EQ(create_file(path, true).error, kPathNotFound) << path;
        EXPECT_EQ(delete_file(path).error, kPathNotFound) << path;
        EXPECT_EQ(make_directory(path).error, kPathNotFound) << path;
        EXPECT_EQ(remove_directory(path).error, kPathNotFound) << path;
        EXPECT_EQ(set_file_attributes(path, 0x01).error, kPathNotFound) << path;
        EXPECT_EQ(rename_file("INSIDE.TXT", path).error, kPathNotFound) << path;
        EXPECT_EQ(rename_file(path, "MOVED.TXT").error, kPathNotFound) << path;
        std::string made;
        EXPECT_EQ(create_temporary(std::string(path) + "\\", made).error, kPathNotFound) << path;
    }
    EXPECT_EQ(outside_listing(), before);
    EXPECT_EQ(contents(root + "/inside.txt"), "inside");
    EXPECT_FALSE(fs::exists(root + "/moved.txt"));
}

// Device names open the device wherever they stand and whatever their extension; no host
// file is made for them.
TEST_F(DosServices, DeviceNamesOpenDevices) {
    struct Case {
        const char* path;
        uint16_t information;
    };
    static const Case cases[] = {
        {"NUL", 0x8084}, {"sub\\nul.txt", 0x8084}, {"\\DEV\\CON", 0x80D3}, {"C:\\missing\\clock$", 0x8088},
        {"PRN.LST", 0x80C0}, {"com3", 0x80C0},
    };
    for (const Case& c : cases) {
        const Result r = create_file(c.path, false);
        ASSERT_EQ(r.error, 0) << c.path;
        EXPECT_EQ(handle_information(static_cast<uint16_t>(r.value)).value, c.information) << c.path;
        EXPECT_EQ(close_file(static_cast<uint16_t>(r.value)).error, 0);
    }
    const Result nul = open_file("NUL", 2);
    const uint8_t bytes[] = {'x', 'y'};
    EXPECT_EQ(write_file(static_cast<uint16_t>(nul.value), bytes).value, 2u);
    EXPECT_EQ(read_all(static_cast<uint16_t>(nul.value)), "");
    EXPECT_EQ(delete_file("NUL").error, kAccessDenied);
    EXPECT_FALSE(fs::exists(root + "/nul"));
    EXPECT_FALSE(fs::exists(root + "/sub/nul.txt"));
}

// The handle table: entries name system files, shared by duplicates, moved to redirect a
// standard handle, and a forged entry reaches nothing.
TEST_F(DosServices, HandleTableMapsHandlesToSystemFiles) {
    for (uint16_t h = 0; h < 5; ++h) EXPECT_NE(entry(h), 0xFF) << h;  // CON, CON, CON, AUX, PRN
    EXPECT_EQ(entry(0), entry(1));
    EXPECT_EQ(entry(5), 0xFF);

    const Result first = open_file("INSIDE.TXT", 2);
    ASSERT_EQ(first.error, 0);
    EXPECT_EQ(first.value, 5u);  // the lowest free handle
    const Result copy = duplicate_handle(5);
    ASSERT_EQ(copy.error, 0);
    EXPECT_EQ(copy.value, 6u);
    EXPECT_EQ(entry(6), entry(5));
    EXPECT_EQ(read_all(5), "inside");  // one file position for both handles
    EXPECT_EQ(seek_file(6, 1, 0).value, 6u);
    EXPECT_EQ(close_file(5).error, 0);
    EXPECT_EQ(entry(5), 0xFF);
    EXPECT_EQ(seek_file(6, 0, 2).value, 2u);  // the system file lives on through the copy
    EXPECT_EQ(read_all(6), "side");
    EXPECT_EQ(close_file(5).error, kBadHandle);

    // 46h onto standard output: what a shell does for `>`.
    const Result out = create_file("OUT.TXT", false);
    ASSERT_EQ(out.error, 0);
    EXPECT_EQ(force_duplicate(static_cast<uint16_t>(out.value), 1).error, 0);
    const uint8_t text[] = {'h', 'i'};
    EXPECT_EQ(write_file(1, text).value, 2u);
    EXPECT_EQ(contents(root + "/out.txt"), "hi");

    // An entry the program forged, a handle past the table, a bad seek origin.
    poke8(linear(psp, 0x18) + 9, 0xF0);
    uint8_t buffer[4];
    EXPECT_EQ(read_file(9, buffer).error, kBadHandle);
    EXPECT_EQ(write_file(20, text).error, kBadHandle);
    EXPECT_EQ(seek_file(6, 3, 0).error, kBadFunction);
    EXPECT_EQ(force_duplicate(6, 20).error, kBadHandle);
}

TEST_F(DosServices, HandleCountLimitsAndGrowsTheTable) {
    uint16_t opened = 0;
    Result r;
    while (!(r = open_file("INSIDE.TXT", 0)).error) ++opened;
    EXPECT_EQ(r.error, kTooManyFiles);
    EXPECT_EQ(opened, 15);  // 20 handles, 5 of them standard
    EXPECT_EQ(set_handle_count(10).error, kTooManyFiles);  // open handles above the new count
    ASSERT_EQ(set_handle_count(30).error, 0);
    EXPECT_EQ(peek16(linear(psp, 0x32)), 30);
    EXPECT_NE(peek16(linear(psp, 0x36)), psp);  // the table moved out of the PSP
    r = open_file("INSIDE.TXT", 0);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.value, 20u);
    EXPECT_EQ(read_all(20), "inside");
}

// An access the mode does not allow, and one DOS does not have.
TEST_F(DosServices, OpenModesAreChecked) {
    const Result reader = open_file("INSIDE.TXT", 0);
    ASSERT_EQ(reader.error, 0);
    const uint8_t text[] = {'x'};
    // A write on a handle opened for reading is refused, as DOS refuses it, and changes nothing.
    EXPECT_EQ(write_file(static_cast<uint16_t>(reader.value), text).error, kAccessDenied);
    EXPECT_EQ(contents(root + "/inside.txt"), "inside");
    EXPECT_EQ(open_file("INSIDE.TXT", 3).error, kBadAccess);
    EXPECT_EQ(open_file("SUB", 0).error, kAccessDenied);
    EXPECT_EQ(create_file("INSIDE.TXT", true).error, kFileExists);
}

}  // namespace
