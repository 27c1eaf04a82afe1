#include "native/snake_case.h"

namespace vemo::native {

namespace {

template <typename C>
constexpr bool is_upper(C c) { return c >= C('A') && c <= C('Z'); }
template <typename C>
constexpr bool is_lower(C c) { return c >= C('a') && c <= C('z'); }
template <typename C>
constexpr bool is_lower_or_digit(C c) { return is_lower(c) || (c >= C('0') && c <= C('9')); }

// The second substitution, run as a stream over what the first one emits:
// it holds back one unit so it can tell whether that unit and the next form
// a match ("([a-z0-9])([A-Z])"). After a match the search resumes past both,
// as the regular-expression engine's does.
template <typename C, bool Lower>
class SecondPass {
  public:
    explicit SecondPass(C* out) : out_(out) {}

    void put(C c) {
        if (held_) {
            if (is_lower_or_digit(pending_) && is_upper(c)) {
                emit(pending_);
                emit(C('_'));
                emit(c);
                held_ = false;
                return;
            }
            emit(pending_);
        }
        pending_ = c;
        held_ = true;
    }

    std::size_t finish() {
        if (held_) emit(pending_);
        held_ = false;
        return len_;
    }

  private:
    void emit(C c) {
        if constexpr (Lower) {
            if (is_upper(c)) c = C(c + ('a' - 'A'));
        }
        out_[len_++] = c;
    }

    C* out_;
    std::size_t len_ = 0;
    C pending_ = 0;
    bool held_ = false;
};

// The first substitution ("(.)([A-Z][a-z]+)"): at each position try a match;
// on success emit it with the underscore and resume after it, otherwise
// emit one unit and try the next position.
template <typename C, bool Lower>
std::size_t scan(const C* s, std::size_t n, C* out) {
    SecondPass<C, Lower> pass(out);
    std::size_t i = 0;
    while (i < n) {
        const C c = s[i];
        if (c != C('\n') && i + 2 < n && is_upper(s[i + 1]) && is_lower(s[i + 2])) {
            std::size_t end = i + 3;
            while (end < n && is_lower(s[end])) ++end;
            pass.put(c);
            pass.put(C('_'));
            for (std::size_t k = i + 1; k < end; ++k) pass.put(s[k]);
            i = end;
        } else {
            pass.put(c);
            ++i;
        }
    }
    return pass.finish();
}

}  // namespace

bool has_ascii_upper(const char* text, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (is_upper(text[i])) return true;
    return false;
}

std::size_t camel_to_snake_ascii(const char* text, std::size_t n, char* out) {
    return scan<char, true>(text, n, out);
}

std::size_t split_camel_case(const std::uint8_t* text, std::size_t n, std::uint8_t* out) {
    return scan<std::uint8_t, false>(text, n, out);
}
std::size_t split_camel_case(const std::uint16_t* text, std::size_t n, std::uint16_t* out) {
    return scan<std::uint16_t, false>(text, n, out);
}
std::size_t split_camel_case(const std::uint32_t* text, std::size_t n, std::uint32_t* out) {
    return scan<std::uint32_t, false>(text, n, out);
}

}  // namespace vemo::native
