/*
 * Scans a NUL-terminated string once, appending each character as itself or as an escape. A lead
 * byte sets the length of a UTF-8 sequence, which is copied only when all of it passes; otherwise
 * that one byte is escaped and the scan resumes at the next.
 */
#include "quoted.h"

#include <cstdint>
#include <cstdio>

std::string quoted(const char* text) {
    std::string q;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s) {
        const unsigned char c = *s;
        if (c == '\\') {
            q += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            q += static_cast<char>(c);
        } else if (c == '\n') {
            q += "\\n";
        } else if (c == '\t') {
            q += "\\t";
        } else if (c == '\r') {
            q += "\\r";
        } else {
            // A UTF-8 sequence of 2-4 bytes, neither overlong nor a C1 control nor a surrogate.
            unsigned n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
            uint32_t cp = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
            for (unsigned i = 1; i < n; ++i) {
                // The terminator fails this test too, so a sequence cut short by the end of the
                // string is never read past it.
                if ((s[i] & 0xC0) != 0x80) {
                    n = 0;
                    break;
                }
                cp = cp << 6 | (s[i] & 0x3F);
            }
            // The lower bound of 0xA0 rejects C1 controls: C2 9B decodes to 0x9B and comes out as
            // \xc2\x9b.
            const bool well_formed = n != 0 && cp >= 0xA0 && !(cp >= 0xD800 && cp <= 0xDFFF) &&
                                     cp <= 0x10FFFF && !(n == 3 && cp < 0x800) &&
                                     !(n == 4 && cp < 0x10000);
            if (well_formed) {
                q.append(reinterpret_cast<const char*>(s), n);
                s += n;
                continue;
            }
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            q += hex;
        }
        ++s;
    }
    return q;
}

