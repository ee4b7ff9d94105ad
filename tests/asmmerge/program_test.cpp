// asmmerge as a process, in a directory of its own: the worked example and each way a module or
// the list can fail.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "process.h"
#include "text_lines.h"

namespace {

namespace fs = std::filesystem;

struct RunResult {
    int exit_status = -1;  // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Binary mode keeps CR LF as written. A file that cannot be opened reads as an empty string, so a
// test that cares whether a file is there must use exists().
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A failed ASSERT returns from this helper and not from the test that called it; the test goes on,
// but is marked as failed.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// A fresh working directory for each test; the program's standard streams go to files beside it.
class AsmMergeProgram : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "asmmerge_test_XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, so it needs a buffer it may
        // change, and pattern holds the real path afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        work_ = root_ / "work";
        fs::create_directory(work_);
    }

    void TearDown() override {
        // With an error code remove_all does not throw, so a failed clean-up does not fail the
        // test.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    void put(const std::string& name, const std::string& text) { write_file(work_ / name, text); }
    std::string get(const std::string& name) const { return read_file(work_ / name); }
    bool exists(const std::string& name) const { return fs::exists(work_ / name); }
    fs::path path(const std::string& name) const { return work_ / name; }

    // The program works in work_, so relative names in the list and the two modules are found
    // there, while an absolute name such as /dev/zero is taken as it is.
    RunResult run() const {
        const testproc::Outcome r = testproc::run({{ASMMERGE_PATH}, std::nullopt, testproc::Output::Captured, work_});
        return {r.status, r.out, r.err};
    }

    fs::path root_;
    fs::path work_;
};

TEST_F(AsmMergeProgram, WorkedExample) {
    // The list has CR LF ends, the sources have LF, and the last line of m2.asm has no end at all.
    // The modules must still come out with CR LF throughout.
    put("flist.txt", ";modules of x86vm\r\nm1.asm\r\nm2.asm\r\n");
    put("m1.asm", ".386\n.model flat,C\n.data\nx dd 0\n.code\nf1 proc\n ret\nf1 endp\n.data\ny dd 1\nend\nafter end\n");
    put("m2.asm", ".code\ng proc\ng endp\n.CODE\nend \nmore");

    const RunResult result = run();

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(get("asm_code.asm"),
              crlf_lines({".386", ".model flat,C", "", ".code", "", "", ";m1.asm", "f1 proc", " ret", "f1 endp",
                          "", ";m2.asm", "g proc", "g endp", ".CODE", "end ", "more", "end"}));
    EXPECT_EQ(get("asm_data.asm"), crlf_lines({".386", ".model flat,C", "", ".data", "", ";m1.asm", "x dd 0",
                                               "y dd 1", "", ";m2.asm", "end"}));
}

TEST_F(AsmMergeProgram, ReplacesExistingModules) {
    put("flist.txt", "");
    // Far longer than the new module, so old text would remain after "end" if the file were
    // overwritten without being cut or replaced.
    put("asm_code.asm", std::string(10000, 'o'));
    put("asm_data.asm", std::string(10000, 'o'));
    EXPECT_EQ(run().exit_status, 0);
    EXPECT_EQ(get("asm_code.asm"), kCodeHead + crlf_lines({"end"}));
    EXPECT_EQ(get("asm_data.asm"), kDataHead + crlf_lines({"end"}));
}

// A run that ends in a run-time error leaves the modules of the run before it, and nothing
// beside them.
TEST_F(AsmMergeProgram, FailedRunLeavesTheModulesAsTheyWere) {
    // m.asm is merged before /dev/zero is read, so the run already has output of its own when it
    // fails. /dev/zero never yields an LF, and its endless line brings the error.
    put("flist.txt", "m.asm\n/dev/zero\n");
    put("m.asm", ".code\nf proc\n");
    put("asm_code.asm", "previous code\n");
    put("asm_data.asm", "previous data\n");

    const RunResult result = run();

    EXPECT_EQ(result.exit_status, 203);
    EXPECT_EQ(result.err, "Runtime error 203 at reading /dev/zero.\n");
    EXPECT_EQ(get("asm_code.asm"), "previous code\n");
    EXPECT_EQ(get("asm_data.asm"), "previous data\n");
    // The whole directory is compared, so a temporary file left behind by the run would show as an
    // extra name. The names are sorted because directory_iterator promises no order.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(work_)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"asm_code.asm", "asm_data.asm", "flist.txt", "m.asm"}));
}

TEST_F(AsmMergeProgram, CopiesALongLineWhole) {
    const std::string long_line(70000, 'l');  // longer than any internal block
    put("flist.txt", "m.asm");
    put("m.asm", ".code\n" + long_line + "\nend");
    EXPECT_EQ(run().exit_status, 0);
    EXPECT_EQ(get("asm_code.asm"), kCodeHead + crlf_lines({"", ";m.asm", long_line, "end"}));
}

// Unlike a run-time error, a missing list does leave new modules, holding their heads. The message
// goes to standard output and the status is 1.
TEST_F(AsmMergeProgram, MissingListLeavesHeadsOnly) {
    const RunResult result = run();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "Brak:flist.txt\r\n");
    EXPECT_EQ(get("asm_code.asm"), kCodeHead);
    EXPECT_EQ(get("asm_data.asm"), kDataHead);
}

TEST_F(AsmMergeProgram, MissingListedFileStopsWithoutEnd) {
    put("flist.txt", "a.asm\n ;x\nb.asm\n");
    put("a.asm", ".code\nfa proc\n");
    put("b.asm", ".code\nfb proc\n");

    const RunResult result = run();

    EXPECT_EQ(result.exit_status, 1);
    // The blank after the colon is part of the file name " ;x"; the message adds none of its own.
    EXPECT_EQ(result.out, "Brak: ;x\r\n");
    EXPECT_EQ(get("asm_code.asm"), kCodeHead + crlf_lines({"", ";a.asm", "fa proc"}));
    // a.asm has no data section, but its title is in the data module too.
    EXPECT_EQ(get("asm_data.asm"), kDataHead + crlf_lines({"", ";a.asm"}));
}

TEST_F(AsmMergeProgram, DirectoryIsAFileThatCannotBeOpened) {
    // In the first round the list itself is a directory; in the second the list is a proper file
    // that names one.
    for (const char* name : {"flist.txt", "sub"}) {
        SCOPED_TRACE(name);
        std::error_code ignored;
        // The first round leaves flist.txt behind as a directory, which put() could not open for
        // writing.
        fs::remove_all(path("flist.txt"), ignored);
        if (std::string(name) == "sub") put("flist.txt", "sub\n");
        fs::create_directory(path(name));

        const RunResult result = run();

        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "Brak:" + std::string(name) + "\r\n");
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(AsmMergeProgram, UnreadableListedFileIsMissing) {
    // Root may read a file whatever its permission bits say, so the merge would succeed.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
    put("flist.txt", "secret.asm\n");
    put("secret.asm", ".code\nhidden\n");
    fs::permissions(path("secret.asm"), fs::perms::none);
    const RunResult result = run();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "Brak:secret.asm\r\n");
}

TEST_F(AsmMergeProgram, CodeModuleThatCannotBeCreatedEndsSilently) {
    put("flist.txt", "");
    // A directory under the module's name keeps the program from creating the file, even when the
    // tests run as root.
    fs::create_directory(path("asm_code.asm"));
    const RunResult result = run();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    // The code module comes first, and when it cannot be created the data module is not attempted.
    EXPECT_FALSE(exists("asm_data.asm"));
}

TEST_F(AsmMergeProgram, DataModuleThatCannotBeCreatedLeavesCodeHead) {
    put("flist.txt", "");
    fs::create_directory(path("asm_data.asm"));
    const RunResult result = run();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    // The counterpart of the case above: by the time the data module fails, the code module is in
    // place with its head, and it stays there.
    EXPECT_EQ(get("asm_code.asm"), kCodeHead);
}

TEST_F(AsmMergeProgram, FailedWriteIsReportedNotSuccess) {
    // Both modules are small enough to be written only when they are closed.
    for (const char* module : {"asm_code.asm", "asm_data.asm"}) {
        SCOPED_TRACE(module);
        std::error_code ignored;
        // Clears what the round before left. remove() deletes the link itself and not the device
        // it points to, and create_symlink below would throw if its name were still taken.
        fs::remove(path("asm_code.asm"), ignored);
        fs::remove(path("asm_data.asm"), ignored);
        put("flist.txt", "m.asm\n");
        put("m.asm", ".code\nf proc\n.data\nv dd 0\n");
        // /dev/full can be opened, but writes to it fail as on a full disk. The program reaches it
        // through the link under the module's name.
        fs::create_symlink("/dev/full", path(module));

        const RunResult result = run();

        // Status 101 stands for a failed write and 203 for a source line that is too long; the
        // message names the module, so each round shows which of the two failed.
        EXPECT_EQ(result.exit_status, 101);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Runtime error 101 at writing " + std::string(module) + ".\n");
    }
}

}  // namespace
