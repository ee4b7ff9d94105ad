// What the suite's metadata.json says about each form: its status and the flags that are
// compared after it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace metadata {

struct form {
    std::string status;          // "normal", "undocumented", "alias", "undefined", "fpu", ...
    uint16_t flags_mask = 0xFFFF;  // the flag bits the recorded processor defines for the form
};

// Form names as the data files use them: "00" for an opcode, "80.3" for an opcode with reg 3.
using forms = std::map<std::string, form>;

// Reads the "opcodes" object of a metadata text: each opcode's own "status" and "flags-mask",
// and each "reg" entry's under "OP.R". Other members are passed over. Returns false with a
// message on text that is not JSON or lacks "opcodes".
bool parse(const std::string& text, forms& out, std::string& error);
bool read_file(const std::string& path, forms& out, std::string& error);

// The entry for a form name, or an entry with status "unknown" when metadata has none.
form lookup(const forms& all, const std::string& name);

// The entry for one test of a form file: the form's own, or, for a file that mixes the reg
// values of an opcode whose entries exist only per reg (8F, C6, C7: reg 0 is the instruction,
// the rest undefined), the entry of the reg field of the test's ModRM byte.
form lookup(const forms& all, const std::string& name, const std::vector<uint8_t>& bytes);

}  // namespace metadata
