// Bytes from the operating system's cryptographically secure random source.
#pragma once

#include <cstddef>

namespace vemo::native {

// Fills buf[0..n) from the kernel's CSPRNG, drawing anew on every call (no
// buffering, so a forked child never repeats its parent's bytes). Returns
// false, with errno set, if the source failed.
bool secure_random(void* buf, size_t n);

}  // namespace vemo::native
