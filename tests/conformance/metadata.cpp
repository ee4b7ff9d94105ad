// A JSON reader just large enough for metadata.json: values are parsed in full (so malformed
// text is caught anywhere), but only objects, strings and numbers are kept.
#include "metadata.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

namespace metadata {

namespace {

// Which field holds data depends on kind: num for a number, str for a string, keys and values for
// an object. Booleans and arrays record nothing but their kind.
struct value {
    enum kind_t { null, boolean, number, string, array, object } kind = null;
    double num = 0;
    std::string str;
    // Object members in text order: keys[i] names values[i]. (A vector of pairs holding the
    // type being defined is not allowed; a vector of it alone is.)
    std::vector<std::string> keys;
    std::vector<value> values;

    // Returns null when the key is absent, and also for a value that is not an object, since its
    // keys are empty. With duplicate keys the first one wins.
    const value* get(const std::string& key) const {
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key) return &values[i];
        return nullptr;
    }
};

// Recursive descent over s, which is held by reference and must outlive the parser. On success
// each reading method leaves pos just past what it consumed; on failure it returns false, and the
// callers pass that up unchanged.
struct parser {
    const std::string& s;
    size_t pos = 0;
    std::string error;

    // Keeps only the first message. The constant false lets a caller report and leave in one
    // statement.
    bool fail(const char* what) {
        if (error.empty()) error = std::string(what) + " at offset " + std::to_string(pos);
        return false;
    }
    void space() {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r'))
            ++pos;
    }
    bool literal(const char* word) {
        const std::string w = word;
        // compare stops at the end of the text, so a cut-off "tru" is unequal rather than read
        // past the end.
        if (s.compare(pos, w.size(), w) != 0) return fail("unknown literal");
        pos += w.size();
        return true;
    }

    // Expects pos on the opening quote and leaves it after the closing one; serves member names as
    // well as string values.
    bool string_body(std::string& out) {
        ++pos;  // the opening quote
        while (pos < s.size() && s[pos] != '"') {
            char c = s[pos++];
            if (c == '\\') {
                // A backslash as the last character leaves the loop and ends in the unterminated
                // string error below.
                if (pos >= s.size()) break;
                const char e = s[pos++];
                switch (e) {
                    case 'n': c = '\n'; break;
                    case 't': c = '\t'; break;
                    case 'r': c = '\r'; break;
                    case 'b': c = '\b'; break;
                    case 'f': c = '\f'; break;
                    case 'u':
                        // Names in metadata are ASCII; other code points are kept as '?'.
                        if (pos + 4 > s.size()) return fail("short \\u escape");
                        c = static_cast<char>(std::strtoul(s.substr(pos, 4).c_str(), nullptr, 16));
                        if (static_cast<unsigned char>(c) > 0x7F) c = '?';
                        pos += 4;
                        break;
                    default: c = e;  // \" \\ \/
                }
            }
            out += c;
        }
        if (pos >= s.size()) return fail("unterminated string");
        ++pos;
        return true;
    }

    bool parse_value(value& v, int depth) {
        // Bounds the recursion, so deeply nested text yields an error instead of exhausting the
        // stack. The root has depth 0.
        if (depth > 64) return fail("nesting too deep");
        space();
        if (pos >= s.size()) return fail("unexpected end");
        const char c = s[pos];
        if (c == '{') {
            v.kind = value::object;
            ++pos;
            space();
            // The empty object is accepted only here. After a comma the loop insists on another
            // name, so {"a":1,} is an error.
            if (pos < s.size() && s[pos] == '}') return ++pos, true;
            for (;;) {
                space();
                if (pos >= s.size() || s[pos] != '"') return fail("expected a member name");
                std::string key;
                if (!string_body(key)) return false;
                space();
                if (pos >= s.size() || s[pos] != ':') return fail("expected ':'");
                ++pos;
                value member;
                if (!parse_value(member, depth + 1)) return false;
                // Name and value are added together once the value has parsed, which keeps keys
                // and values the same length, as get requires.
                v.keys.push_back(std::move(key));
                v.values.push_back(std::move(member));
                space();
                if (pos < s.size() && s[pos] == ',') { ++pos; continue; }
                if (pos < s.size() && s[pos] == '}') return ++pos, true;
                return fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            v.kind = value::array;
            ++pos;
            space();
            if (pos < s.size() && s[pos] == ']') return ++pos, true;
            for (;;) {
                value item;  // array items are not needed, only checked
                if (!parse_value(item, depth + 1)) return false;
                space();
                if (pos < s.size() && s[pos] == ',') { ++pos; continue; }
                if (pos < s.size() && s[pos] == ']') return ++pos, true;
                return fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            v.kind = value::string;
            return string_body(v.str);
        }
        // The comma operator sets the kind first and then returns the result of literal. For null
        // the default kind already fits.
        if (c == 't') return v.kind = value::boolean, literal("true");
        if (c == 'f') return v.kind = value::boolean, literal("false");
        if (c == 'n') return literal("null");
        char* end = nullptr;
        // The terminating zero of c_str() stops strtod at the end of the text; an unmoved end
        // means that no number starts here.
        v.num = std::strtod(s.c_str() + pos, &end);
        if (end == s.c_str() + pos) return fail("unexpected character");
        v.kind = value::number;
        pos = static_cast<size_t>(end - s.c_str());
        return true;
    }
};

// An opcode's or reg entry's own fields; absent fields keep the defaults.
form form_of(const value& v) {
    form f;
    if (const value* st = v.get("status"); st && st->kind == value::string) f.status = st->str;
    // The range is tested before the cast because converting an out-of-range double to uint16_t is
    // undefined. A mask outside 0 to 65535 is ignored and the default stays.
    if (const value* m = v.get("flags-mask"); m && m->kind == value::number && m->num >= 0 && m->num <= 0xFFFF)
        f.flags_mask = static_cast<uint16_t>(m->num);
    return f;
}

}  // namespace

bool parse(const std::string& text, forms& out, std::string& error) {
    out.clear();
    parser p{text, 0, {}};
    value root;
    if (!p.parse_value(root, 0)) {
        error = p.error;
        return false;
    }
    p.space();
    // The text must hold a single value: "{} x" fails at offset 3.
    if (p.pos != text.size()) {
        error = "text after the JSON value at offset " + std::to_string(p.pos);
        return false;
    }
    const value* opcodes = root.kind == value::object ? root.get("opcodes") : nullptr;
    if (!opcodes || opcodes->kind != value::object) {
        error = "no \"opcodes\" object";
        return false;
    }
    for (size_t i = 0; i < opcodes->keys.size(); ++i) {
        const std::string& op = opcodes->keys[i];
        const value& entry = opcodes->values[i];
        if (entry.kind != value::object) continue;
        // An opcode without a status gets no entry under its own name, which is what sends lookup
        // on to the entries per reg value stored below as "F6.1".
        if (entry.get("status")) out[op] = form_of(entry);
        if (const value* regs = entry.get("reg"); regs && regs->kind == value::object)
            for (size_t j = 0; j < regs->keys.size(); ++j)
                if (regs->values[j].kind == value::object)
                    out[op + "." + regs->keys[j]] = form_of(regs->values[j]);
    }
    return true;
}

bool read_file(const std::string& path, forms& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str(), out, error);
}

// An unlisted form gets the status "unknown", which the test program does not count, and a mask
// that leaves no flag out.
form lookup(const forms& all, const std::string& name) {
    const auto it = all.find(name);
    if (it != all.end()) return it->second;
    return form{"unknown", 0xFFFF};
}

form lookup(const forms& all, const std::string& name, const std::vector<uint8_t>& bytes) {
    // An entry under the plain name wins, and the bytes are then not examined.
    if (all.count(name)) return all.at(name);
    size_t k = 0;
    // The recorded processor's prefixes: segment overrides, lock, repne and rep.
    while (k < bytes.size() && (bytes[k] == 0x26 || bytes[k] == 0x2E || bytes[k] == 0x36 || bytes[k] == 0x3E ||
                                bytes[k] == 0xF0 || bytes[k] == 0xF2 || bytes[k] == 0xF3))
        ++k;
    // Both the opcode at k and the byte after it are needed; with fewer bytes the result is the
    // "unknown" form.
    if (k + 1 >= bytes.size()) return lookup(all, name);
    // Bits 3 to 5 of the ModR/M byte select the entry. For name "F6" and bytes 2E F6 C8, k is 1,
    // C8 >> 3 is 19 hex, and its low three bits give 1, hence "F6.1".
    return lookup(all, name + "." + std::to_string((bytes[k + 1] >> 3) & 7));
}

}  // namespace metadata
