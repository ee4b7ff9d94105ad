// x86vm as a process: what it prints on standard output and standard error, and its status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kProgram = X86VM_PATH;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

class Driver : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/x86vm-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Runs `shell_args` (already quoted) after the program, or `before | program` with a pipe.
    Outcome run(const std::string& shell_args, const std::string& before = "") {
        const std::string out = path("stdout"), err = path("stderr");
        std::string command = before.empty() ? "" : before + " | ";
        command += "'" + kProgram + "' " + shell_args + " > '" + out + "' 2> '" + err + "'";
        const int raw = std::system(command.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
    }

    std::string dir_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = text.find('\n', i);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(i, end - i));
        i = end + 1;
    }
    return lines;
}

bool is_fixed_point(const std::string& s) {
    double value = 0;
    char rest = 0;
    return !s.empty() && std::sscanf(s.c_str(), "%lf%c", &value, &rest) == 1 && s.find('.') != std::string::npos &&
           s.size() - s.find('.') == 7;
}

// The frame of every successful run: rate line, listing, disassembly time, sleep time with no
// line end. Returns the listing lines.
std::vector<std::string> check_frame(const Outcome& r) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.out.empty());
    EXPECT_NE(r.out.back(), '\n');
    std::vector<std::string> lines = lines_of(r.out);
    if (lines.size() < 3) {
        ADD_FAILURE() << "too few lines: " << r.out.substr(0, 200);
        return {};
    }
    const std::string& rate = lines.front();
    EXPECT_TRUE(is_fixed_point(rate)) << rate;
    EXPECT_EQ(rate.substr(rate.size() - 7), ".000000");
    EXPECT_GT(std::stod(rate), 1e6);
    EXPECT_TRUE(is_fixed_point(lines[lines.size() - 2])) << lines[lines.size() - 2];
    const std::string& sleep = lines.back();
    EXPECT_TRUE(is_fixed_point(sleep)) << sleep;
    EXPECT_NEAR(std::stod(sleep), 0.5, 0.1);
    return {lines.begin() + 1, lines.end() - 2};
}

TEST_F(Driver, ListsAFileBetweenTheRateAndTheTimeLines) {
    write_file(path("code.bin"), {0x90, 0x66, 0xB8, 0x78, 0x56, 0x34, 0x12, 0xF3, 0xA5});
    const std::vector<std::string> listing = check_frame(run("'" + path("code.bin") + "'"));
    EXPECT_EQ(listing, (std::vector<std::string>{"00000000:nop", "00000002:mov eax,12345678h",
                                                 "00000007:rep movsw"}));
}

TEST_F(Driver, EmptyFileListsNothing) {
    write_file(path("empty.bin"), {});
    EXPECT_TRUE(check_frame(run("'" + path("empty.bin") + "'")).empty());
}

TEST_F(Driver, ListsExactlyTheFirstMebibyteOfALargerFile) {
    // 1 MiB of nops ending in an instruction whose operand bytes lie past the buffer, then
    // bytes that must not be listed.
    std::vector<uint8_t> bytes(0x100000, 0x90);
    const uint8_t tail[] = {0x67, 0x66, 0xC7, 0x84};
    std::copy(std::begin(tail), std::end(tail), bytes.end() - 4);
    bytes.insert(bytes.end(), 1000, 0xF4);
    write_file(path("big.bin"), bytes);
    const std::vector<std::string> listing = check_frame(run("'" + path("big.bin") + "'"));
    ASSERT_EQ(listing.size(), 0x100000u - 4 + 1);
    EXPECT_EQ(listing.front(), "00000000:nop");
    EXPECT_EQ(listing[0xFFFFB], "000FFFFB:nop");
    EXPECT_EQ(listing.back(), "000FFFFE:mov dword ptr [eax+eax+0h],0h");
}

TEST_F(Driver, ReadsAPipeAsItComes) {
    const Outcome r = run("/dev/stdin", "printf '\\220\\353\\376'");
    EXPECT_EQ(check_frame(r), (std::vector<std::string>{"00000000:nop", "00000001:jmp 1h"}));
}

TEST_F(Driver, ReadsAtMostAMebibyteFromAPipe) {
    std::vector<uint8_t> bytes(0x100000 + 4096, 0x90);
    write_file(path("big.bin"), bytes);
    const std::vector<std::string> listing = check_frame(run("/dev/stdin", "cat '" + path("big.bin") + "'"));
    ASSERT_EQ(listing.size(), 0x100000u);
    EXPECT_EQ(listing.back(), "000FFFFF:nop");
}

TEST_F(Driver, NoArgumentPrintsUsageAndExitsWithTwo) {
    const Outcome r = run("");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: x86vm [-q] [-x] [-b 16|32] [-o ORIGIN] [-e SKIP] [-l LENGTH] [--] FILE\n");
    EXPECT_EQ(lines_of(r.err).size(), 1u);
}

TEST_F(Driver, ExtraArgumentsAreIgnored) {
    write_file(path("code.bin"), {0x90});
    const Outcome r = run("'" + path("code.bin") + "' more arguments");
    EXPECT_EQ(check_frame(r), (std::vector<std::string>{"00000000:nop"}));
}

TEST_F(Driver, UnreadableFilesAreReportedOnStandardError) {
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    write_file(path("locked.bin"), {0x90});
    ASSERT_EQ(chmod(path("locked.bin").c_str(), 0), 0);
    const bool root = geteuid() == 0;  // root reads the file whatever its mode
    struct Case {
        std::string file;
        std::string reason;
    };
    std::vector<Case> cases = {
        {path("missing.bin"), "No such file or directory"},
        {path("dir"), "Is a directory"},
    };
    if (!root) cases.push_back({path("locked.bin"), "Permission denied"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Outcome r = run("'" + c.file + "'");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "x86vm: cannot read '" + c.file + "': " + c.reason + "\n");
    }
}

TEST_F(Driver, ReadErrorIsReported) {
    // /proc/self/mem opens, cannot be sized by seeking to its end, and fails on read at
    // offset 0, where nothing is mapped.
    const Outcome r = run("/proc/self/mem");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "x86vm: cannot read '/proc/self/mem': Input/output error\n");
}

}  // namespace
