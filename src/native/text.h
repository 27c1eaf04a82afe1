// Small text builders shared by the runtime's error messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vemo::native {

// Joins quoted names the way the interpreter lists missing arguments:
// 'a' | 'a' and 'b' | 'a', 'b', and 'c'.
std::string quoted_name_list(const std::vector<std::string_view>& names);

}  // namespace vemo::native
