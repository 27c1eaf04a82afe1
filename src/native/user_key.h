// Pieces of the user key format that need no interpreter: reading the
// canonical text of the user's id back into its bytes.
#pragma once

#include <string_view>

namespace vemo::native {

// Reads the canonical text of a UUID, 36 characters of hexadecimal digits
// (either case) in groups of 8-4-4-4-12 joined by "-", into its 16 bytes,
// big-endian. Returns false, writing nothing useful, for any other text; the
// looser forms a UUID parser may also accept are left to that parser.
bool parse_uuid_text(std::string_view text, unsigned char* out);

}  // namespace vemo::native
