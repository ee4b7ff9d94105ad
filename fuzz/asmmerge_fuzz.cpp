// asmmerge's merger on an arbitrary list and arbitrary listed files (held in memory; a name
// picks one of the texts, or none, by its hash). Both modules keep their heads, every line that
// reaches them ends with CR LF, and a complete run closes both with "end".
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "merge.h"

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "asmmerge fuzz: %s\n", what);
    std::abort();
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void check_lines(std::string_view module) {
    if (!ends_with(module, "\r\n")) fault("a module whose last line has no CR LF");
    for (size_t i = module.find('\n'); i != std::string_view::npos; i = module.find('\n', i + 1))
        if (i == 0 || module[i - 1] != '\r') fault("a line end without its CR");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool list_exists = in.ConsumeIntegralInRange(0, 15) != 0;
    const std::string list = in.ConsumeRandomLengthString(4096);
    std::vector<std::string> texts;
    for (int n = in.ConsumeIntegralInRange(1, 4); n > 0; --n) texts.push_back(in.ConsumeRandomLengthString(4096));
    texts.push_back(in.ConsumeRemainingBytesAsString());

    // One slot more than there are texts: the names that hash to it cannot be opened.
    const asmmerge::FileLookup files = [&](const std::string& name) -> std::optional<std::string> {
        if (name == asmmerge::kListName) return list_exists ? std::optional<std::string>(list) : std::nullopt;
        const size_t slot = std::hash<std::string>{}(name) % (texts.size() + 1);
        if (slot == texts.size()) return std::nullopt;
        return texts[slot];
    };

    asmmerge::StringSink code, data_module;
    const asmmerge::MergeResult result = asmmerge::merge_modules(files, code, data_module);

    if (!starts_with(code.text, ".386\r\n.model flat,C\r\n\r\n.code\r\n\r\n")) fault("the code module lost its head");
    if (!starts_with(data_module.text, ".386\r\n.model flat,C\r\n\r\n.data\r\n")) fault("the data module lost its head");
    check_lines(code.text);
    check_lines(data_module.text);
    if (!list_exists && (result.complete || result.missing != asmmerge::kListName)) fault("a missing list not reported");
    // A line that is exactly "end" is never copied, so only a complete run ends with one.
    if (ends_with(code.text, "\r\nend\r\n") != result.complete ||
        ends_with(data_module.text, "\r\nend\r\n") != result.complete)
        fault("the closing lines do not match the result");
    if (!result.complete && result.missing.empty()) fault("a failed run that names no missing file");
    return 0;
}
