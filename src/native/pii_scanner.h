// The scanners behind native/pii_mask.h, shared by its finding and its
// masking: one exact matcher per kind of personal data, with the character
// classes of the interpreter's `re` for text patterns. Internal to
// native/pii_mask.cpp.
#pragma once

#include "native/pii_mask.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

namespace vemo::native::pii::detail {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

// The classes of ASCII code points as the regular-expression engine sees
// them in text patterns: \s also holds the four separators 0x1C-0x1F.
constexpr std::array<std::uint8_t, 128> make_ascii_classes() {
    std::array<std::uint8_t, 128> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = kDigit | kWord;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = kWord;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = kWord;
    t['_'] = kWord;
    for (int c = '\t'; c <= '\r'; ++c) t[c] = kSpace;
    for (int c = 0x1C; c <= 0x1F; ++c) t[c] = kSpace;
    t[' '] = kSpace;
    return t;
}
constexpr std::array<std::uint8_t, 128> kAscii = make_ascii_classes();

constexpr bool ascii_digit(std::uint32_t c) { return c >= '0' && c <= '9'; }
constexpr bool ascii_alpha(std::uint32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool ascii_alnum(std::uint32_t c) { return ascii_digit(c) || ascii_alpha(c); }
// [a-zA-Z0-9._%+-], the address's local part.
constexpr bool local_char(std::uint32_t c) {
    return ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
// [a-zA-Z0-9.-], the address's domain.
constexpr bool domain_char(std::uint32_t c) { return ascii_alnum(c) || c == '.' || c == '-'; }

// The two digits after the first eight of an identity-card number:
// [04][1-9] | [1256][0-9] | [37][01].
constexpr bool ktp_code(std::uint32_t a, std::uint32_t b) {
    switch (a) {
        case '0': case '4': return b >= '1' && b <= '9';
        case '1': case '2': case '5': case '6': return ascii_digit(b);
        case '3': case '7': return b == '0' || b == '1';
        default: return false;
    }
}

// The two-digit area or operator code of a phone number:
// 8[1-9] | 2[1-9] | 3[1-468] | 5[1-9] | 7[0-8] | 9[0-8].
constexpr bool phone_code(std::uint32_t a, std::uint32_t b) {
    switch (a) {
        case '8': case '2': case '5': return b >= '1' && b <= '9';
        case '3': return b == '1' || b == '2' || b == '3' || b == '4' || b == '6' || b == '8';
        case '7': case '9': return b >= '0' && b <= '8';
        default: return false;
    }
}

template <typename C>
class Scanner {
  public:
    Scanner(const C* s, std::size_t n, Classifier cls) : s_(s), n_(n), cls_(cls) {}

    std::uint8_t classes(std::size_t i) const {
        const std::uint32_t c = s_[i];
        return c < 128 ? kAscii[c] : cls_(c);
    }
    bool digit(std::size_t i) const { return i < n_ && (classes(i) & kDigit); }
    bool word(std::size_t i) const { return i < n_ && (classes(i) & kWord); }
    bool space(std::size_t i) const { return i < n_ && (classes(i) & kSpace); }
    bool is(std::size_t i, char c) const { return i < n_ && s_[i] == std::uint32_t(c); }

    // \b just after a word character: the end, or no word character next.
    bool boundary_after_word(std::size_t i) const { return !word(i); }

    // How many \d from i, counting no further than `limit`.
    std::size_t digits(std::size_t i, std::size_t limit) const {
        std::size_t k = 0;
        while (k < limit && digit(i + k)) ++k;
        return k;
    }
    std::size_t ascii_digits(std::size_t i, std::size_t limit) const {
        std::size_t k = 0;
        while (k < limit && i + k < n_ && ascii_digit(s_[i + k])) ++k;
        return k;
    }

    // Each matcher returns the end of the one match that starts at i, or npos.

    std::size_t npwp(std::size_t i) const {
        // 99.999.999.9-999.999: D digit, anything else itself.
        static constexpr std::string_view shape = "DD.DDD.DDD.D-DDD.DDD";
        if (n_ - i < shape.size()) return npos;
        for (std::size_t k = 0; k < shape.size(); ++k) {
            const char want = shape[k];
            if (want == 'D' ? !digit(i + k) : s_[i + k] != std::uint32_t(want)) return npos;
        }
        const std::size_t end = i + shape.size();
        return boundary_after_word(end) ? end : npos;
    }

    // (?<!\w)(?:\+62|0|62) then the code: the position after the code.
    // The three prefixes differ in their first character, so at most one
    // applies.
    std::size_t phone_head(std::size_t i, bool optional_space) const {
        if (i > 0 && word(i - 1)) return npos;
        std::size_t q;
        if (is(i, '+') && is(i + 1, '6') && is(i + 2, '2')) q = i + 3;
        else if (is(i, '0')) q = i + 1;
        else if (is(i, '6') && is(i + 1, '2')) q = i + 2;
        else return npos;
        // \s? is greedy; leaving the space out cannot help, since the code
        // that must follow starts with a digit.
        if (optional_space && space(q)) ++q;
        if (q + 2 > n_ || !phone_code(s_[q], s_[q + 1])) return npos;
        return q + 2;
    }

    // ...[0-9]{7,10}\b: the run of ASCII digits must end within 7 to 10 and
    // no word character may follow it (a shorter take is followed by a digit).
    std::size_t phone_unbroken(std::size_t i) const {
        const std::size_t c = phone_head(i, false);
        if (c == npos) return npos;
        const std::size_t r = ascii_digits(c, 11);
        if (r < 7 || r > 10) return npos;
        return boundary_after_word(c + r) ? c + r : npos;
    }

    // ...\d{0,2}[-\s]\d{3,4}[-\s]\d{3,4}\b: every digit run must end where
    // the next item (a separator, or the boundary) can stand, so each run is
    // taken whole and only its length is checked.
    std::size_t phone_separated(std::size_t i) const {
        std::size_t p = phone_head(i, true);
        if (p == npos) return npos;
        const std::size_t d0 = digits(p, 3);
        if (d0 > 2) return npos;
        p += d0;
        for (int group = 0; group < 2; ++group) {
            if (!(is(p, '-') || space(p))) return npos;
            ++p;
            const std::size_t d = digits(p, 5);
            if (d < 3 || d > 4) return npos;
            p += d;
        }
        return boundary_after_word(p) ? p : npos;
    }

    // The domain after the "@" at `at`: [a-zA-Z0-9.-]+ gives back characters
    // until a full stop followed by two letters stands after at least one of
    // them, so the match ends after the letters behind the last such full
    // stop of the domain run.
    std::size_t email_domain(std::size_t at) const {
        std::size_t m = at + 1;
        while (m < n_ && domain_char(s_[m])) ++m;
        for (std::size_t q = m; q-- > at + 2;) {
            if (s_[q] == '.' && q + 2 < n_ && ascii_alpha(s_[q + 1]) && ascii_alpha(s_[q + 2])) {
                std::size_t end = q + 3;
                while (end < n_ && ascii_alpha(s_[end])) ++end;
                return end;
            }
        }
        return npos;
    }

    void find_all(Kind kind, std::vector<Span>& out) const {
        switch (kind) {
            case Kind::Ktp: return ktps(out);
            case Kind::Npwp: return npwps(out);
            case Kind::PhoneUnbroken: return unbroken_phones(out);
            case Kind::PhoneSeparated: return separated_phones(out);
            case Kind::Email: return emails(out);
        }
    }

    // The next position from `from` holding the unit c, or n.
    std::size_t find_unit(std::size_t from, char c) const {
        if constexpr (sizeof(C) == 1) {
            if (from >= n_) return n_;
            const void* hit = std::memchr(s_ + from, c, n_ - from);
            return hit ? static_cast<std::size_t>(static_cast<const C*>(hit) - s_) : n_;
        } else {
            while (from < n_ && s_[from] != C(c)) ++from;
            return from;
        }
    }

    // Calls visit(start, end) for each maximal run of code points that
    // `in_run` accepts and that is at least `min` long, left to right. Only
    // every min-th code point is probed until one is in a run, since any
    // such run covers one of them; each code point is looked at about once.
    template <typename In, typename Visit>
    void runs_of_at_least(std::size_t min, In in_run, Visit visit) const {
        std::size_t done = 0;  // everything before is decided
        for (std::size_t probe = min - 1; probe < n_;) {
            if (!in_run(probe)) {
                probe += min;
                continue;
            }
            std::size_t start = probe;
            while (start > done && in_run(start - 1)) --start;
            std::size_t end = probe + 1;
            while (end < n_ && in_run(end)) ++end;
            if (end - start >= min) visit(start, end);
            done = end;
            probe = end + min;
        }
    }

  private:
    // Inside a run of \d every start has its sixteen digits; only the code
    // and the character after them remain to be checked.
    void ktps(std::vector<Span>& out) const {
        runs_of_at_least(16, [this](std::size_t i) { return digit(i); },
                         [&](std::size_t run, std::size_t run_end) {
            for (std::size_t s = run; s + 16 <= run_end;) {
                if (ktp_code(s_[s + 8], s_[s + 9]) && !(s + 16 < n_ && ascii_alnum(s_[s + 16]))) {
                    out.push_back({s, s + 16});
                    s += 16;
                } else {
                    ++s;
                }
            }
        });
    }

    // Every tax number has its one hyphen twelve characters in.
    void npwps(std::vector<Span>& out) const {
        std::size_t resume = 0;
        for (std::size_t q = find_unit(12, '-'); q < n_; q = find_unit(q + 1, '-')) {
            const std::size_t s = q - 12;
            if (s < resume) continue;
            const std::size_t end = npwp(s);
            if (end != npos) {
                out.push_back({s, end});
                resume = end;
            }
        }
    }

    // An unbroken number is a run of at least ten ASCII digits ("0", the
    // code and seven more at least), perhaps after a "+", and ends where the
    // run ends. A start inside the run follows a digit, which the lookbehind
    // refuses, so only the "+" before the run and the run's first digit can
    // start one, in that order.
    void unbroken_phones(std::vector<Span>& out) const {
        runs_of_at_least(10, [this](std::size_t i) { return ascii_digit(s_[i]); },
                         [&](std::size_t run, std::size_t) {
            for (std::size_t start : {run - 1, run}) {
                if (start == npos || start < resume_of(out)) continue;
                const std::size_t end = phone_unbroken(start);
                if (end != npos) {
                    out.push_back({start, end});
                    break;
                }
            }
        });
    }

    // A separated number holds a middle group: a run of three or four \d
    // between two separators; its start lies 3 to 8 code points before the
    // first separator (prefix, optional space, code, up to two digits). The
    // starts near every such group are tried and the matches kept as a
    // left-to-right search would find them.
    void separated_phones(std::vector<Span>& out) const {
        std::vector<Span> found;
        runs_of_at_least(3, [this](std::size_t i) { return digit(i); },
                         [&](std::size_t run, std::size_t run_end) {
            if (run_end - run > 4 || run < 1 || !separator(run - 1) || !separator(run_end)) return;
            const std::size_t first_sep = run - 1;
            for (std::size_t back = 8; back >= 3; --back) {
                if (first_sep < back) continue;
                const std::size_t start = first_sep - back;
                const std::size_t end = phone_separated(start);
                if (end != npos) found.push_back({start, end});
            }
        });
        std::sort(found.begin(), found.end(),
                  [](const Span& x, const Span& y) { return x.start < y.start; });
        std::size_t resume = 0;
        for (const Span& m : found) {
            if (m.start < resume) continue;
            out.push_back(m);
            resume = m.end;
        }
    }

    bool separator(std::size_t i) const { return is(i, '-') || space(i); }

    static std::size_t resume_of(const std::vector<Span>& out) {
        return out.empty() ? 0 : out.back().end;
    }

    // Each address holds one "@". Every start inside the run of local-part
    // characters before it reaches that same "@" and so the same domain:
    // the run is decided once, which keeps the scan linear where the
    // backtracking engine is quadratic. The leftmost start is the run's
    // first character, or the end of the previous match.
    void emails(std::vector<Span>& out) const {
        std::size_t resume = 0;
        for (std::size_t at = find_unit(0, '@'); at < n_; at = find_unit(at + 1, '@')) {
            std::size_t start = at;
            while (start > resume && local_char(s_[start - 1])) --start;
            if (start == at) continue;
            const std::size_t end = email_domain(at);
            if (end != npos) {
                out.push_back({start, end});
                resume = end;
            }
        }
    }

    const C* s_;
    std::size_t n_;
    Classifier cls_;
};

}  // namespace vemo::native::pii::detail
