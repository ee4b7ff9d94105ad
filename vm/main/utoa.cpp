#include <cstring>

#include "text.h"

char* utoa(uint32_t value, char* dst, int radix) {
    // The fast builders may write past their text; build in a scratch buffer of full size.
    char scratch[48];
    char* const end = text::put_number(scratch, value, static_cast<unsigned>(radix));
    const size_t n = static_cast<size_t>(end - scratch);
    std::memcpy(dst, scratch, n);
    dst[n] = '\0';
    return dst;
}
