// Comparison of secrets whose duration does not depend on where they differ.
#pragma once

#include <cstddef>

namespace vemo::native {

// True when a[0..an) and b[0..bn) hold the same bytes. For equal lengths every
// byte is read whatever the contents; only the lengths are compared early,
// as the length of a secret is no secret.
bool constant_time_equal(const void* a, size_t an, const void* b, size_t bn);

}  // namespace vemo::native
