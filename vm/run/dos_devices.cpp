// The devices behind the DOS layer. The clock: there is no clock chip; time starts, as on a PC
// whose DOS was never told the date, at 1 January 1980 00:00, and moves with the instructions
// executed at a nominal ten million a second, so the same program with the same input sees the
// same times (INT 1Ah's tick count, INT 21h 2Ah-2Dh).
#include "dos.h"

namespace x86run::dos {

DosDevice device_named(const std::string& path) {
    const size_t start = path.find_last_of("\\/:");
    std::string name = path.substr(start == std::string::npos ? 0 : start + 1);
    name = name.substr(0, name.find('.'));
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    struct Named {
        const char* name;
        DosDevice device;
    };
    static const Named devices[] = {
        {"CON", DosDevice::Con},   {"NUL", DosDevice::Nul},   {"AUX", DosDevice::Aux},    {"COM1", DosDevice::Aux},
        {"COM2", DosDevice::Aux},  {"COM3", DosDevice::Aux},  {"COM4", DosDevice::Aux},   {"PRN", DosDevice::Prn},
        {"LPT1", DosDevice::Prn},  {"LPT2", DosDevice::Prn},  {"LPT3", DosDevice::Prn},   {"CLOCK$", DosDevice::Clock},
    };
    for (const Named& d : devices)
        if (name == d.name) return d.device;
    return DosDevice::None;
}

uint16_t device_information(DosDevice device) {
    switch (device) {
        case DosDevice::Con: return 0x80D3;    // a device; standard input and output, special, not at EOF
        case DosDevice::Nul: return 0x8084;    // the null device
        case DosDevice::Clock: return 0x8088;  // the clock device
        default: return 0x80C0;                // a character device, not at EOF
    }
}

namespace {

constexpr uint64_t kInstructionsPerSecond = 10'000'000;
constexpr uint64_t kTicksPerDay = 0x1800B0;  // the PC timer's 18.2 ticks a second
uint64_t clock_offset_seconds = 0;            // moved by the set-date and set-time calls
uint32_t day_number = 0;                      // days since 1980-01-01, before the offset

uint64_t now_hundredths() { return (tsc * 100) / kInstructionsPerSecond + clock_offset_seconds * 100; }

bool leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned month_days(unsigned y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

DosDate date_of(uint64_t days) {
    DosDate d{1980, 1, 1, static_cast<unsigned>((2 + days) % 7)};  // 1980-01-01 was a Tuesday
    while (days >= (leap(d.year) ? 366u : 365u)) days -= leap(d.year) ? 366 : 365, ++d.year;
    while (days >= month_days(d.year, d.month)) days -= month_days(d.year, d.month), ++d.month;
    d.day = static_cast<unsigned>(days) + 1;
    return d;
}
uint64_t days_of(unsigned y, unsigned m, unsigned d) {
    uint64_t days = 0;
    for (unsigned k = 1980; k < y; ++k) days += leap(k) ? 366 : 365;
    for (unsigned k = 1; k < m; ++k) days += month_days(y, k);
    return days + d - 1;
}


}  // namespace

void reset_clock() {
    clock_offset_seconds = 0;
    day_number = 0;
}

void update_tick_count() {
    const uint64_t h = now_hundredths();
    const uint64_t of_day = h % 8'640'000;
    const uint32_t ticks = static_cast<uint32_t>(of_day * kTicksPerDay / 8'640'000);
    poke16(kBiosData + 0x6C, ticks & 0xFFFF);
    poke16(kBiosData + 0x6E, static_cast<uint16_t>(ticks >> 16));
    const uint32_t day = static_cast<uint32_t>(h / 8'640'000);
    if (day != day_number) poke8(kBiosData + 0x70, 1), day_number = day;
}

Ticks take_ticks() {
    update_tick_count();
    const Ticks t{static_cast<uint32_t>(peek16(kBiosData + 0x6E)) << 16 | peek16(kBiosData + 0x6C),
                  peek8(kBiosData + 0x70)};
    poke8(kBiosData + 0x70, 0);
    return t;
}

DosDate current_date() {
    return date_of(now_hundredths() / 8'640'000);
}

DosTime current_time() {
    const uint64_t of_day = now_hundredths() % 8'640'000;
    return {static_cast<unsigned>(of_day / 360000), static_cast<unsigned>((of_day / 6000) % 60),
            static_cast<unsigned>((of_day / 100) % 60), static_cast<unsigned>(of_day % 100)};
}

bool set_current_date(unsigned y, unsigned m, unsigned d) {
    if (y < 1980 || y > 2099 || m < 1 || m > 12 || d < 1 || d > month_days(y, m)) return false;
    const uint64_t seconds_now = now_hundredths() / 100;
    const uint64_t wanted = days_of(y, m, d) * 86400 + seconds_now % 86400;
    clock_offset_seconds += wanted - seconds_now;
    return true;
}

bool set_current_time(unsigned hour, unsigned minute, unsigned second, unsigned hundredths) {
    if (hour > 23 || minute > 59 || second > 59 || hundredths > 99) return false;
    const uint64_t seconds_now = now_hundredths() / 100;
    const uint64_t wanted = seconds_now - seconds_now % 86400 + hour * 3600 + minute * 60 + second;
    clock_offset_seconds += wanted - seconds_now;
    return true;
}

}  // namespace x86run::dos
