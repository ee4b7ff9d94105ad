// Every consumer of an instruction's bytes held to the one layout: for every row of the tables
// that decodes an operation (every ModRM byte of the ModRM and group tables), without and with
// 0x66 and 0x67, the length the stream-order reader gives is the length the machine loop
// consumes, the trace hook's, the listing's, and Unicorn's.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core.h"
#include "disasm.h"
#include "layout.h"

#include <unistd.h>

#include <cstdlib>

#if X86_HAVE_UNICORN
#include <unicorn/unicorn.h>
#endif

namespace {

// An instruction to measure: its bytes (prefixes, walked bytes, then the tail that its SIB,
// displacement and immediates are read from).
struct Form {
    std::vector<uint8_t> bytes;
    uint32_t prefixes;
    int modrm = -1;  // the ModRM byte, where the last walked table is indexed by one
    bool sib_tail = false;
};

struct Row {
    std::vector<uint8_t> walked;
    bool ends_in_modrm;
};

// The bytes after the walk. Zeros: relative transfers land on the next instruction, so the
// machine's eip shows what it consumed. The second tail starts with the SIB byte 25h (base 5:
// with mod 0 a 32-bit displacement follows).
constexpr uint8_t kTails[2][12] = {{0}, {0x25}};

bool is_prefix(const OpEntry& e) { return e.op == 0 && !e.next && (e.flags & (F_PFXMASK | F_DP | F_AP)); }

// The walked bytes of every row that ends a walk with an operation, from `table`.
void collect_rows(const OpEntry* table, std::vector<uint8_t>& path, std::vector<Row>& rows) {
    for (unsigned b = 0; b < 256; ++b) {
        const OpEntry& e = table[b];
        if (table == mainoptab && is_prefix(e)) continue;
        path.push_back(static_cast<uint8_t>(b));
        if (e.next) collect_rows(e.next, path, rows);
        else if (e.op != 0) rows.push_back({path, table != mainoptab && table != extoptab});
        path.pop_back();
    }
}

std::vector<Form> every_form() {
    std::vector<Row> rows;
    std::vector<uint8_t> path;
    collect_rows(mainoptab, path, rows);
    const std::vector<uint8_t> prefix_sets[] = {{}, {0x66}, {0x67}, {0x66, 0x67}};
    std::vector<Form> forms;
    for (const auto& row : rows)
        for (const auto& prefixes : prefix_sets)
            for (const auto& tail : kTails) {
                Form f{prefixes, static_cast<uint32_t>(prefixes.size())};
                f.bytes.insert(f.bytes.end(), row.walked.begin(), row.walked.end());
                f.bytes.insert(f.bytes.end(), std::begin(tail), std::end(tail));
                if (row.ends_in_modrm) f.modrm = row.walked.back();
                f.sib_tail = tail[0] != 0;
                forms.push_back(std::move(f));
            }
    return forms;
}

std::string hex(const std::vector<uint8_t>& bytes, uint32_t n) {
    std::string s;
    char b[4];
    for (uint32_t k = 0; k < n && k < bytes.size(); ++k) {
        std::snprintf(b, sizeof b, "%02X ", bytes[k]);
        s += b;
    }
    return s;
}

constexpr auto kMachineSizes = decode_size_table<vm_address_size_of>();
constexpr auto kListingSizes = decode_size_table<disasm_address_size_of>();

// The reader's length at the machine's sizes (mode 0), or at the listing's for `mode`.
uint32_t reader_length(const Form& f, bool listing_sizes = false, uint8_t mode = 0) {
    const DecodeSizes* sizes = listing_sizes ? kListingSizes[mode].data() : kMachineSizes[mode].data();
    const InstructionRead r = read_instruction([&f](uint32_t k) { return f.bytes[k]; }, sizes);
    return r.complete ? r.layout.length() : 0;
}

struct NullSink final : ListingSink {
    void write(const char*, size_t) override {}
};

// The listing's length: its passes over the prefixes and the instruction, and where it stopped.
uint32_t listing_length(const Form& f, uint8_t mode = 0) {
    NullSink sink;
    ListingCursor cursor;
    flags = 0;
    wordsize = mode;
    const uint32_t size = static_cast<uint32_t>(f.bytes.size());
    DisasmPiece(f.bytes.data(), 0, size, f.prefixes + 1, ListingOptions{}, cursor, true, sink);
    wordsize = 0;
    return static_cast<uint32_t>(cursor.next);
}

// The machine, one instruction per form from the same registers. Interrupts and exceptions are
// served by the host, so that int n resumes after itself and a fault stays on its instruction.
class Machine {
public:
    static constexpr uint16_t kCodeSegment = 0x1000, kStackSegment = 0x2000;
    static constexpr uint32_t kIp = 0x8000;

    Machine() {
        ok_ = VMn_Init(0x200000, 1000000, 1000000, 12) == 1;
        for (uint32_t v = 0; v < 256; ++v) VMn_SetIntHandler(v, serve, this);
        VMn_HandleExceptions(1);
        VMn_SetTraceHook(on_trace, this);
    }
    ~Machine() {
        VMn_SetTraceHook(nullptr, nullptr);
        for (uint32_t v = 0; v < 256; ++v) VMn_SetIntHandler(v, nullptr, nullptr);
        VMn_HandleExceptions(0);
        VMn_Close();
    }
    bool ok() const { return ok_; }

    struct Run {
        uint32_t traced;
        uint32_t consumed;  // 0 where the instruction did not end on its successor
    };

    Run run(const Form& f) {
        std::memcpy(vmmemaddr + kCodeSegment * 16 + kIp, f.bytes.data(), f.bytes.size());
        for (uint32_t& r : cpuregs) r = 1;  // cx = 1: loop and rep fall through after one pass
        cpuregs[4] = 0x8000;
        std::memset(cpusregs, 0, sizeof cpusregs);
        cpusregs[1] = kCodeSegment;
        cpusregs[2] = kStackSegment;
        eip = kIp;
        eflags = 2;
        vmhalted = 0;
        traced_ = 0;
        faulted_ = false;
        VMn_Run(1);
        const bool on_successor =
            cpusregs[1] == kCodeSegment && eip > kIp && eip <= kIp + kMaxInstructionBytes;
        return {traced_, on_successor && !faulted_ ? eip - kIp : 0};
    }

private:
    static void on_trace(void* self, uint16_t, uint32_t, const uint8_t*, uint32_t length) {
        static_cast<Machine*>(self)->traced_ = length;
    }
    static int serve(void* self, uint32_t) {
        // An exception leaves eip on the instruction; int n after it (either is seen in eip).
        Machine* m = static_cast<Machine*>(self);
        if ((eip & 0xFFFF) == kIp) m->faulted_ = true;
        return VM_INT_DONE;
    }
    bool ok_ = false;
    uint32_t traced_ = 0;
    bool faulted_ = false;
};

#if X86_HAVE_UNICORN
// Unicorn's length: the size its code hook reports for the first instruction.
class Unicorn {
public:
    Unicorn() {
        if (uc_open(UC_ARCH_X86, UC_MODE_16, &uc_) != UC_ERR_OK) return;
        void* const callback = reinterpret_cast<void*>(on_code);
        ok_ = uc_mem_map(uc_, 0, 0x200000, UC_PROT_ALL) == UC_ERR_OK &&
              uc_hook_add(uc_, &hook_, UC_HOOK_CODE, callback, this, 1, 0) == UC_ERR_OK;
    }
    ~Unicorn() {
        if (uc_) uc_close(uc_);
    }
    bool ok() const { return ok_; }

    // 0 where Unicorn decodes no instruction there. Each form goes to an address of its own
    // (Unicorn keeps what it translated), the region flushed once when it is used up.
    uint32_t length(const Form& f) {
        if (next_ + kSlot > kRegionEnd || ++since_flush_ == kFlushEvery) {
            since_flush_ = 0;
            uc_ctl_remove_cache(uc_, kRegionStart, kRegionEnd);
            next_ = kRegionStart;
        }
        const uint64_t at = next_;
        next_ += kSlot;
        uc_mem_write(uc_, at, f.bytes.data(), f.bytes.size());
        int cs = static_cast<int>(at >> 4), ip = static_cast<int>(at & 0xF);
        uc_reg_write(uc_, UC_X86_REG_CS, &cs);
        uc_reg_write(uc_, UC_X86_REG_EIP, &ip);
        size_ = 0;
        uc_emu_start(uc_, at, kRegionEnd + 0x100, 0, 0);
        return size_;
    }

private:
    static void on_code(uc_engine* uc, uint64_t, uint32_t size, void* self) {
        Unicorn* u = static_cast<Unicorn*>(self);
        // An instruction Unicorn rejects in real mode comes with a size marker beyond any length.
        if (u->size_ == 0 && size <= kMaxInstructionBytes) u->size_ = size;
        uc_emu_stop(uc);
    }
    static constexpr uint64_t kRegionStart = 0x10000, kRegionEnd = 0x108000, kSlot = 32;
    static constexpr unsigned kFlushEvery = 1024;
    uint64_t next_ = kRegionStart;
    unsigned since_flush_ = 0;
    uc_engine* uc_ = nullptr;
    uc_hook hook_{};
    bool ok_ = false;
    uint32_t size_ = 0;
};
#endif

// The first few disagreements, and how many there were.
struct Disagreements {
    std::vector<std::string> shown;
    size_t count = 0;
    void add(const char* who, const Form& f, uint32_t expected, uint32_t got) {
        if (count++ < 60)
            shown.push_back(std::string(who) + ": " + hex(f.bytes, expected > got ? expected : got) +
                            "reader " + std::to_string(expected) + ", " + std::to_string(got));
    }
    std::string text() const {
        std::string s;
        for (const auto& line : shown) s += line + "\n";
        return s;
    }
};

TEST(OneLayout, LoopTraceHookAndListingConsumeTheReadersLength) {
    Machine machine;
    ASSERT_TRUE(machine.ok());
    const std::vector<Form> forms = every_form();
    Disagreements loop, trace, listing;
    size_t loop_seen = 0;
    for (const Form& f : forms) {
        const uint32_t expected = reader_length(f);
        ASSERT_NE(expected, 0u) << hex(f.bytes, 8);
        const Machine::Run run = machine.run(f);
        if (run.traced != expected) trace.add("trace hook", f, expected, run.traced);
        if (run.consumed != 0) {
            ++loop_seen;
            if (run.consumed != expected) loop.add("loop", f, expected, run.consumed);
        }
        const uint32_t listed = listing_length(f);
        if (listed != expected) listing.add("listing", f, expected, listed);
    }
    EXPECT_EQ(trace.count, 0u) << trace.text();
    EXPECT_EQ(loop.count, 0u) << loop.text();
    EXPECT_EQ(listing.count, 0u) << listing.text();
    // Most forms end on their successor: the loop's side is measured, not assumed.
    EXPECT_GT(loop_seen, forms.size() / 2);
}

// Unicorn takes a fraction of a millisecond per start, so it sees every row at each size with a
// share of the ModRM bytes that still covers every shape: each reg with each mod and r/m 0
// (no displacement), 4 (SIB), 5 and 6 (the direct forms), and the register forms with r/m 0;
// the SIB tail only where a SIB byte follows.
//
// Left out: the register forms of the far call and jump through memory (FF /3, FF /5 with mod
// 3), on which Unicorn's translator aborts the process ("tcg fatal error"); the loop, the trace
// hook and the listing are held to them above.
bool unicorn_sample(const Form& f) {
    const uint8_t opcode = f.bytes[f.prefixes];
    const unsigned reg = (static_cast<unsigned>(f.modrm) >> 3) & 7;
    if (opcode == 0xFF && f.modrm >= 0xC0 && (reg == 3 || reg == 5)) return false;
    if (f.modrm < 0) return !f.sib_tail;
    const unsigned mod = static_cast<unsigned>(f.modrm) >> 6, rm = f.modrm & 7;
    if (mod == 3) return rm == 0 && !f.sib_tail;
    if (f.sib_tail) return rm == 4;
    return rm == 0 || rm == 4 || rm == 5 || rm == 6;
}

// In 32-bit mode (x86vm -b 32) the prefixes select the 16-bit sizes.
TEST(OneLayout, ListingIn32BitModeConsumesTheReadersLength) {
    Disagreements listing;
    for (const Form& f : every_form()) {
        const uint32_t expected = reader_length(f, true, 1);
        const uint32_t listed = listing_length(f, 1);
        if (listed != expected) listing.add("listing, 32-bit mode", f, expected, listed);
    }
    EXPECT_EQ(listing.count, 0u) << listing.text();
}

TEST(OneLayout, UnicornDecodesTheReadersLength) {
#if X86_HAVE_UNICORN
    Unicorn unicorn;
    ASSERT_TRUE(unicorn.ok());
    Disagreements differ;
    size_t sampled = 0, decoded = 0;
    for (const Form& f : every_form()) {
        if (!unicorn_sample(f)) continue;
        ++sampled;
        const uint32_t expected = reader_length(f);
        const uint32_t theirs = unicorn.length(f);
        if (theirs == 0) continue;  // what Unicorn does not decode in real mode
        ++decoded;
        if (theirs != expected) differ.add("unicorn", f, expected, theirs);
    }
    EXPECT_EQ(differ.count, 0u) << differ.text();
    EXPECT_GT(decoded, sampled / 2);
#else
    GTEST_SKIP() << "Unicorn (libunicorn-dev) was not found when configuring";
#endif
}

// The forms whose immediates keep their width under 0x66, beside a peer: ndisasm splits the
// stream where the reader does.
TEST(OneLayout, FixedWidthImmediatesSplitAsNdisasmSplitsThem) {
#ifdef X86_NDISASM
    const std::vector<uint8_t> stream = {0x66, 0xC2, 0x04, 0x00, 0x90, 0x66, 0xCA, 0x04, 0x00, 0x90,
                                         0x66, 0xC8, 0x04, 0x00, 0x01, 0x90, 0xC2, 0x04, 0x00};
    char path[] = "/tmp/one_layout_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    close(fd);
    const std::string command = std::string(X86_NDISASM) + " -b16 " + path;
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<uint32_t> theirs;
    char line[256];
    while (std::fgets(line, sizeof line, p))
        theirs.push_back(static_cast<uint32_t>(std::strtoul(line, nullptr, 16)));
    pclose(p);
    std::remove(path);

    std::vector<uint32_t> ours;
    for (uint32_t at = 0; at < stream.size();) {
        ours.push_back(at);
        const auto byte_at = [&](uint32_t k) { return at + k < stream.size() ? stream[at + k] : uint8_t{0}; };
        at += read_instruction(byte_at, kMachineSizes[0].data()).layout.length();
    }
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ours, (std::vector<uint32_t>{0, 4, 5, 9, 10, 15, 16}));
#else
    GTEST_SKIP() << "ndisasm (Debian's nasm) was not found when configuring";
#endif
}

}  // namespace
