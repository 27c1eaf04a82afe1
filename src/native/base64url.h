// URL-safe base64 (RFC 4648, section 5): an encoder, and a lenient decoder
// that reads what the interpreter's non-strict base64 decoder reads, so keys
// and stored secrets decode the same whichever side made them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vemo::native {

// Characters the encoding of n bytes takes; `pad` keeps the trailing '='.
constexpr size_t base64url_encoded_length(size_t n, bool pad) {
    return pad ? (n + 2) / 3 * 4 : n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

// Writes the encoding of in[0..n) to out (room for base64url_encoded_length
// characters) and returns the count written. Encodings of byte strings whose
// lengths are multiples of three concatenate into the encoding of their join.
size_t base64url_encode(const unsigned char* in, size_t n, char* out, bool pad);
std::string base64url_encode(std::string_view in, bool pad);

enum class Base64Status {
    Ok,
    // One data character after the last complete group of four.
    OneExtraCharacter,
    // Two or three data characters after the last group, without the '='
    // that would complete it.
    IncorrectPadding,
};

// The decoder, fed in pieces (so callers can append padding without copying
// the text). Both alphabets are read ('-' and '+' are 62, '_' and '/' are 63);
// every other byte outside them is skipped. A '=' that completes a final
// group of two or three data characters ends the data; any other '=' is
// skipped. Output goes to a caller's buffer with room for
// base64_decoded_capacity of all the input fed.
class LenientBase64Decoder {
  public:
    explicit LenientBase64Decoder(unsigned char* out) : start_(out), out_(out) {}

    // Consumes in[0..n); returns true once the data has ended, after which
    // further input is ignored.
    bool feed(const unsigned char* in, size_t n);
    bool feed(std::string_view in) {
        return feed(reinterpret_cast<const unsigned char*>(in.data()), in.size());
    }

    // The outcome once all input is fed.
    Base64Status status() const;
    // Bytes written so far.
    size_t size() const { return static_cast<size_t>(out_ - start_); }
    // For OneExtraCharacter: how many data characters were read.
    size_t data_characters() const { return size() / 3 * 4 + 1; }

  private:
    unsigned char* start_;
    unsigned char* out_;
    unsigned quad_pos_ = 0;
    unsigned pads_ = 0;
    unsigned char left_ = 0;
    bool done_ = false;
};

// Upper bound of the bytes that n input characters decode to.
constexpr size_t base64_decoded_capacity(size_t n) { return (n + 3) / 4 * 3; }

// Whole-string decode into `out` (cleared first).
Base64Status base64_decode_lenient(std::string_view in, std::string& out);

}  // namespace vemo::native
