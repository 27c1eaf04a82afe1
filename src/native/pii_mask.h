// Finding and masking personal data in log text: identity-card numbers,
// tax numbers, phone numbers and e-mail addresses.
//
// Each kind is a hand-written scanner that gives, for every input, exactly
// what the interpreter's `re` module gives for the kind's pattern (text
// pattern, no flags) with `findall`: non-overlapping matches, left to right.
// The patterns are:
//   Ktp            (\d{8}([04][1-9]|[1256][0-9]|[37][01])\d{2}\d{4})(?![a-zA-Z0-9])
//   Npwp           ([\d]{2}[.][\d]{3}[.][\d]{3}[.][\d][-][\d]{3}[.][\d]{3}\b)
//   PhoneUnbroken  (?<!\w)(?:\+62|0|62)(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])[0-9]{7,10}\b
//   PhoneSeparated (?<!\w)(?:\+62|0|62)\s?(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])\d{0,2}[-\s]\d{3,4}[-\s]\d{3,4}\b
//   Email          ([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})
// No pattern has more than one way to match at a given start (each bounded
// repeat is followed by something its class cannot hold, and the e-mail
// domain's backtracking settles on the last suitable full stop), so a scan
// that decides each start once, with bounded look-ahead, is exact and linear.
//
// Text is given as code units of one width (1, 2 or 4 bytes), as the
// interpreter stores it; positions count code points. `\d`, `\w` and `\s`
// have their Unicode meaning: ASCII is classified here, every other code
// point by the caller's Classifier, so the answer comes from the same
// character database the regular-expression engine consults, and this
// library needs no copy of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vemo::native::pii {

// What a Classifier reports about a code point (bits may combine).
enum ClassBits : std::uint8_t {
    kDigit = 1,  // \d: a decimal digit
    kWord = 2,   // \w: alphanumeric or the underscore
    kSpace = 4,  // \s: white space
};

// Classes of a code point of 128 or above; never called for ASCII.
using Classifier = std::uint8_t (*)(std::uint32_t code_point);

enum class Kind : std::uint8_t { Ktp, Npwp, PhoneUnbroken, PhoneSeparated, Email };

struct Span {
    std::size_t start;
    std::size_t end;
    bool operator==(const Span&) const = default;
};

// All matches of the kind's pattern, as findall finds them.
void find_all(Kind kind, const std::uint8_t* text, std::size_t n, Classifier cls,
              std::vector<Span>& out);
void find_all(Kind kind, const std::uint16_t* text, std::size_t n, Classifier cls,
              std::vector<Span>& out);
void find_all(Kind kind, const std::uint32_t* text, std::size_t n, Classifier cls,
              std::vector<Span>& out);

// The mask rule of one kind: the matches are found once; then, for each
// match in order, every occurrence of its text in the current text is
// replaced (as str.replace does, left to right, non-overlapping) by its
// first k characters, the kind's mask text and its last k characters
// (k = 4 for phones, 2 otherwise; mask ".***.***." for tax numbers,
// "******" otherwise). Returns false, leaving `out` alone, when nothing
// matched; otherwise `out` holds the new text.
bool mask(Kind kind, const std::uint8_t* text, std::size_t n, Classifier cls,
          std::vector<std::uint8_t>& out);
bool mask(Kind kind, const std::uint16_t* text, std::size_t n, Classifier cls,
          std::vector<std::uint16_t>& out);
bool mask(Kind kind, const std::uint32_t* text, std::size_t n, Classifier cls,
          std::vector<std::uint32_t>& out);

}  // namespace vemo::native::pii
