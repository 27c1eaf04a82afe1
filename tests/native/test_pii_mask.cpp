#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "native/pii_mask.h"

using namespace vemo::native::pii;

namespace {

// A stand-in for the character database: Arabic-Indic digits are decimal
// digits, the no-break space and the ideographic space are white space, and
// the letters of Latin-1 and U+00B2 (superscript two: numeric, not decimal)
// are word characters.
std::uint8_t test_classes(std::uint32_t c) {
    if (c >= 0x0660 && c <= 0x0669) return kDigit | kWord;
    if (c == 0x00A0 || c == 0x3000) return kSpace;
    if (c == 0x00B2 || (c >= 0x00C0 && c <= 0x00FF && c != 0x00D7 && c != 0x00F7)) return kWord;
    return 0;
}

using U32 = std::u32string;

std::vector<std::string> find_ascii(Kind kind, const std::string& s) {
    std::vector<Span> spans;
    find_all(kind, reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), test_classes, spans);
    std::vector<std::string> out;
    for (const Span& m : spans) out.push_back(s.substr(m.start, m.end - m.start));
    return out;
}

std::string mask_ascii(Kind kind, const std::string& s) {
    std::vector<std::uint8_t> out;
    if (!mask(kind, reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), test_classes, out))
        return s;
    return std::string(out.begin(), out.end());
}

U32 mask_wide(Kind kind, const U32& s) {
    std::vector<std::uint32_t> out;
    if (!mask(kind, reinterpret_cast<const std::uint32_t*>(s.data()), s.size(), test_classes, out))
        return s;
    return U32(out.begin(), out.end());
}

// The mask rule done literally: the matches once, then one full
// replace-all per match on the current text.
template <typename S>
S mask_by_replacing(Kind kind, const S& s) {
    using Unit = typename S::value_type;
    std::vector<Span> spans;
    if constexpr (sizeof(Unit) == 1)
        find_all(kind, reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), test_classes, spans);
    else
        find_all(kind, reinterpret_cast<const std::uint32_t*>(s.data()), s.size(), test_classes, spans);
    const bool phone = kind == Kind::PhoneUnbroken || kind == Kind::PhoneSeparated;
    const std::size_t keep = phone ? 4 : 2;
    const std::string middle = kind == Kind::Npwp ? ".***.***." : "******";
    S text = s;
    for (const Span& m : spans) {
        const S taken = s.substr(m.start, m.end - m.start);
        S masked = taken.substr(0, keep);
        for (char c : middle) masked.push_back(Unit(c));
        masked += taken.substr(taken.size() - keep);
        S next;
        std::size_t from = 0;
        for (std::size_t at; (at = text.find(taken, from)) != S::npos; from = at + taken.size()) {
            next += text.substr(from, at - from);
            next += masked;
        }
        next += text.substr(from);
        text = std::move(next);
    }
    return text;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(PiiFind, IdentityCardNumbers) {
    EXPECT_EQ(find_ascii(Kind::Ktp, "nik 3201011201900001 ok"), Strings{"3201011201900001"});
    EXPECT_EQ(find_ascii(Kind::Ktp, "nik:3201014501900001,"), Strings{"3201014501900001"});
    // 9th and 10th digits 99: no code.
    EXPECT_EQ(find_ascii(Kind::Ktp, "3201011299900001"), Strings{});
    // A letter after the number stops it; more digits in front shift it.
    EXPECT_EQ(find_ascii(Kind::Ktp, "3201011201900001x"), Strings{});
    EXPECT_EQ(find_ascii(Kind::Ktp, "993201011201900001"), Strings{"3201011201900001"});
    // Nothing is required before the number.
    EXPECT_EQ(find_ascii(Kind::Ktp, "x3201011201900001"), Strings{"3201011201900001"});
}

TEST(PiiFind, TaxNumbers) {
    EXPECT_EQ(find_ascii(Kind::Npwp, "npwp 01.234.567.8-901.234 ok"), Strings{"01.234.567.8-901.234"});
    EXPECT_EQ(find_ascii(Kind::Npwp, "901.234.567.8-901.234"), Strings{"01.234.567.8-901.234"});
    EXPECT_EQ(find_ascii(Kind::Npwp, "01.234.567.8-901.2345"), Strings{});
    EXPECT_EQ(find_ascii(Kind::Npwp, "01.234.567.8-901.234_"), Strings{});
    EXPECT_EQ(find_ascii(Kind::Npwp, "01.234.567.8-901.234-"), Strings{"01.234.567.8-901.234"});
}

TEST(PiiFind, UnbrokenPhoneNumbers) {
    EXPECT_EQ(find_ascii(Kind::PhoneUnbroken, "call 081234567890."), Strings{"081234567890"});
    EXPECT_EQ(find_ascii(Kind::PhoneUnbroken, "+62812345678 or 6221123456789"),
              (Strings{"+62812345678", "6221123456789"}));
    EXPECT_EQ(find_ascii(Kind::PhoneUnbroken, "a081234567890"), Strings{});
    EXPECT_EQ(find_ascii(Kind::PhoneUnbroken, "_081234567890"), Strings{});
    // Seven digits after the code are enough; six or eleven are not.
    EXPECT_EQ(find_ascii(Kind::PhoneUnbroken, "0812345678"), Strings{"0812345678"});
    EXPECT_EQ(find_ascii(Kind::PhoneUnbroken, "081234567"), Strings{});
    EXPECT_EQ(find_ascii(Kind::PhoneUnbroken, "08123456789012"), Strings{});
    // Code 35 is not a code; a letter right after the number.
    EXPECT_EQ(find_ascii(Kind::PhoneUnbroken, "0351234567"), Strings{});
    EXPECT_EQ(find_ascii(Kind::PhoneUnbroken, "0812345678x"), Strings{});
    // After "+" the lookbehind sees no word character.
    EXPECT_EQ(find_ascii(Kind::PhoneUnbroken, "a+62812345678"), Strings{"62812345678"});
}

TEST(PiiFind, SeparatedPhoneNumbers) {
    EXPECT_EQ(find_ascii(Kind::PhoneSeparated, "0812-3456-7890"), Strings{"0812-3456-7890"});
    EXPECT_EQ(find_ascii(Kind::PhoneSeparated, "+62 812 3456 789 x"), Strings{"+62 812 3456 789"});
    EXPECT_EQ(find_ascii(Kind::PhoneSeparated, "(021) 555-1234"), Strings{});
    EXPECT_EQ(find_ascii(Kind::PhoneSeparated, "021 555 1234"), Strings{"021 555 1234"});
    EXPECT_EQ(find_ascii(Kind::PhoneSeparated, "081234-456-789"), Strings{});
    EXPECT_EQ(find_ascii(Kind::PhoneSeparated, "0812-34-789"), Strings{});
    EXPECT_EQ(find_ascii(Kind::PhoneSeparated, "0812-345-78901"), Strings{});
    EXPECT_EQ(find_ascii(Kind::PhoneSeparated, "0812\t345\n789"), Strings{"0812\t345\n789"});
    EXPECT_EQ(find_ascii(Kind::PhoneSeparated, "0812\x1c" "345 789"), Strings{"0812\x1c" "345 789"});
}

TEST(PiiFind, EmailAddresses) {
    EXPECT_EQ(find_ascii(Kind::Email, "mail ana.b@example.co.id now"), Strings{"ana.b@example.co.id"});
    EXPECT_EQ(find_ascii(Kind::Email, "a@b.cd"), Strings{"a@b.cd"});
    EXPECT_EQ(find_ascii(Kind::Email, "a@.cd"), Strings{});
    EXPECT_EQ(find_ascii(Kind::Email, "a@b..cd"), Strings{"a@b..cd"});
    EXPECT_EQ(find_ascii(Kind::Email, "a@b.c"), Strings{});
    // The domain gives back to the last full stop followed by two letters.
    EXPECT_EQ(find_ascii(Kind::Email, "a@b.com.x9"), Strings{"a@b.com"});
    EXPECT_EQ(find_ascii(Kind::Email, "ab@cd.com.x@y.org"), (Strings{"ab@cd.com", ".x@y.org"}));
    EXPECT_EQ(find_ascii(Kind::Email, "x@y@z.ab"), Strings{"y@z.ab"});
    EXPECT_EQ(find_ascii(Kind::Email, "a b@c.de9f@g.hi"), (Strings{"b@c.de", "9f@g.hi"}));
}

TEST(PiiFind, UnicodeClassesComeFromTheClassifier) {
    std::vector<Span> spans;
    // Arabic-Indic digits are \d, so they make up an identity-card number,
    // and do not stop one as a following ASCII digit would.
    const U32 ktp = U"\u0663\u0662\u0660\u0661\u0660\u0661\u0661\u0662" U"01" U"\u0660\u0660\u0660\u0660\u0660\u0661\u0662";
    find_all(Kind::Ktp, reinterpret_cast<const std::uint32_t*>(ktp.data()), ktp.size(), test_classes,
             spans);
    EXPECT_EQ(spans, (std::vector<Span>{{0, 16}}));
    // A no-break space separates phone groups; a Latin-1 letter before the
    // number is a word character.
    const U32 phone = U"0812\u00a0345 6789 \u00e90812-345-6789";
    spans.clear();
    find_all(Kind::PhoneSeparated, reinterpret_cast<const std::uint32_t*>(phone.data()),
             phone.size(), test_classes, spans);
    EXPECT_EQ(spans, (std::vector<Span>{{0, 13}}));
    // A superscript two is a word character: no boundary after the number.
    const std::u16string tail = u"0812345678\u00b2";
    spans.clear();
    find_all(Kind::PhoneUnbroken, reinterpret_cast<const std::uint16_t*>(tail.data()), tail.size(),
             test_classes, spans);
    EXPECT_TRUE(spans.empty());
}

TEST(PiiMask, KeepsTheEndsOfEachMatch) {
    EXPECT_EQ(mask_ascii(Kind::Ktp, "nik 3201011201900001 ok"), "nik 32******01 ok");
    EXPECT_EQ(mask_ascii(Kind::Npwp, "npwp 01.234.567.8-901.234"), "npwp 01.***.***.34");
    EXPECT_EQ(mask_ascii(Kind::PhoneUnbroken, "call +6281234567890"), "call +628******7890");
    EXPECT_EQ(mask_ascii(Kind::PhoneSeparated, "0812-345-789"), "0812******-789");
    EXPECT_EQ(mask_ascii(Kind::Email, "to a@b.cd"), "to a@******cd");
    EXPECT_EQ(mask_ascii(Kind::Email, "nothing here"), "nothing here");
}

TEST(PiiMask, ReplacesEveryOccurrenceOfTheMatchedText) {
    // The second copy is followed by a letter and is no match of its own.
    EXPECT_EQ(mask_ascii(Kind::Ktp, "3201011201900001 and 3201011201900001x"),
              "32******01 and 32******01x");
    // A match whose text an earlier one already replaced finds nothing.
    EXPECT_EQ(mask_ascii(Kind::Email, "ab@cd.com zab@cd.com"), "ab******om zab******om");
}

TEST(PiiMask, OccurrencesThatOverlapOnlyKeptCharactersSurvive) {
    // The second number starts with the first one's last two digits.
    const U32 s = U"1234567801123434\u0660\u0661\u0662\u0663\u0664\u0665" U"01"
                  U"\u0660\u0661\u0662\u0663\u0664\u0665 34\u0660\u0661\u0662\u0663\u0664\u0665"
                  U"01\u0660\u0661\u0662\u0663\u0664\u0665";
    EXPECT_EQ(mask_wide(Kind::Ktp, s), mask_by_replacing(Kind::Ktp, s));
    EXPECT_NE(mask_wide(Kind::Ktp, s).find(U"12******34******"), U32::npos);
    // The same in a text long enough to be indexed rather than searched.
    const U32 padded = s + U32(20000, U' ') + s;
    EXPECT_EQ(mask_wide(Kind::Ktp, padded), mask_by_replacing(Kind::Ktp, padded));
}

TEST(PiiMask, AgreesWithLiteralReplacementOnRandomText) {
    // Few symbols, so that matches, near misses and repeats are frequent.
    const std::vector<std::string> pieces = {
        "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "081", "62", "+62", "0812", "3201",
        "01", "45", "12", ".", "-", " ", "@", "a", "b", "co", "id", "_", "x", "ab@cd.id",
        "01.234.567.8-901.234", "3201011201900001", "081234567890", "0812-345-6789",
    };
    const Kind kinds[] = {Kind::Ktp, Kind::Npwp, Kind::PhoneUnbroken, Kind::PhoneSeparated,
                          Kind::Email};
    std::mt19937 rng(15);
    for (int round = 0; round < 20000; ++round) {
        std::string s;
        const int count = std::uniform_int_distribution<int>(0, 30)(rng);
        for (int k = 0; k < count; ++k)
            s += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
        for (Kind kind : kinds) ASSERT_EQ(mask_ascii(kind, s), mask_by_replacing(kind, s)) << s;
        // Long texts with many matches take the indexed way.
        if (round % 20 == 0) {
            std::string big;
            for (int k = 0; k < 60; ++k) big += s + pieces[(round / 20 + k) % pieces.size()];
            for (Kind kind : kinds)
                ASSERT_EQ(mask_ascii(kind, big), mask_by_replacing(kind, big)) << big;
        }
    }
}

TEST(PiiMask, LongRunsWithoutAnAtSignStayLinear) {
    // Each start of a 4 MB local-part run would rescan the run in a
    // backtracking engine; the scan decides the run once.
    const std::string s(4 << 20, 'a');
    EXPECT_TRUE(find_ascii(Kind::Email, s).empty());
    const std::string digits(4 << 20, '7');
    EXPECT_EQ(mask_ascii(Kind::Ktp, digits), digits);
}
