#include "native/pii_mask.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string_view>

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

// The ASCII code points that can be part of a match of the kind: every
// occurrence of a matched text lies inside one run of such code points.
constexpr std::array<bool, 128> make_members(Kind kind) {
    std::array<bool, 128> t{};
    for (int c = 0; c < 128; ++c) {
        const bool digit = ascii_digit(std::uint32_t(c));
        switch (kind) {
            case Kind::Ktp: t[c] = digit; break;
            case Kind::Npwp: t[c] = digit || c == '.' || c == '-'; break;
            case Kind::PhoneUnbroken: t[c] = digit || c == '+'; break;
            case Kind::PhoneSeparated:
                t[c] = digit || c == '+' || c == '-' || (kAscii[c] & kSpace); break;
            case Kind::Email: t[c] = local_char(std::uint32_t(c)) || c == '@'; break;
        }
    }
    return t;
}
constexpr std::array<std::array<bool, 128>, 5> kMembers = {
    make_members(Kind::Ktp), make_members(Kind::Npwp), make_members(Kind::PhoneUnbroken),
    make_members(Kind::PhoneSeparated), make_members(Kind::Email)};

// Beyond ASCII only \d (and for separated phones \s) can be part of a match.
template <typename C>
[[gnu::noinline]] bool wide_member(Kind kind, const Scanner<C>& sc, std::size_t i) {
    switch (kind) {
        case Kind::Ktp:
        case Kind::Npwp: return sc.digit(i);
        case Kind::PhoneSeparated: return sc.digit(i) || sc.space(i);
        default: return false;
    }
}

// Up to this many matches times code units, replacing match by match over
// the whole text is cheaper than indexing the occurrences.
constexpr std::size_t kOneByOneLimit = 1 << 12;

constexpr std::uint64_t kHashBase = 0x100000001b3ULL;

template <typename C>
std::uint64_t hash_of(const C* s, std::size_t n) {
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < n; ++i) h = h * kHashBase + s[i];
    return h;
}

// The mask rule as it reads: one replace-all over the current text per
// match. Cheapest for short texts with few matches (most log lines).
// The first occurrence of needle[0, len) in [from, end), or end. Needles
// are short and texts mostly lack their first unit, so a scan for that
// unit with a comparison at each hit is the quickest.
template <typename C>
const C* find_text(const C* from, const C* end, const C* needle, std::size_t len) {
    while (static_cast<std::size_t>(end - from) >= len) {
        const C* last_start = end - len;
        const C* hit;
        if constexpr (sizeof(C) == 1) {
            hit = static_cast<const C*>(std::memchr(from, needle[0], last_start - from + 1));
            if (!hit) return end;
        } else {
            hit = std::find(from, last_start + 1, needle[0]);
            if (hit > last_start) return end;
        }
        if (std::equal(needle, needle + len, hit)) return hit;
        from = hit + 1;
    }
    return end;
}

template <typename C>
void replace_one_by_one(const C* s, std::size_t n, const std::vector<Span>& matches,
                        const MaskRule& rule, std::vector<C>& out) {
    // A masked text is never longer than its match, so nothing grows. The
    // first step reads the original; later ones the previous step's output.
    std::vector<C> previous;
    const C* text = s;
    std::size_t text_n = n;
    out.clear();
    out.reserve(n);
    C masked[32];
    for (std::size_t index = 0; index < matches.size(); ++index) {
        const Span& m = matches[index];
        const C* taken = s + m.start;
        const std::size_t len = m.end - m.start;
        std::size_t k = 0;
        for (std::size_t i = 0; i < rule.keep; ++i) masked[k++] = taken[i];
        for (char c : rule.middle) masked[k++] = C(c);
        for (std::size_t i = len - rule.keep; i < len; ++i) masked[k++] = taken[i];
        if (index > 0) {
            previous.swap(out);
            text = previous.data();
            text_n = previous.size();
            out.clear();
            out.reserve(n);
        }
        const C* from = text;
        const C* const end = text + text_n;
        for (;;) {
            const C* hit = find_text(from, end, taken, len);
            out.insert(out.end(), from, hit);
            if (hit == end) break;
            out.insert(out.end(), masked, masked + k);
            from = hit + len;
        }
    }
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
    // Reused between calls on a thread: most calls find nothing or little.
    thread_local std::vector<Span> matches;
    struct Trim {
        std::vector<Span>& spans;
        ~Trim() {
            if (spans.capacity() > 1024) std::vector<Span>().swap(spans);
        }
    } trim{matches};
    matches.clear();
    sc.find_all(kind, matches);
    if (matches.empty()) return false;
    const MaskRule rule = rule_of(kind);
    if (matches.size() * n <= kOneByOneLimit) {
        replace_one_by_one(s, n, matches, rule, out);
        return true;
    }

    // Distinct matched texts: the matches sorted by hash, equal texts
    // sharing one id.
    using View = std::basic_string_view<C>;
    auto text_of = [&](const Span& m) { return View(s + m.start, m.end - m.start); };
    struct Keyed {
        std::uint64_t hash;
        std::uint32_t match;
    };
    std::vector<Keyed> keyed(matches.size());
    for (std::uint32_t i = 0; i < matches.size(); ++i) {
        const View t = text_of(matches[i]);
        keyed[i] = {hash_of(t.data(), t.size()), i};
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) {
        return x.hash != y.hash ? x.hash < y.hash : x.match < y.match;
    });
    struct Distinct {
        View text;
        std::uint64_t hash;
    };
    std::vector<Distinct> distinct;
    std::vector<std::uint32_t> id_of_match(matches.size());
    for (std::size_t i = 0, group = 0; i < keyed.size(); ++i) {
        if (i > 0 && keyed[i].hash != keyed[i - 1].hash) group = distinct.size();
        const View t = text_of(matches[keyed[i].match]);
        std::uint32_t id = static_cast<std::uint32_t>(distinct.size());
        for (std::size_t d = group; d < distinct.size(); ++d)
            if (distinct[d].text == t) id = static_cast<std::uint32_t>(d);
        if (id == distinct.size()) distinct.push_back({t, keyed[i].hash});
        id_of_match[keyed[i].match] = id;
    }

    // Runs of code points that can belong to a match. Every address holds
    // an "@" and every tax number a "-": their runs are found from those.
    std::size_t shortest = npos;
    for (const Distinct& d : distinct) shortest = std::min(shortest, d.text.size());
    std::vector<Span> runs;
    const std::array<bool, 128>& members = kMembers[static_cast<std::size_t>(kind)];
    auto member = [&](std::size_t i) {
        const std::uint32_t c = s[i];
        return c < 128 ? members[c] : wide_member(kind, sc, i);
    };
    auto keep_run = [&](std::size_t start, std::size_t end) {
        if (end - start >= shortest) runs.push_back({start, end});
    };
    if (kind == Kind::Email || kind == Kind::Npwp) {
        const char anchor = kind == Kind::Email ? '@' : '-';
        std::size_t done = 0;
        for (std::size_t q = sc.find_unit(0, anchor); q < n; q = sc.find_unit(q + 1, anchor)) {
            if (q < done) continue;
            std::size_t start = q;
            while (start > done && member(start - 1)) --start;
            std::size_t end = q + 1;
            while (end < n && member(end)) ++end;
            keep_run(start, end);
            done = end;
        }
    } else {
        sc.runs_of_at_least(shortest, member, keep_run);
    }

    // Occurrences of every distinct text: one rolling hash per distinct
    // length over the runs, a bitmap to pass most windows by, and a sorted
    // table of (hash, id) for the rest.
    struct Found {
        std::uint32_t id;
        std::size_t at;
    };
    std::vector<Found> found;
    std::vector<std::size_t> lengths;
    for (const Distinct& d : distinct) lengths.push_back(d.text.size());
    std::sort(lengths.begin(), lengths.end());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    std::vector<Keyed> table;
    std::array<std::uint64_t, 64> bitmap;  // 4096 bits
    for (std::size_t len : lengths) {
        table.clear();
        bitmap.fill(0);
        for (std::uint32_t id = 0; id < distinct.size(); ++id) {
            if (distinct[id].text.size() != len) continue;
            const std::uint64_t h = distinct[id].hash;
            table.push_back({h, id});
            bitmap[(h >> 52) & 63] |= std::uint64_t(1) << ((h >> 46) & 63);
        }
        std::uint64_t top = 1;  // kHashBase^(len-1)
        for (std::size_t k = 1; k < len; ++k) top *= kHashBase;
        for (const Span& run : runs) {
            if (run.end - run.start < len) continue;
            std::uint64_t h = hash_of(s + run.start, len);
            for (std::size_t p = run.start;; ++p) {
                if (bitmap[(h >> 52) & 63] & (std::uint64_t(1) << ((h >> 46) & 63))) {
                    auto it = std::lower_bound(
                        table.begin(), table.end(), h,
                        [](const Keyed& e, std::uint64_t v) { return e.hash < v; });
                    const View window(s + p, len);
                    for (; it != table.end() && it->hash == h; ++it)
                        if (distinct[it->match].text == window) found.push_back({it->match, p});
                }
                if (p + len >= run.end) break;
                h = (h - s[p] * top) * kHashBase + s[p + len];
            }
        }
    }
    // Grouped by id, each group in text order (ids have one length each,
    // and each length was scanned left to right).
    std::vector<std::size_t> first(distinct.size() + 1, 0);
    for (const Found& f : found) ++first[f.id + 1];
    for (std::size_t id = 0; id < distinct.size(); ++id) first[id + 1] += first[id];
    std::vector<std::size_t> at(found.size());
    std::vector<std::size_t> live_end(first.begin() + 1, first.end());
    {
        std::vector<std::size_t> fill(first.begin(), first.end() - 1);
        for (const Found& f : found) at[fill[f.id]++] = f.at;
    }

    // The replacement steps. Cuts are disjoint: start -> end.
    std::map<std::size_t, std::size_t> cuts;
    auto whole = [&cuts](std::size_t a, std::size_t b) {
        auto it = cuts.lower_bound(a);
        if (it != cuts.end() && it->first < b) return false;
        if (it != cuts.begin() && std::prev(it)->second > a) return false;
        return true;
    };
    for (std::uint32_t id : id_of_match) {
        const std::size_t len = distinct[id].text.size();
        std::size_t resume = 0;
        std::size_t live = first[id];
        for (std::size_t k = first[id]; k < live_end[id]; ++k) {
            const std::size_t p = at[k];
            if (!whole(p, p + len)) continue;  // cut: never whole again
            if (p >= resume) {
                cuts.emplace(p + rule.keep, p + len - rule.keep);
                resume = p + len;
            } else {
                // Overlaps the one just replaced in its kept end only: a
                // later step with the same text may still find it.
                at[live++] = p;
            }
        }
        live_end[id] = live;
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
