/*
 * Builds a single-quoted English list of names for messages.
 */
#include "native/text.h"

namespace vemo::native {

std::string quoted_name_list(const std::vector<std::string_view>& names) {
    std::string out;
    const size_t n = names.size();
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) {
            // Two names take only " and "; from three on, a comma also precedes the final "and".
            if (n == 2) out += " and ";
            else if (i == n - 1) out += ", and ";
            else out += ", ";
        }
        out += '\'';
        out.append(names[i]);
        out += '\'';
    }
    return out;
}

}  // namespace vemo::native
