#include "native/pii_mask.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <unordered_map>

namespace vemo::native::pii {

namespace {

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

    std::uint32_t at(std::size_t i) const { return s_[i]; }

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

    std::size_t ktp(std::size_t i) const {
        if (n_ - i < 16) return npos;
        for (std::size_t k = 0; k < 8; ++k)
            if (!digit(i + k)) return npos;
        if (!ktp_code(s_[i + 8], s_[i + 9])) return npos;
        for (std::size_t k = 10; k < 16; ++k)
            if (!digit(i + k)) return npos;
        if (i + 16 < n_ && ascii_alnum(s_[i + 16])) return npos;
        return i + 16;
    }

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
            case Kind::Ktp: return scan(out, &Scanner::ktp, [](std::uint8_t cl, std::uint32_t) {
                return (cl & kDigit) != 0;
            });
            case Kind::Npwp: return scan(out, &Scanner::npwp, [](std::uint8_t cl, std::uint32_t) {
                return (cl & kDigit) != 0;
            });
            case Kind::PhoneUnbroken:
                return scan(out, &Scanner::phone_unbroken, [](std::uint8_t, std::uint32_t c) {
                    return c == '+' || c == '0' || c == '6';
                });
            case Kind::PhoneSeparated:
                return scan(out, &Scanner::phone_separated, [](std::uint8_t, std::uint32_t c) {
                    return c == '+' || c == '0' || c == '6';
                });
            case Kind::Email: return emails(out);
        }
    }

  private:
    // Tries every start left to right and resumes after each match. `first`
    // is a cheap test of the start's character that every match passes.
    template <typename First>
    void scan(std::vector<Span>& out, std::size_t (Scanner::*match)(std::size_t) const,
              First first) const {
        std::size_t i = 0;
        while (i < n_) {
            const std::uint32_t c = s_[i];
            if (first(c < 128 ? kAscii[c] : cls_(c), c)) {
                const std::size_t end = (this->*match)(i);
                if (end != npos) {
                    out.push_back({i, end});
                    i = end;
                    continue;
                }
            }
            ++i;
        }
    }

    // Every start inside one run of local-part characters reaches the same
    // "@" (or none) and so the same domain: the run is decided once, which
    // keeps the scan linear where the backtracking engine is quadratic.
    void emails(std::vector<Span>& out) const {
        std::size_t p = 0;
        while (p < n_) {
            while (p < n_ && !local_char(s_[p])) ++p;
            if (p >= n_) return;
            const std::size_t start = p;
            std::size_t at = p;
            while (at < n_ && local_char(s_[at])) ++at;
            if (at < n_ && s_[at] == '@') {
                const std::size_t end = email_domain(at);
                if (end != npos) {
                    out.push_back({start, end});
                    p = end;
                    continue;
                }
            }
            p = at + 1;
        }
    }

    const C* s_;
    std::size_t n_;
    Classifier cls_;
};

struct MaskRule {
    std::size_t keep;
    std::string_view middle;
};

constexpr MaskRule rule_of(Kind kind) {
    switch (kind) {
        case Kind::Npwp: return {2, ".***.***."};
        case Kind::PhoneUnbroken:
        case Kind::PhoneSeparated: return {4, "******"};
        default: return {2, "******"};
    }
}

// Whether a code point can be part of a match of the kind: every occurrence
// of a matched text lies inside one run of such code points.
template <typename C>
bool member(Kind kind, const Scanner<C>& sc, std::size_t i) {
    const std::uint32_t c = sc.at(i);
    switch (kind) {
        case Kind::Ktp: return sc.digit(i);
        case Kind::Npwp: return c == '.' || c == '-' || sc.digit(i);
        case Kind::PhoneUnbroken: return c == '+' || ascii_digit(c);
        case Kind::PhoneSeparated: return c == '+' || c == '-' || sc.digit(i) || sc.space(i);
        case Kind::Email: return local_char(c) || c == '@';
    }
    return false;
}

constexpr std::uint64_t kHashBase = 0x100000001b3ULL;

template <typename C>
std::uint64_t hash_of(const C* s, std::size_t n) {
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < n; ++i) h = h * kHashBase + s[i];
    return h;
}

// The mask rule without repeated full-text searches.
//
// A replacement keeps the first and last characters of an occurrence and
// puts a text with "*" (which no match holds) in place of the middle. So at
// every step the current text is the original with some middles cut out,
// and an occurrence of a match's text in it is an occurrence in the original
// that no cut touches (its characters are original and were adjacent
// there). The occurrences of every distinct matched text are therefore
// found once in the original, and each replacement step only picks, left to
// right and without overlap as str.replace does, those that are still whole.
template <typename C>
bool mask_impl(Kind kind, const C* s, std::size_t n, Classifier cls, std::vector<C>& out) {
    const Scanner<C> sc(s, n, cls);
    std::vector<Span> matches;
    sc.find_all(kind, matches);
    if (matches.empty()) return false;

    // Distinct matched texts, in order of first appearance.
    using View = std::basic_string_view<C>;
    struct Distinct {
        View text;
        std::uint64_t hash;
        std::vector<std::size_t> occurrences;  // starts in the original, live ones
    };
    std::vector<Distinct> distinct;
    std::vector<std::size_t> id_of_match;
    {
        std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_hash;
        for (const Span& m : matches) {
            const View text(s + m.start, m.end - m.start);
            const std::uint64_t h = hash_of(text.data(), text.size());
            std::size_t id = npos;
            for (std::size_t candidate : by_hash[h])
                if (distinct[candidate].text == text) id = candidate;
            if (id == npos) {
                id = distinct.size();
                distinct.push_back({text, h, {}});
                by_hash[h].push_back(id);
            }
            id_of_match.push_back(id);
        }
    }

    // Occurrences: one rolling hash per distinct length, over the runs of
    // code points that can belong to a match (for addresses, only runs that
    // hold an "@").
    std::vector<std::size_t> lengths;
    for (const Distinct& d : distinct) lengths.push_back(d.text.size());
    std::sort(lengths.begin(), lengths.end());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    std::vector<Span> runs;
    for (std::size_t i = 0; i < n;) {
        if (!member(kind, sc, i)) {
            ++i;
            continue;
        }
        std::size_t j = i;
        bool has_at = false;
        while (j < n && member(kind, sc, j)) has_at |= s[j++] == C('@');
        if (kind != Kind::Email || has_at) runs.push_back({i, j});
        i = j;
    }
    for (std::size_t len : lengths) {
        std::unordered_map<std::uint64_t, std::vector<std::size_t>> ids;
        for (std::size_t id = 0; id < distinct.size(); ++id)
            if (distinct[id].text.size() == len) ids[distinct[id].hash].push_back(id);
        std::uint64_t top = 1;  // kHashBase^(len-1)
        for (std::size_t k = 1; k < len; ++k) top *= kHashBase;
        for (const Span& run : runs) {
            if (run.end - run.start < len) continue;
            std::uint64_t h = hash_of(s + run.start, len);
            for (std::size_t p = run.start;; ++p) {
                if (auto it = ids.find(h); it != ids.end()) {
                    const View window(s + p, len);
                    for (std::size_t id : it->second)
                        if (distinct[id].text == window) distinct[id].occurrences.push_back(p);
                }
                if (p + len >= run.end) break;
                h = (h - s[p] * top) * kHashBase + s[p + len];
            }
        }
    }

    // The replacement steps. Cuts are disjoint: start -> end.
    const MaskRule rule = rule_of(kind);
    std::map<std::size_t, std::size_t> cuts;
    auto whole = [&cuts](std::size_t a, std::size_t b) {
        auto it = cuts.lower_bound(a);
        if (it != cuts.end() && it->first < b) return false;
        if (it != cuts.begin() && std::prev(it)->second > a) return false;
        return true;
    };
    for (std::size_t id : id_of_match) {
        Distinct& d = distinct[id];
        const std::size_t len = d.text.size();
        std::size_t resume = 0;
        std::size_t live = 0;
        for (std::size_t p : d.occurrences) {
            if (!whole(p, p + len)) continue;  // cut: never whole again
            if (p >= resume) {
                cuts.emplace(p + rule.keep, p + len - rule.keep);
                resume = p + len;
            } else {
                // Overlaps the one just replaced in its kept end only: a
                // later step with the same text may still find it.
                d.occurrences[live++] = p;
            }
        }
        d.occurrences.resize(live);
    }

    out.clear();
    out.reserve(n);
    std::size_t from = 0;
    for (const auto& [a, b] : cuts) {
        out.insert(out.end(), s + from, s + a);
        for (char c : rule.middle) out.push_back(C(c));
        from = b;
    }
    out.insert(out.end(), s + from, s + n);
    return true;
}

}  // namespace

void find_all(Kind kind, const std::uint8_t* text, std::size_t n, Classifier cls,
              std::vector<Span>& out) {
    Scanner<std::uint8_t>(text, n, cls).find_all(kind, out);
}
void find_all(Kind kind, const std::uint16_t* text, std::size_t n, Classifier cls,
              std::vector<Span>& out) {
    Scanner<std::uint16_t>(text, n, cls).find_all(kind, out);
}
void find_all(Kind kind, const std::uint32_t* text, std::size_t n, Classifier cls,
              std::vector<Span>& out) {
    Scanner<std::uint32_t>(text, n, cls).find_all(kind, out);
}

bool mask(Kind kind, const std::uint8_t* text, std::size_t n, Classifier cls,
          std::vector<std::uint8_t>& out) {
    return mask_impl(kind, text, n, cls, out);
}
bool mask(Kind kind, const std::uint16_t* text, std::size_t n, Classifier cls,
          std::vector<std::uint16_t>& out) {
    return mask_impl(kind, text, n, cls, out);
}
bool mask(Kind kind, const std::uint32_t* text, std::size_t n, Classifier cls,
          std::vector<std::uint32_t>& out) {
    return mask_impl(kind, text, n, cls, out);
}

}  // namespace vemo::native::pii
