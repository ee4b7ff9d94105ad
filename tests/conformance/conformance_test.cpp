// Runs the hardware-recorded single-instruction tests through the embedding interface and
// reports, per form file, what agrees with the recorded processor.
//
//   conformance_test DATA_DIR [--form NAME] [--show K] [--list-failures] [--expected FILE]
//
// Exit status: 0 when no counted test failed unexpectedly, 1 otherwise (or when the data
// cannot be read), 2 for a usage error, 77 when DATA_DIR is missing (the test is skipped).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "metadata.h"
#include "moo.h"

#ifndef CONFORMANCE_EXPECTED_FILE
// A build may define its own path. This default is relative, so it resolves against the working
// directory, and --expected replaces either at run time.
#define CONFORMANCE_EXPECTED_FILE "expected_differences.txt"
#endif

namespace fs = std::filesystem;

namespace {

constexpr int exit_skipped = 77;
// What remains of a file name without this suffix is the form name: "F6.1.MOO.gz" gives "F6.1",
// which is also the key looked up in the metadata.
constexpr const char* suffix = ".MOO.gz";

struct options {
    std::string data_dir;
    std::string form;
    // Upper limit on failures printed in detail over the whole run, not per form file; 0 prints
    // none.
    long show = 0;
    bool list_failures = false;
    std::string expected_file = CONFORMANCE_EXPECTED_FILE;
};

int usage() {
    std::fprintf(stderr,
                 "usage: conformance_test DATA_DIR [--form NAME] [--show K] [--list-failures] [--expected FILE]\n");
    return 2;
}

// An option that lacks its value falls through to the last branch and is refused, because its
// leading '-' keeps it from being taken as the data directory. A second positional argument is
// refused too, since data_dir is already filled.
bool parse_options(int argc, char** argv, options& o) {
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        const bool has_value = k + 1 < argc;
        if (a == "--form" && has_value) {
            o.form = argv[++k];
        } else if (a == "--show" && has_value) {
            char* end = nullptr;
            o.show = std::strtol(argv[++k], &end, 10);
            // strtol stops at the first character it cannot use, so "12x" leaves end on the 'x'
            // and is refused.
            if (*end || o.show < 0) return false;
        } else if (a == "--list-failures") {
            o.list_failures = true;
        } else if (a == "--expected" && has_value) {
            o.expected_file = argv[++k];
        } else if (!a.empty() && a[0] != '-' && o.data_dir.empty()) {
            o.data_dir = a;
        } else {
            return false;
        }
    }
    return !o.data_dir.empty();
}

// Lines of "HASH reason"; '#' starts a comment line.
bool read_expected(const std::string& path, std::map<std::string, std::string>& out) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "conformance_test: cannot read '%s'\n", path.c_str());
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Counting '\r' as blank lets an empty line of a CR LF file be skipped instead of being
        // read as a bad hash.
        const size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#') continue;
        const size_t space = line.find_first_of(" \t", start);
        std::string hash = line.substr(start, space == std::string::npos ? std::string::npos : space - start);
        // Folding to lower case first lets the digit check and the map keys deal with one
        // spelling. The cast is needed because tolower is undefined for negative char values.
        for (char& c : hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // One malformed line fails the whole read, and main then exits with 1, so a mistyped entry
        // cannot silently drop out of the list.
        if (hash.size() != 40 || hash.find_first_not_of("0123456789abcdef") != std::string::npos) {
            std::fprintf(stderr, "conformance_test: %s:%d: not a test hash: '%s'\n", path.c_str(), number, hash.c_str());
            return false;
        }
        const size_t reason = space == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", space);
        // A hash without a reason is still listed, with an empty text. When a hash occurs twice,
        // the later line's reason replaces the earlier one.
        out[hash] = reason == std::string::npos ? "" : line.substr(reason);
    }
    return true;
}

std::string bytes_text(const std::vector<uint8_t>& bytes) {
    std::string s;
    // Room for a space, two hex digits and the terminating zero.
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%s%02X", s.empty() ? "" : " ", b);
        s += buf;
    }
    return s;
}

// The forms held to the recorded processor: the documented ones, and the aliases and
// undocumented forms it executes (test as F6/F7 /1, shl as group 2 /6, salc, 82 as 80). The
// undefined codes, prefixes, the x87 and the 286 extension are run and shown, not counted.
bool counts(const std::string& status) {
    return status == "normal" || status == "alias" || status == "undocumented";
}

// Each test adds to exactly one of these five. Here expected means a counted test that failed and
// is listed; of the five, only failed affects the exit status.
struct tally {
    unsigned passed = 0, failed = 0, expected = 0, other_passed = 0, other_failed = 0;
    void add(const tally& t) {
        passed += t.passed;
        failed += t.failed;
        expected += t.expected;
        other_passed += t.other_passed;
        other_failed += t.other_failed;
    }
};

// What the whole run gathers beside the counts.
struct run_log {
    // Both references are bound to locals of main, which must outlive the log.
    const options& opt;
    const std::map<std::string, std::string>& expected;
    unsigned tests = 0, stale = 0;
    long shown = 0;
    // Hashes of the tests that ran, passed or not; main uses them to find list entries that match
    // no test.
    std::set<std::string> seen;
    std::vector<std::string> counted_failures;  // "hash form name"

    run_log(const options& o, const std::map<std::string, std::string>& e) : opt(o), expected(e) {}
};

// A null listed means the failure is not in the expected list; an empty string means it is listed
// without a reason.
void show_failure(const std::string& name, const moo::test& test, const std::string& status, const char* listed,
                  const std::vector<std::string>& diffs) {
    std::printf("FAIL %s #%u %s [%s%s]\n  bytes: %s\n  hash: %s\n", name.c_str(), test.index, test.name.c_str(),
                status.c_str(), listed ? ", listed as expected" : "", bytes_text(test.bytes).c_str(),
                test.hash_hex().c_str());
    if (listed) std::printf("  expected difference: %s\n", listed);
    std::printf("  initial: %s\n", harness::describe_initial(test).c_str());
    if (test.has_exception)
        std::printf("  recorded exception %u, flags pushed at %06X\n", test.exception, test.exception_flags_address);
    for (const std::string& d : diffs) std::printf("  %s\n", d.c_str());
}

// Runs every test of one form file and prints its line.
tally run_form(const std::string& name, const moo::file& data, const metadata::forms& forms, run_log& log) {
    tally t;
    for (const moo::test& test : data.tests) {
        // Looked up per test, not per file: a form without an entry of its own is resolved from
        // the instruction bytes, so status and flags mask may differ between tests of one file.
        const metadata::form form = metadata::lookup(forms, name, test.bytes);
        const bool counted = counts(form.status);
        const moo::port_traffic recorded = moo::decode_ports(test.cycles);
        const harness::outcome o = harness::run(test, recorded.reads);
        // This must follow every run, counted or not, because it also clears the memory that the
        // next harness::run needs to find zeroed.
        const std::vector<std::string> diffs = harness::compare_and_clean(test, form.flags_mask, o, recorded);
        const bool pass = diffs.empty();
        const std::string hash = test.hash_hex();
        ++log.tests;
        log.seen.insert(hash);
        const auto entry = log.expected.find(hash);
        // Points into the map's own string, which stays valid because the map is not changed
        // during the run. The null test, not the text, tells whether the hash is listed.
        const char* listed = entry != log.expected.end() ? entry->second.c_str() : nullptr;
        // Uncounted forms are checked here too. A stale entry is reported and tallied but does not
        // change the exit status.
        if (pass && listed) {
            std::printf("stale entry: %s %s #%u %s (passes now; listed as: %s)\n", hash.c_str(), name.c_str(),
                        test.index, test.name.c_str(), listed);
            ++log.stale;
        }
        if (counted) {
            // A pass counts as passed even when listed; a failure goes to expected when listed and
            // to failed otherwise.
            ++(pass ? t.passed : listed ? t.expected : t.failed);
            // Listed failures are included, so --list-failures prints the expected ones along with
            // the unexpected.
            if (!pass) log.counted_failures.push_back(hash + " " + name + " " + test.name);
        } else {
            ++(pass ? t.other_passed : t.other_failed);
        }
        if (!pass && log.shown < log.opt.show) {
            ++log.shown;
            show_failure(name, test, counted ? "counted" : form.status, listed, diffs);
        }
    }
    // A name with no entry of its own is labelled "by reg", as no single status covers its tests.
    const auto own = forms.find(name);
    std::printf("%-6s %-12s counted: %4u passed, %4u failed, %4u expected; not counted: %4u passed, %4u failed\n",
                name.c_str(), own != forms.end() ? own->second.status.c_str() : "by reg", t.passed, t.failed,
                t.expected, t.other_passed, t.other_failed);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    options opt;
    if (!parse_options(argc, argv, opt)) return usage();

    if (!fs::is_directory(opt.data_dir)) {
        std::printf("conformance: skipped: no test data at %s\n", opt.data_dir.c_str());
        return exit_skipped;
    }
    metadata::forms forms;
    std::string error;
    const std::string meta_path = (fs::path(opt.data_dir) / "metadata.json").string();
    if (!metadata::read_file(meta_path, forms, error)) {
        std::fprintf(stderr, "conformance_test: %s: %s\n", meta_path.c_str(), error.c_str());
        return 1;
    }
    std::map<std::string, std::string> expected;
    if (!read_expected(opt.expected_file, expected)) return 1;

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(opt.data_dir)) {
        const std::string file = entry.path().filename().string();
        // The strict comparison keeps a file named just ".MOO.gz" from becoming a form with an
        // empty name.
        if (file.size() > std::string(suffix).size() && file.ends_with(suffix))
            names.push_back(file.substr(0, file.size() - std::string(suffix).size()));
    }
    // Directory iteration has no specified order; sorting makes the output repeatable, including
    // which failures --show picks.
    std::sort(names.begin(), names.end());
    if (!opt.form.empty()) {
        if (std::find(names.begin(), names.end(), opt.form) == names.end()) {
            std::fprintf(stderr, "conformance_test: no form file %s%s in %s\n", opt.form.c_str(), suffix,
                         opt.data_dir.c_str());
            return 2;
        }
        names = {opt.form};
    }

    // One machine serves all the tests, so state left by one would reach the next unless it is
    // cleared or reloaded.
    if (!harness::init(error)) {
        std::fprintf(stderr, "conformance_test: %s\n", error.c_str());
        return 1;
    }

    const auto started = std::chrono::steady_clock::now();
    run_log log(opt, expected);
    tally total;
    unsigned unreadable = 0;
    uint32_t strays = 0;
    for (const std::string& name : names) {
        moo::file data;
        const std::string path = (fs::path(opt.data_dir) / (name + suffix)).string();
        // An unreadable file does not stop the others from running, but it makes the exit status
        // 1.
        if (!moo::read_file(path, data, error)) {
            std::printf("%-6s unreadable: %s\n", name.c_str(), error.c_str());
            ++unreadable;
            continue;
        }
        total.add(run_form(name, data, forms, log));
        // Bytes beyond the windows each test cleans, left by a run that still halted.
        if (const uint32_t n = harness::sweep_memory()) {
            std::printf("%-6s %u bytes were written outside every compared window (cleared)\n", name.c_str(), n);
            strays += n;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    harness::close();

    if (opt.list_failures)
        for (const std::string& f : log.counted_failures) std::printf("%s\n", f.c_str());
    // With --form only one file's hashes were seen, so entries for other forms would wrongly
    // appear unknown.
    if (opt.form.empty())
        for (const auto& [hash, reason] : expected)
            if (!log.seen.count(hash)) {
                std::printf("unknown entry: %s (%s) names no test in the data\n", hash.c_str(), reason.c_str());
                ++log.stale;
            }

    std::printf("conformance: %u passed, %u failed, %u expected differences, %u stale entries; "
                "not counted: %u passed, %u failed; %u tests in %zu files, %.2f s\n",
                total.passed, total.failed, total.expected, log.stale, total.other_passed, total.other_failed,
                log.tests, names.size(), seconds);
    if (unreadable) std::printf("conformance: %u form files could not be read\n", unreadable);
    if (strays) std::printf("conformance: %u bytes written outside the compared windows\n", strays);
    // Expected differences, stale entries and failures of uncounted forms leave the status at 0.
    return total.failed || unreadable || strays ? 1 : 0;
}
