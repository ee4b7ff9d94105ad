#include "frame.h"

#include <charconv>

#include "console.h"

namespace gen {
namespace {

void append_decimal(std::string& out, uint32_t value) {
    // Ten digits hold the largest uint32_t, 4294967295, so the conversion cannot run out of room.
    char digits[10];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void append_hex2(std::string& out, unsigned value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += kDigits[(value >> 4) & 15];
    out += kDigits[value & 15];
}

void append_name_or_zero(std::string& out, const char* text) {
    if (text)
        out += text;
    else
        out += '0';
}

}  // namespace

std::string Flags::text() const {
    if (count_ == 0) return "0";
    std::string out = names_[0];
    for (unsigned k = 1; k < count_; ++k) {
        out += '+';
        out += names_[k];
    }
    return out;
}

Row pick(std::span<const Rule> rules, unsigned i) {
    for (const Rule& rule : rules) {
        // Both bounds are inclusive and the first match wins, so a special row must be listed
        // before a range that contains it.
        if (i < rule.first || i > rule.last) continue;
        return rule.make ? rule.make(split(i)) : rule.fixed;
    }
    return {};
}

std::string row_text(unsigned i, const Row& r) {
    std::string out = " /*";
    append_decimal(out, i);
    out += "(0x";
    append_hex2(out, i);
    out += ")*/ {";
    if (r.entry.name) {
        out += '"';
        out += r.entry.name;
        out += '"';
    } else {
        out += '0';
    }
    out += ',';
    out += r.flags.text();
    out += ',';
    append_decimal(out, r.operands);
    out += ',';
    append_name_or_zero(out, r.entry.op);
    out += ",0},";
    return out;
}

void write_row(unsigned i, const Row& r) { console::write_line(row_text(i, r)); }

int run(std::span<const Rule> rules) {
    return write_table([&](unsigned i) { return pick(rules, i); });
}

int run_group(const GroupTable& table) {
    return write_table([&](unsigned i) { return group_row(table, split(i)); });
}

}  // namespace gen
