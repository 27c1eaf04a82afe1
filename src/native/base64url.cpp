/*
 * Encodes bytes as URL-safe base64 and decodes it leniently. A table built at compile time maps
 * each byte to its six-bit value, a pad marker or an invalid marker. The decoder keeps its group
 * position, leftover bits and '=' count across feed calls, so text fed in pieces decodes the same
 * as text fed whole.
 */
#include "native/base64url.h"

#include <array>

namespace vemo::native {

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr unsigned char kInvalid = 0xFF;
constexpr unsigned char kPad = 0xFE;

constexpr std::array<unsigned char, 256> make_table() {
    std::array<unsigned char, 256> t{};
    for (auto& v : t) v = kInvalid;
    // Both alphabets decode: '-' and '_' come from kAlphabet, and '+' and '/' are added beside
    // them as 62 and 63.
    for (unsigned i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    t['+'] = 62;
    t['/'] = 63;
    // The pad marker differs from kInvalid so the decoder can tell '=' apart from the bytes it
    // skips.
    t['='] = kPad;
    return t;
}

constexpr std::array<unsigned char, 256> kTable = make_table();

}  // namespace

size_t base64url_encode(const unsigned char* in, size_t n, char* out, bool pad) {
    char* p = out;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
        p[0] = kAlphabet[v >> 18];
        p[1] = kAlphabet[(v >> 12) & 63];
        p[2] = kAlphabet[(v >> 6) & 63];
        p[3] = kAlphabet[v & 63];
        p += 4;
    }
    // With one or two bytes left, two bytes give 16 bits and so three characters, the last holding
    // four data bits and two zero bits, plus one '=' when padded.
    const size_t rest = n - i;
    if (rest == 1) {
        const unsigned v = unsigned(in[i]) << 16;
        *p++ = kAlphabet[v >> 18];
        *p++ = kAlphabet[(v >> 12) & 63];
        if (pad) {
            *p++ = '=';
            *p++ = '=';
        }
    } else if (rest == 2) {
        const unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8);
        *p++ = kAlphabet[v >> 18];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = kAlphabet[(v >> 6) & 63];
        if (pad) *p++ = '=';
    }
    return static_cast<size_t>(p - out);
}

std::string base64url_encode(std::string_view in, bool pad) {
    std::string out(base64url_encoded_length(in.size(), pad), '\0');
    base64url_encode(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out.data(),
                     pad);
    return out;
}

bool LenientBase64Decoder::feed(const unsigned char* in, size_t n) {
    if (done_) return true;
    size_t i = 0;
    while (i < n) {
        if (quad_pos_ == 0) {
            // Whole groups of four data characters, the common case.
            while (i + 4 <= n) {
                const unsigned a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]],
                               d = kTable[in[i + 3]];
                // Valid values are below 64, so an OR of 64 or more means a pad or a skipped byte
                // in the group; the per-character path below handles it.
                if ((a | b | c | d) >= 64) break;
                out_[0] = static_cast<unsigned char>((a << 2) | (b >> 4));
                out_[1] = static_cast<unsigned char>((b << 4) | (c >> 2));
                out_[2] = static_cast<unsigned char>((c << 6) | d);
                out_ += 3;
                i += 4;
                pads_ = 0;
            }
            if (i >= n) break;
        }
        const unsigned v = kTable[in[i++]];
        if (v == kPad) {
            // Padding counts only once a group holds two or three characters;
            // when it completes the group the data has ended.
            if (quad_pos_ >= 2 && quad_pos_ + ++pads_ >= 4) {
                // Two data characters followed by two '=' reach four here on the second '='. Three
                // data characters need only one '='.
                done_ = true;
                return true;
            }
            continue;
        }
        // Bytes outside both alphabets are skipped without moving the group position.
        if (v >= 64) continue;
        // Data between '=' signs restarts the count, so only adjacent '=' can complete a group.
        pads_ = 0;
        switch (quad_pos_) {
            case 0:
                left_ = static_cast<unsigned char>(v);
                quad_pos_ = 1;
                break;
            case 1:
                *out_++ = static_cast<unsigned char>((left_ << 2) | (v >> 4));
                left_ = static_cast<unsigned char>(v & 0x0F);
                quad_pos_ = 2;
                break;
            case 2:
                *out_++ = static_cast<unsigned char>((left_ << 4) | (v >> 2));
                left_ = static_cast<unsigned char>(v & 0x03);
                quad_pos_ = 3;
                break;
            default:
                *out_++ = static_cast<unsigned char>((left_ << 6) | v);
                left_ = 0;
                quad_pos_ = 0;
                break;
        }
    }
    // False tells the caller that no terminating '=' was seen, so more input or padding may
    // follow.
    return false;
}

Base64Status LenientBase64Decoder::status() const {
    // Position 1 leaves six bits, too few for a byte. Positions 2 and 3 have written their bytes
    // but lack the closing '='.
    if (done_ || quad_pos_ == 0) return Base64Status::Ok;
    return quad_pos_ == 1 ? Base64Status::OneExtraCharacter : Base64Status::IncorrectPadding;
}

Base64Status base64_decode_lenient(std::string_view in, std::string& out) {
    out.assign(base64_decoded_capacity(in.size()), '\0');
    LenientBase64Decoder dec(reinterpret_cast<unsigned char*>(out.data()));
    dec.feed(in);
    out.resize(dec.size());
    return dec.status();
}

}  // namespace vemo::native
