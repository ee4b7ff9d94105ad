// Each instruction form run on the core and on Unicorn from the same random states; every
// register, segment, eip, the defined flags, all of guest memory and the port traffic must
// agree. A case is one instruction at cs:ip with hlt after it and at every place it may
// branch to, so both machines stop at the first hlt they meet (eip one past it). The same
// table runs in real mode (differential_test) and in protected mode with 32-bit code
// (protected_differential_test), where no prefix means 32-bit operands and addresses.
//
//   X86DIFF_CASES=N   cases per form (default 300)
//   X86DIFF_SHOW=K    mismatches printed in full per form (default 3)
//   X86DIFF_SEED=S    seed of the generator (default 1)
//   X86DIFF_CASE=I    run only case I of each selected form (as a report names it)
//   X86DIFF_PREFIXES=none,66,67,66+67   only these prefix combinations (default all)
//   --gtest_filter='*/add_Ev_Gv'   one form; '*/add_*' a family
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "cases.h"
#include "compare.h"
#include "engines.h"
#include "forms.h"
#include "machines.h"

namespace diff {
namespace {

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

uint64_t name_hash(const std::string& s) {
    uint64_t h = 0xCBF29CE484222325u;
    for (unsigned char ch : s) h = (h ^ ch) * 0x100000001B3u;
    return h;
}

uint8_t env_prefixes() {
    const char* v = std::getenv("X86DIFF_PREFIXES");
    if (!v || !*v) return p_all;
    uint8_t mask = 0;
    std::string s = std::string(v) + ",";
    for (size_t start = 0, comma; (comma = s.find(',', start)) != std::string::npos; start = comma + 1) {
        const std::string item = s.substr(start, comma - start);
        if (item == "none") mask |= p_none;
        else if (item == "66") mask |= p_66;
        else if (item == "67") mask |= p_67;
        else if (item == "66+67") mask |= p_6667;
    }
    return mask;
}

std::string hex_bytes(const uint8_t* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t k = 0; k < n; ++k) {
        std::snprintf(b, sizeof b, "%s%02X", k ? " " : "", p[k]);
        s += b;
    }
    return s;
}

}  // namespace

// Names the form where a test's parameter is shown.
void PrintTo(const form* f, std::ostream* os) { *os << f->name; }

namespace {

class differential : public ::testing::TestWithParam<const form*> {};

TEST_P(differential, agrees_with_unicorn) {
    machines& m = machines::get();
    ASSERT_TRUE(m.ok()) << m.error();
    const form& f = *GetParam();
    const uint64_t cases = env_number("X86DIFF_CASES", 300);
    const uint64_t show = env_number("X86DIFF_SHOW", 3);
    const uint64_t seed = env_number("X86DIFF_SEED", 1);
    const uint64_t only = env_number("X86DIFF_CASE", UINT64_MAX);
    const uint8_t allowed = env_prefixes();
    if (!(f.prefixes & allowed)) GTEST_SKIP() << f.name << " has none of the prefixes in X86DIFF_PREFIXES";
    uint64_t failed = 0, run = 0, shown = 0;
    std::map<std::string, std::pair<uint64_t, uint64_t>> by_prefix;  // failed, run
    for (uint64_t i = 0; i < cases; ++i) {
        if (only != UINT64_MAX && i != only) continue;
        test_case c;
        const uint64_t case_seed = name_hash(f.name) ^ (seed * 0x9E3779B97F4A7C15u) ^ (i << 20);
        ASSERT_TRUE(make_case(f, case_seed, m.uc.memory(), m.core.memory(), c, allowed))
            << f.name << ": no valid case " << i << " could be built";
        // The state and memory as they were given, for the report.
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> given;
        for (auto [lo, hi] : c.windows)
            given.push_back({lo, std::vector<uint8_t>(m.uc.memory() + lo, m.uc.memory() + hi)});
        const std::vector<std::string> d = m.run(c);
        ++run;
        auto& p = by_prefix[prefix_name(c)];
        ++p.second;
        if (d.empty()) continue;
        ++failed;
        ++p.first;
        if (shown >= show) continue;
        ++shown;
        std::string r = f.name + " case " + std::to_string(i) + " (X86DIFF_CASE=" + std::to_string(i) +
                        "), prefixes " + prefix_name(c) + "\n  bytes: " +
                        hex_bytes(c.code.data(), c.code.size()) + " (then F4)\n  before: " +
                        describe_state(c.start) + "\n";
        for (const auto& [lo, bytes] : given) {
            char b[32];
            std::snprintf(b, sizeof b, "  memory %05X:", lo);
            r += b + std::string(" ") + hex_bytes(bytes.data(), bytes.size()) + "\n";
        }
        r += "  differences (unicorn / core):\n";
        for (const std::string& line : d) r += "    " + line + "\n";
        ADD_FAILURE() << r;
    }
    std::string summary;
    for (const auto& [name, counts] : by_prefix)
        summary += " " + name + " " + std::to_string(counts.first) + "/" + std::to_string(counts.second);
    EXPECT_EQ(failed, 0u) << f.name << ": " << failed << " of " << run
                          << " cases disagree (failed/run by prefixes:" << summary << ")";
}

std::vector<const form*> form_pointers() {
    std::vector<const form*> v;
    for (const form& f : all_forms()) v.push_back(&f);
    return v;
}

INSTANTIATE_TEST_SUITE_P(forms, differential, ::testing::ValuesIn(form_pointers()),
                         [](const ::testing::TestParamInfo<const form*>& info) {
                             return info.param->name;
                         });

}  // namespace
}  // namespace diff
