#include "native/constant_time.h"

namespace vemo::native {

bool constant_time_equal(const void* a, size_t an, const void* b, size_t bn) {
    if (an != bn) return false;
    // volatile keeps the compiler from turning the loop into an early-exit
    // comparison.
    const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
    const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
    unsigned char diff = 0;
    for (size_t i = 0; i < an; ++i) diff = static_cast<unsigned char>(diff | (x[i] ^ y[i]));
    return diff == 0;
}

}  // namespace vemo::native
