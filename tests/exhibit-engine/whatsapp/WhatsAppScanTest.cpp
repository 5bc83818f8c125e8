/*
 * Tests decoding of chat bytes, then the line scan of readRawChat. Decoding covers UTF-16 in both
 * byte orders with and without a byte order mark, UTF-8 BOM removal, and repair of invalid UTF-8
 * and NUL bytes with notes. The scan tests cover line counting for each break kind, which lines
 * become candidates or loose candidates, words beside times, the dominant format, two-digit
 * Buddhist years, the size limit, cancellation and colon-name questions. pinned2025 fixes the
 * clock for every read.
 */
#include <gtest/gtest.h>

#include <string>

#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/whatsapp/WhatsAppImportError.h"
#include "exhibit-engine/whatsapp/WhatsAppRawChat.h"
#include "support/WhatsAppChatText.h"

using namespace courtleaf;
using namespace courtleaf::WhatsAppExportParser;

namespace {

// Only now is set; every other control field keeps its default.
WhatsAppReadControl pinned2025() {
    WhatsAppReadControl control;
    control.now = [] { return platform::Date::fromUnix(1749988800.0); };  // 2025-06-15 12:00 UTC
    return control;
}

// Re-encodes UTF-8 as UTF-16 bytes. The input is assumed to be valid UTF-8, and nothing is
// checked. The lead byte gives the sequence length, and each continuation adds six bits. Code
// points above U+FFFF become surrogate pairs: U+1F603 minus 0x10000 is 0xF603, giving 0xD800 +
// 0x3D = 0xD83D and 0xDC00 + 0x203 = 0xDE03.
std::string utf16(const std::string& utf8, bool littleEndian, bool bom) {
    std::string out;
    const auto unit = [&](char16_t u) {
        // Splits a code unit into low and high bytes; littleEndian decides which is written first.
        const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        out += littleEndian ? std::string{lo, hi} : std::string{hi, lo};
    };
    // The mark is written as a unit, so its byte order follows the text's.
    if (bom) unit(0xFEFF);
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        char32_t cp;
        int n;
        if (c < 0x80) cp = c, n = 1;
        else if (c < 0xE0) cp = c & 0x1F, n = 2;
        else if (c < 0xF0) cp = c & 0x0F, n = 3;
        else cp = c & 0x07, n = 4;
        for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += n;
        if (cp >= 0x10000) {
            unit(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            unit(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            unit(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Compared word for word against the decoder's notes.
const std::string kUTF16Note = "The file was UTF-16 text and was converted to UTF-8 for reading.";

}  // namespace

TEST(WhatsAppDecoding, EncodingsMarksAndRepair) {
    const std::string text = "[31/12/2025, 21:05:09] Ann: Gr\u00FC\u00DFe \U0001F603\n";
    for (bool le : {true, false})
        for (bool bom : {true, false}) {
            // All four combinations must give the original UTF-8 and exactly the one UTF-16 note.
            const auto d = decodeChatText(utf16(text, le, bom));
            EXPECT_EQ(d.bytes, text) << le << bom;
            EXPECT_EQ(d.notes, std::vector<std::string>{kUTF16Note});
        }
    // Seven bytes of UTF-16 are too few to be recognised.
    const std::string seven = utf16("abc", true, false) + std::string(1, 'd');
    // "abc" as little-endian UTF-16 without a mark is six bytes; 'd' makes seven.
    ASSERT_EQ(seven.size(), 7u);
    const auto d7 = decodeChatText(seven);
    EXPECT_NE(d7.notes, std::vector<std::string>{kUTF16Note});
    // Read as UTF-8, the three NUL bytes are dropped, leaving "abcd".
    EXPECT_EQ(d7.bytes, "abcd");
    // An unpaired surrogate after a byte order mark falls through to the UTF-8 rules.
    const auto bad = decodeChatText(std::string("\xFF\xFE\x00\xD8" "a\x00", 6));
    // Two notes are expected, not the single UTF-16 one.
    EXPECT_EQ(bad.notes.size(), 2u);
    // UTF-16 keeps its NULs.
    EXPECT_EQ(decodeChatText(utf16(std::string("a\0b\0", 4) + "cdef", true, true)).bytes, std::string("a\0b\0cdef", 8));

    // A UTF-8 byte order mark is removed.
    EXPECT_EQ(decodeChatText("\xEF\xBB\xBFhello").bytes, "hello");
    const auto plain = decodeChatText("plain \u00E9");
    EXPECT_EQ(plain.bytes, "plain \u00E9");
    // Valid UTF-8 without NULs passes through with no notes.
    EXPECT_TRUE(plain.notes.empty());

    // sizeof counts the terminating NUL, and the - 1 drops it. The string keeps three NULs and two
    // invalid bytes (\xFF and \xC0), which the notes count.
    static const char kDamaged[] = "hello\xFF world\0 and\0 more\xC0 text\0";
    const std::string damaged(kDamaged, sizeof kDamaged - 1);
    const auto repaired = decodeChatText(damaged);
    EXPECT_EQ(repaired.bytes, "hello\uFFFD world and more\uFFFD text");
    EXPECT_EQ(repaired.notes,
              (std::vector<std::string>{"The file contains 2 byte sequence(s) that are not valid UTF-8; they were "
                                        "replaced with \uFFFD.",
                                        "The file contains 3 NUL byte(s); they were removed."}));
}

TEST(WhatsAppScan, LineBreaksNumberLinesAlike) {
    for (const std::string br : {"\n", "\r\n", "\r"}) {
        const std::string text = "before" + br + "[31/12/2025, 21:05:09] Ann: a" + br + "more" + br +
                                 "[31/12/2025, 21:06:09] Bob: b" + br;
        const auto raw = readRawChat(text, pinned2025());
        EXPECT_EQ(raw.lineCount, 4);
        ASSERT_EQ(raw.candidates.size(), 2u);
        EXPECT_EQ(raw.candidates[0].line, 2);
        EXPECT_EQ(raw.candidates[1].line, 4);
        // prevLineEnd of the second header is the end of "more", before its break bytes.
        EXPECT_EQ(raw.candidates[1].prevLineEnd, static_cast<std::int64_t>(text.find("more") + 4));
        EXPECT_EQ(raw.analysis.notes,
                  std::vector<std::string>{"1 line(s) before the first message were not part of a message."});
    }
    // An empty text has no lines, and a text without a break has one. "a\n\n" has two: the final
    // break starts no new line.
    EXPECT_EQ(readRawChat("", pinned2025()).lineCount, 0);
    EXPECT_EQ(readRawChat("a", pinned2025()).lineCount, 1);
    EXPECT_EQ(readRawChat("a\n\n", pinned2025()).lineCount, 2);
}

TEST(WhatsAppScan, CandidatesAndBounds) {
    const std::string text =
        "\u200E[31/12/2025, 21:05:09] Name: text\n"
        "Call me at 10 tomorrow\n"
        "[31/12/2025, 24:10:00] Name: x\n"
        "[31/12/2025, 23:59:60] Name: x\n"
        "[31.12.25, 21:05:09 (GMT)] Name: text\n" +
        std::string(49, 'x') + "1/1/2025, 10:00 - A: b\n";
    const auto raw = readRawChat(text, pinned2025());
    ASSERT_EQ(raw.candidates.size(), 2u);
    EXPECT_EQ(raw.candidates[0].lineStart, 0);
    EXPECT_EQ(raw.candidates[0].bodyStart, static_cast<std::int64_t>(text.find("Name")));
    EXPECT_EQ(raw.candidates[0].second, 9);
    // The mark before the bracket does not set leadingMark on this header.
    EXPECT_FALSE(raw.candidates[0].leadingMark);
    EXPECT_EQ(raw.candidates[1].second, 60);
    ASSERT_EQ(raw.looseCandidates.size(), 1u);
    EXPECT_EQ(raw.looseCandidates[0].line, 5);
    EXPECT_EQ(raw.ampm(raw.looseCandidates[0]), AMPM::unknown("GMT"));
    // The loose line counts as an unread header line, and its full text is kept as the example.
    EXPECT_EQ(raw.analysis.unreadHeaderLines, 1);
    EXPECT_EQ(raw.analysis.unreadHeaderExample, "[31.12.25, 21:05:09 (GMT)] Name: text");
}

TEST(WhatsAppScan, NeutralWordsDominantFormatAndBuddhistYears) {
    {
        // "zz" stands beside hour 14, so both "zz" lines, including the 9:00 one, read as no
        // am/pm. "qq" stays an unknown word. The last decode note names "zz".
        const std::string text = "1/1/2025, 14:00 zz - A: x\n1/1/2025, 9:00 zz - A: y\n1/1/2025, 15:00 qq - A: z\n";
        const auto raw = readRawChat(text, pinned2025());
        ASSERT_EQ(raw.candidates.size(), 3u);
        EXPECT_EQ(raw.candidates[0].ampmKind, AMPM::Kind::none);
        EXPECT_EQ(raw.candidates[1].ampmKind, AMPM::Kind::none);
        EXPECT_EQ(raw.ampm(raw.candidates[2]), AMPM::unknown("qq"));
        EXPECT_EQ(raw.decodeNotes.back(),
                  "The word(s) \u201Czz\u201D beside the times also stand next to hours above 12, so they were read "
                  "as saying nothing about the time of day.");
    }
    {
        // One bracket header and one dash header. Bracket is chosen as dominant, and the dash line
        // is noted as read into the message before it.
        const std::string text = "[1/1/2025, 10:00] A: x\n1/1/2025, 10:00 - A: y\n";
        const auto raw = readRawChat(text, pinned2025());
        ASSERT_TRUE(raw.dominant);
        EXPECT_EQ(raw.dominant->cls, HeaderClass::bracket);
        EXPECT_EQ(raw.analysis.notes.back(),
                  "1 line(s) that look like a date in another style were read as part of the message before them.");
    }
    // With the clock in 2025, year 68 is flagged as a two-digit Buddhist year. Years 24, 2568 and
    // 70 are not.
    const auto buddhist = [](const std::string& text) { return readRawChat(text, pinned2025()).buddhistTwoDigitYears; };
    EXPECT_TRUE(buddhist("12/3/68, 10:00 - A: x\n13/4/68, 10:00 - A: y\n"));
    EXPECT_FALSE(buddhist("12/3/24, 10:00 - A: x\n"));
    EXPECT_FALSE(buddhist("12/3/2568, 10:00 - A: x\n"));
    EXPECT_FALSE(buddhist("12/3/70, 10:00 - A: x\n"));
}

TEST(WhatsAppScan, SizeLimitAndCancellation) {
    // 300,000,000 bytes are read; one more is refused before any decoding.
    {
        // One byte over the limit throws tooLarge carrying the exact size.
        std::string big(300000001, 'x');
        try {
            readRawChat(big, pinned2025());
            FAIL();
        } catch (const WhatsAppImportError& e) {
            EXPECT_EQ(e, WhatsAppImportError::tooLarge(300000001));
        }
        big.pop_back();
        // With the size at exactly 300,000,000 bytes, every hundredth byte becomes '\n'. That
        // gives 3,000,000 lines of 99 'x' each.
        for (std::size_t i = 99; i < big.size(); i += 100) big[i] = '\n';
        const auto raw = readRawChat(big, pinned2025());
        EXPECT_EQ(raw.lineCount, 3000000);
    }
    std::string many;
    // 70,000 lines. stopCheck answers true on its second call, so readRawChat throws Cancelled and
    // asks no further.
    for (int i = 0; i < 70000; ++i) many += "x\n";
    int calls = 0;
    WhatsAppReadControl control = pinned2025();
    control.stopCheck = [&] { return ++calls >= 2; };
    EXPECT_THROW(readRawChat(many, control), Cancelled);
    EXPECT_EQ(calls, 2);  // asked at line 32768, then at 65536
}

// The scan asks about "A: B" names in the senders' pass: the same questions as
// a pass of their own over the dominant headers, lines that name no sender
// for the analysis (a mark after a bracket) counted all the same.
TEST(WhatsAppScan, ColonNameQuestionsInTheSendersPass) {
    testsupport::ChatTextBuilder b;
    // Three "Team" senders, one with a mark before the name, each followed by "Anna: ...", and one
    // "Bob" line.
    b.message("[1/2/25, 10:00:00]", "Team", "Anna: one");
    b.message("[1/2/25, 10:01:00]", "\u200ETeam", "Anna: two");
    b.message("[1/2/25, 10:02:00]", "Team", "Anna: three");
    b.message("[1/2/25, 10:03:00]", "Bob", "hi");
    // A copy that adds one more "Team" line in dash format, outside the dominant bracket format.
    testsupport::ChatTextBuilder mixed = b;
    mixed.message("1/2/25, 10:04 -", "Team", "Anna: four");
    for (const auto* chat : {&b, &mixed}) {
        const auto raw = readRawChat(chat->text(), pinned2025());
        std::vector<Candidate> dominant;
        for (const auto& c : raw.candidates)
            if (formatKey(c) == *raw.dominant) dominant.push_back(c);
        // The scan's questions must equal those of colonNameQuestions over the dominant-format
        // candidates alone.
        EXPECT_EQ(raw.analysis.colonNameQuestions, colonNameQuestions(raw.bytes, dominant));
        ASSERT_EQ(raw.analysis.colonNameQuestions.size(), 1u);
        // The dash line in mixed is not counted, so both chats yield one question with a count of
        // 3.
        EXPECT_EQ(raw.analysis.colonNameQuestions[0].count, 3);
    }
}
