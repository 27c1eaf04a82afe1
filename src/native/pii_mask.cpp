#include "native/pii_mask.h"

#include "native/pii_scanner.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string_view>

namespace vemo::native::pii {

namespace {

using namespace detail;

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
