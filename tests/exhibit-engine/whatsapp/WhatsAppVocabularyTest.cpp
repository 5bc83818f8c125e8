/*
 * Checks the word tables and text rules behind WhatsApp time and phrase parsing: table sizes and
 * chosen entries, that every stored word already equals its own normalized form, how
 * normalizedTimeWord and the packed-line reader treat input, and how resolveHour and resolveYear
 * turn a written hour or year into a value. Hour masks are 24 bits, one bit per hour of the day
 * with hour 0 in the lowest bit, as the am (0x000fff) and pm (0xfff000) constants below show. The
 * last tests check canonical matching of the phrase sets and that the quick pre-check never rules
 * out a real phrase.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "exhibit-engine/whatsapp/WhatsAppVocabulary.h"
#include "platform/Text.h"

using namespace courtleaf;
using WhatsAppExportParser::CalendarKind;
using WhatsAppExportParser::resolveYear;

TEST(WhatsAppVocabulary, BuiltTablesHaveTheirSizes) {
    const auto& first = firstDayPeriodTable();
    const auto& second = secondDayPeriodTable();
    EXPECT_EQ(first.size(), 181u);
    EXPECT_EQ(second.size(), 585u);
    // Words present in both day-period tables are counted, and the ones whose masks disagree are
    // collected, so the two tables can only drift apart knowingly.
    std::set<std::string> differing;
    int both = 0;
    for (const auto& [word, mask] : first) {
        const auto it = second.find(word);
        if (it == second.end()) continue;
        ++both;
        if (it->second != mask) differing.insert(word);
    }
    EXPECT_EQ(both, 47);
    EXPECT_EQ(differing, (std::set<std::string>{"شام", "صبح", "रात"}));
    EXPECT_EQ(timeConnectorWords().size(), 54u);
    EXPECT_EQ(eraWords().size(), 8u);
    EXPECT_EQ(hijriMonthNumbers().size(), 12u);
    EXPECT_EQ(WhatsAppStrings::deletedPhrases().size(), 67u);
    EXPECT_EQ(WhatsAppStrings::mediaOmittedPhrases().size(), 152u);
    EXPECT_EQ(WhatsAppStrings::fileAttachedLabels().size(), 41u);
    EXPECT_EQ(WhatsAppStrings::editedMarkers().size(), 26u);
    EXPECT_EQ(WhatsAppStrings::encryptionNoticePrefixes().size(), 32u);
    EXPECT_EQ(WhatsAppExportParser::attachmentExtensions().size(), 51u);
    EXPECT_EQ(WhatsAppStrings::formatCharacters().size(), 13u);
    int spaceLike = 0;
    // Every code point of the Basic Multilingual Plane is tried, so these counts catch any
    // character added to or dropped from either predicate.
    for (char32_t c = 0; c < 0x10000; ++c) spaceLike += isSpaceLike(c);
    EXPECT_EQ(spaceLike, 10);
    int format = 0;
    for (char32_t c = 0; c < 0x10000; ++c) format += isFormatCharacter(c);
    EXPECT_EQ(format, 13);
    // These are spaces in Unicode but are left out of isSpaceLike, and the test pins that.
    for (char32_t c : {0x2000, 0x2001, 0x2004, 0x2005, 0x2006, 0x2008}) EXPECT_FALSE(isSpaceLike(c));
}

TEST(WhatsAppVocabulary, SpotMasksAndFixedLists) {
    EXPECT_EQ(firstDayPeriodTable().at("中午"), 0x00fc00u);
    EXPECT_EQ(secondDayPeriodTable().at("中午"), 0x00fc00u);
    EXPECT_EQ(firstDayPeriodTable().at("pm"), 0xfff000u);
    EXPECT_EQ(secondDayPeriodTable().at("ܩܡ"), 0x000fffu);
    EXPECT_EQ(firstDayPeriodTable().at("夜中"), 0x80000fu);
    EXPECT_EQ(secondDayPeriodTable().at("hodź"), 0xffffffu);
    // The same word can carry different masks in the two tables: here hours 18–19 in the first and
    // the whole afternoon and evening in the second.
    EXPECT_EQ(firstDayPeriodTable().at("شام"), 0x0c0000u);
    EXPECT_EQ(secondDayPeriodTable().at("شام"), 0xfff000u);
    EXPECT_EQ(hijriMonthNumbers().at("رمضان"), 9);
    EXPECT_EQ(hijriMonthNumbers().at("ذوالحجة"), 12);
}

TEST(WhatsAppVocabulary, StoredWordsAreTheirOwnNormalForm) {
    int invisible = 0;
    for (const auto* table : {&firstDayPeriodTable(), &secondDayPeriodTable()})
        for (const auto& [word, mask] : *table) {
            EXPECT_EQ(normalizedTimeWord(word), word) << word;
            // Zero-width space, non-joiner, joiner and U+070F survive normalization, so words
            // holding them are counted separately to pin how many depend on that.
            if (word.find("\u200B") != std::string::npos || word.find("\u200C") != std::string::npos ||
                word.find("\u200D") != std::string::npos || word.find("\u070F") != std::string::npos)
                ++invisible;
        }
    EXPECT_EQ(invisible, 7);
    for (const auto* set : {&timeConnectorWords(), &eraWords()})
        for (const auto& word : *set) EXPECT_EQ(normalizedTimeWord(word), word) << word;
    for (const auto& [name, month] : hijriMonthNumbers()) EXPECT_EQ(normalizedTimeWord(name), name);
}

// Each case shows one rule: dots, spaces, no-break and narrow spaces, direction marks and the
// listed punctuation are dropped, letters are lowercased (Greek too), and the result is NFC;
// zero-width characters are kept.
TEST(WhatsAppVocabulary, NormalizedTimeWord) {
    const std::pair<std::string, std::string> cases[] = {
        {"A.M.", "am"},
        {"a. m.", "am"},
        {"a.\u202Fm.", "am"},
        {"P\u00A0M", "pm"},
        {"\u200E\u200Fpm", "pm"},
        {" . . ", ""},
        {"\u200E", ""},
        {"\u060C\u0970\uFF0E\uFF1A", ""},
        {"ABENDS", "abends"},
        {"Nachm.", "nachm"},
        {"in the morning", "inthemorning"},
        {"e\u0301", "\u00E9"},                          // NFC
        {"\u200B\u200C\u200D", "\u200B\u200C\u200D"},  // kept
        {"\u03A0\u039C", "\u03C0\u03BC"},              // ΠΜ
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalizedTimeWord(in), out) << in;
    // The memo is asked twice for the same word, so the second answer comes through its cached
    // path and must match the first.
    TimeWordMemo memo;
    EXPECT_EQ(memo.normalized("A.M."), "am");
    EXPECT_EQ(memo.normalized("A.M."), "am");
}

TEST(WhatsAppVocabulary, PackedLines) {
    const auto table = parseDayPeriodLines(
        "one 000fff\n"
        "two\n"
        "three 000fff extra\n"
        "four 00zfff\n"
        "five 1ffffffff\n"
        "six 0000000ABC\n"
        "one fff000\n"
        "  seven   ffffff  \n"
        "e\u0301 1\n"
        "\n");
    // Only four words survive: a line without a mask, with a trailing field, with a non-hex digit
    // or with more than 24 bits is dropped; leading zeros, uppercase hex and extra spaces are
    // accepted; a repeated word keeps its later mask; and the word is stored in NFC.
    EXPECT_EQ(table.size(), 4u);
    EXPECT_EQ(table.at("one"), 0xfff000u);
    EXPECT_EQ(table.at("six"), 0xabcu);
    EXPECT_EQ(table.at("seven"), 0xffffffu);
    EXPECT_EQ(table.at("\u00E9"), 1u);
}

TEST(WhatsAppVocabulary, ResolveHour) {
    struct Case {
        std::int64_t hour;
        std::uint32_t mask;
        std::optional<int> expected;
    };
    const std::uint32_t am = 0x000fff, pm = 0xfff000;
    // Worked cases: 0xfc003f allows hours 0–5 and 18–23, so 8 becomes 20 and 12 becomes 0;
    // 0x00fc00 allows 10–15, so 1 becomes 13. When both the hour and hour+12 are allowed the
    // answer is ambiguous, and when neither is, the nearer one wins unless both are too far. A
    // full mask passes even 25 through, and an empty mask refuses everything.
    const Case cases[] = {
        {12, am, 0},       {12, pm, 12},      {0, pm, 12},       {15, pm, 15},      {15, am, std::nullopt},
        {25, pm, std::nullopt}, {25, 0xffffff, 25}, {17, 0xffffff, 17},
        // The user's answers.
        {8, 0xfc003f, 20}, {3, 0xfc003f, 3},  {12, 0xfc003f, 0}, {1, 0x00fc00, 13}, {11, 0x00fc00, 11},
        {7, 0xfc003f, 19}, {12, am, 0},       {12, pm, 12},
        // Words of the tables.
        {11, 0x80000f, 23}, {9, 0x000ff0, 9}, {5, 0xe0000f, 5},
        {6, 0x000fc0 | 0xfc0000, std::nullopt},  // both readings allowed
        {6, 0x003000, std::nullopt},             // too far from both
        {0, 0, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolveHour(c.hour, c.mask), c.expected) << c.hour << " " << std::hex << c.mask;
    // hourDistance measures from the hour to the nearest allowed hour: 5 is 2 from hour 3 and 17
    // is 4 from hour 21, so resolveHour reads 5 against 0xe0000f as 5. An empty mask gives 24.
    EXPECT_EQ(hourDistance(5, 0xe0000f), 2);
    EXPECT_EQ(hourDistance(17, 0xe0000f), 4);
    EXPECT_EQ(hourDistance(3, 0), 24);
}

TEST(WhatsAppVocabulary, ResolveYear) {
    using C = WhatsAppCalendarChoice;
    struct Case {
        std::int64_t year;
        int digits;
        C calendar;
        std::uint8_t era;
        bool buddhist;
        std::int64_t out;
        CalendarKind kind;
    };
    const auto G = CalendarKind::gregorian, I = CalendarKind::islamic, P = CalendarKind::persian;
    // In automatic mode a four-digit year is placed by range: 2567 and 2501 lose 543 as Buddhist
    // years, 1445 and 1410 read as Hijri, 1402 and 1409 as Persian, and 1367, 1501 and 2700 stay
    // Gregorian. An era letter adds a base to a short year ('R' 6 gives 2024, 'M' 45 gives 1912).
    // With the Buddhist flag, a two-digit year of 52 or more is a Buddhist year (52 gives 2009),
    // while 51 and 24 stay in the 2000s.
    const Case cases[] = {
        {2567, 4, C::automatic, 0, false, 2024, G}, {1445, 4, C::automatic, 0, false, 1445, I},
        {1402, 4, C::automatic, 0, false, 1402, P}, {1367, 4, C::automatic, 0, false, 1367, G},
        {1501, 4, C::automatic, 0, false, 1501, G}, {1409, 4, C::automatic, 0, false, 1409, P},
        {1410, 4, C::automatic, 0, false, 1410, I}, {2501, 4, C::automatic, 0, false, 1958, G},
        {2700, 4, C::automatic, 0, false, 2700, G}, {6, 1, C::automatic, 'R', false, 2024, G},
        {31, 2, C::automatic, 'H', false, 2019, G}, {50, 2, C::automatic, 'S', false, 1975, G},
        {14, 2, C::automatic, 'T', false, 1925, G}, {45, 2, C::automatic, 'M', false, 1912, G},
        {24, 2, C::automatic, 0, false, 2024, G},   {24, 2, C::automatic, 0, true, 2024, G},
        {67, 2, C::automatic, 0, true, 2024, G},    {52, 2, C::automatic, 0, true, 2009, G},
        {51, 2, C::automatic, 0, true, 2051, G},    {67, 2, C::automatic, 0, false, 2067, G},
        {2025, 4, C::gregorian, 'R', false, 2025, G}, {25, 2, C::gregorian, 0, true, 2025, G},
        {2567, 4, C::buddhist, 0, false, 2024, G},  {67, 2, C::buddhist, 0, false, 2024, G},
        {1445, 4, C::hijri, 0, false, 1445, I},     {45, 2, C::hijri, 0, false, 1445, I},
        {1402, 4, C::persian, 0, false, 1402, P},   {2, 1, C::persian, 0, false, 1302, P},
        {2025, 4, C::automatic, 0, false, 2025, G},
    };
    // Both the year and the calendar kind are checked, since the same number can be right in one
    // calendar and wrong in another.
    for (const auto& c : cases) {
        const auto r = resolveYear(c.year, c.digits, c.calendar, c.era, c.buddhist);
        EXPECT_EQ(r.year, c.out) << c.year << " " << toString(c.calendar);
        EXPECT_EQ(r.kind, c.kind) << c.year;
    }
}

TEST(WhatsAppVocabulary, PhraseSetsCompareCanonically) {
    EXPECT_TRUE(WhatsAppStrings::isDeletedPhrase("this message was deleted"));
    EXPECT_TRUE(WhatsAppStrings::isDeletedPhrase("вы удалили это сообщение."));
    EXPECT_TRUE(WhatsAppStrings::isDeletedPhrase("このメッセージは削除されました。"));
    // "supprimé" with a combining acute accent.
    EXPECT_TRUE(WhatsAppStrings::isDeletedPhrase("message supprime\u0301"));
    EXPECT_TRUE(WhatsAppStrings::isMediaOmittedPhrase("<الوسائط مستبعدة>"));
    // The angle brackets belong to the stored phrase, so the bare words do not match.
    EXPECT_FALSE(WhatsAppStrings::isMediaOmittedPhrase("الوسائط مستبعدة"));
    EXPECT_TRUE(WhatsAppStrings::isFileAttachedLabel("file attached"));
    EXPECT_EQ(WhatsAppStrings::editedMarkers().front(), "<this message was edited>");
    EXPECT_EQ(WhatsAppStrings::encryptionNoticePrefixes().front(), "messages and calls are end-to-end encrypted");
}

// holdsNoPhraseCharacter is a fast refusal: true means the text can be none of the phrases. It
// must answer false for every phrase in any case, decomposed, or wrapped in extra punctuation and
// brackets.
TEST(WhatsAppVocabulary, QuickPhraseAnswerNeverRefusesAPhrase) {
    // Every phrase, however it is cased, composed or dressed, is still looked up.
    for (const auto* set : {&WhatsAppStrings::deletedPhrases(), &WhatsAppStrings::mediaOmittedPhrases()})
        for (const auto& phrase : *set)
            for (const auto& written : {phrase, platform::text::uppercased(phrase), platform::text::nfd(phrase),
                                        ". <" + platform::text::uppercased(phrase) + "> ."}) {
                SCOPED_TRACE(written);
                EXPECT_FALSE(WhatsAppStrings::holdsNoPhraseCharacter(written));
            }
    // Text with a digit, a CJK ideograph or an emoji is none of them.
    EXPECT_TRUE(WhatsAppStrings::holdsNoPhraseCharacter("see you at 5"));
    // Two CJK ideographs; like the digit and emoji cases, holding one rules the text out.
    EXPECT_TRUE(WhatsAppStrings::holdsNoPhraseCharacter("\u597D\u7684"));
    EXPECT_TRUE(WhatsAppStrings::holdsNoPhraseCharacter("\U0001F642"));
    // Letters may compose with what follows them: they never answer alone.
    EXPECT_FALSE(WhatsAppStrings::holdsNoPhraseCharacter("Zz"));
    EXPECT_FALSE(WhatsAppStrings::holdsNoPhraseCharacter(""));
}
