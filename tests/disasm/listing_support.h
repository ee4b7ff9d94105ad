// Runs Disasm on a byte string placed at the very end of a readable page, with an inaccessible
// page right after it: a read past the buffer faults instead of passing unnoticed.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "disasm.h"
#include "optab.h"

struct StringSink final : ListingSink {
    std::string text;
    size_t writes = 0;
    void write(const char* data, size_t size) override {
        text.append(data, size);
        ++writes;
    }
};

class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t capacity) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        data_size_ = (capacity + page - 1) / page * page;
        if (data_size_ == 0) data_size_ = page;
        map_size_ = data_size_ + page;
        void* p = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap");
        base_ = static_cast<uint8_t*>(p);
        if (mprotect(base_ + data_size_, page, PROT_NONE) != 0) throw std::runtime_error("mprotect");
    }
    ~GuardedBuffer() { munmap(base_, map_size_); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    // Copies `bytes` so that they end exactly at the guard page; returns where they start.
    const uint8_t* place(const std::vector<uint8_t>& bytes) {
        if (bytes.size() > data_size_) throw std::runtime_error("buffer too small");
        uint8_t* start = base_ + data_size_ - bytes.size();
        if (!bytes.empty()) std::memcpy(start, bytes.data(), bytes.size());
        return start;
    }

private:
    uint8_t* base_ = nullptr;
    size_t data_size_ = 0;
    size_t map_size_ = 0;
};

struct Listed {
    std::string text;
    uint32_t stop;
};

// The listing of `bytes` from a clean decode state.
inline Listed list_bytes(const std::vector<uint8_t>& bytes, int mode) {
    static GuardedBuffer buffer(2 * 1024 * 1024);
    flags = 0;
    StringSink sink;
    const uint8_t* data = buffer.place(bytes);
    const uint32_t stop = Disasm(data, static_cast<uint32_t>(bytes.size()), mode, sink);
    return {sink.text, stop};
}

// "66 B8 78 56" -> bytes
inline std::vector<uint8_t> hex_bytes(const std::string& text) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// The mode-0 form of a mode-1 listing: every "XXXXXXXX:" at a line start removed.
inline std::string without_offsets(const std::string& listing) {
    std::string out;
    size_t i = 0;
    while (i < listing.size()) {
        const size_t line_end = listing.find('\n', i);
        const size_t stop = line_end == std::string::npos ? listing.size() : line_end + 1;
        out.append(listing, i + 9, stop - i - 9);
        i = stop;
    }
    return out;
}
