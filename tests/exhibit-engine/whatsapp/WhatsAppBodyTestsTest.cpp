/*
 * Tests the free functions that classify lines of a WhatsApp chat export. attachmentReference
 * finds attachment lines and checks them against a set of the export's file names. The file also
 * covers looksLikeAttachmentName, the location, encryption-notice, space and letter helpers, the
 * header readers writtenHeaderText and writtenHeaderView, and
 * WhatsAppExportParser::chatLikeExample, which samples text for chat-like lines. Bytes that are
 * not UTF-8 come back with U+FFFD in their place.
 */
#include <gtest/gtest.h>

#include <string>

#include "exhibit-engine/whatsapp/WhatsAppBodyTests.h"

using namespace courtleaf;

TEST(WhatsAppBodyTests, AttachmentReferences) {
    // The set holds the export's file names. The last is written with a precomposed é, which the
    // decomposed spelling in a later case must still match.
    const std::unordered_set<std::string> files = {"IMG-1.jpg", "notes", "caf\u00E9.pdf"};
    const std::string l40(40, 'l'), l41(41, 'l');
    struct Case {
        std::string line;
        std::optional<std::string> name;
        // label is expected only when a parenthesised label is not one the code knows and the name
        // is not a file of the export.
        std::optional<std::string> label = std::nullopt;
    };
    // In the angle-bracket form, a prefix of 30 characters before the colon passes and 31 fails. A
    // .exe extension is refused, while a name of the export with no extension is accepted. Known
    // parenthesised labels in several languages give no unknown label, other labels of up to 40
    // characters are reported, and 41 characters or one character are refused. Names containing a
    // slash, empty lines and 1600-byte lines are refused.
    const Case cases[] = {
        {"<attached: 00000012-PHOTO.jpg>", "00000012-PHOTO.jpg"},
        {"\u200E<attached: 00000012-PHOTO.jpg>", "00000012-PHOTO.jpg"},
        {"<\u6DFB\u4ED8\uFF1Aa.png>", "a.png"},
        {"<" + std::string(30, 'x') + ": a.jpg>", "a.jpg"},
        {"<" + std::string(31, 'x') + ": a.jpg>", std::nullopt},
        {"<attached: a.exe>", std::nullopt},
        {"<attached: notes>", "notes"},
        {"<no colon a.jpg>", std::nullopt},
        {"IMG-2.jpg (file attached)", "IMG-2.jpg"},
        {"IMG-2.jpg (File Attached)", "IMG-2.jpg"},
        {"IMG-2.jpg (datei angeh\u00E4ngt)", "IMG-2.jpg"},
        {"IMG-2.jpg (pi\u00E8ce jointe)", "IMG-2.jpg", "pi\u00E8ce jointe"},
        {"IMG-1.jpg (Something)", "IMG-1.jpg"},  // in the export: no unknown label
        {"IMG-2.jpg (" + l40 + ")", "IMG-2.jpg", l40},
        {"IMG-2.jpg (" + l41 + ")", std::nullopt},
        {"IMG-2.jpg (x)", std::nullopt},
        {"IMG-1.jpg (x)", std::nullopt},  // goes on to the plain-name test with the whole line
        {"IMG-1.jpg", "IMG-1.jpg"},
        {"cafe\u0301.pdf", "cafe\u0301.pdf"},  // canonically equal to a file of the export
        {"IMG-2.jpg", std::nullopt},
        {"a/b.jpg (file attached)", std::nullopt},
        {"", std::nullopt},
        {std::string(399, 'x'), std::nullopt},
        {"<a: " + std::string(1592, 'x') + ".jpg>", std::nullopt},  // 1600 bytes
        // Bytes that are no UTF-8 (a fuzzer's find): the name and label come out repaired.
        {std::string("\0\0\0\x15\0<0:\xC8})a.jpg (\xDB\x1F)", 21), std::string("\0\0\0\x15\0<0:\uFFFD})a.jpg", 18),
         "\uFFFD\x1F"},
        {"<attached: \xFF" "b.jpg>", "\uFFFDb.jpg"},
        {"\xE9t\xE9.jpg (file attached)", "\uFFFDt\uFFFD.jpg"},
    };
    for (const auto& c : cases) {
        const auto ref = attachmentReference(c.line, files);
        // Presence is asserted first, so a mismatch stops the loop before the value is
        // dereferenced. Only 60 bytes are printed because some lines are very long.
        ASSERT_EQ(ref.has_value(), c.name.has_value()) << c.line.substr(0, 60);
        if (!ref) continue;
        EXPECT_EQ(ref->name, *c.name) << c.line;
        EXPECT_EQ(ref->unknownLabel, c.label) << c.line;
    }
    // The byte and character limits.
    // One character of many combining marks: 1599 bytes in few characters, then 1600 bytes.
    std::string marks = "x";
    // The line is "x" plus 794 two-byte accents, which is 1589 bytes. The 5-byte prefix "<ab: "
    // and the 5-byte ".jpg>" bring it to 1599 bytes, and "<abc: " makes 1600. The byte limit is
    // therefore reached while the line stays a handful of characters.
    for (int i = 0; i < 794; ++i) marks += "\u0301";
    const std::string line1599 = "<ab: " + marks + ".jpg>", line1600 = "<abc: " + marks + ".jpg>";
    ASSERT_EQ(line1599.size(), 1599u);
    EXPECT_TRUE(attachmentReference(line1599, {}));
    EXPECT_FALSE(attachmentReference(line1600, {}));
    // A name of 195 x's plus ".jpg" is 199 characters and accepted; 196 x's make it 200 and
    // refused.
    EXPECT_TRUE(attachmentReference("<a: " + std::string(195, 'x') + ".jpg>", {}));
    EXPECT_FALSE(attachmentReference("<a: " + std::string(196, 'x') + ".jpg>", {}));  // 200 characters
    std::string chars399, chars400;
    // 395 copies of é plus ".jpg" make a 399-character, 794-byte line, which is accepted. One more
    // é makes 400 characters, which is refused even though that name is in the export set, so this
    // limit counts characters rather than bytes.
    for (int i = 0; i < 395; ++i) chars399 += "\u00E9";
    chars400 = chars399 + "\u00E9";
    chars399 += ".jpg";
    chars400 += ".jpg";
    EXPECT_TRUE(attachmentReference(chars399, {chars399}));
    EXPECT_FALSE(attachmentReference(chars400, {chars400}));
    // Surrounding whitespace is trimmed and the extension compared without case. A line of spaces
    // alone is no name.
    EXPECT_TRUE(looksLikeAttachmentName("  a.JPG\t", {}));
    EXPECT_FALSE(looksLikeAttachmentName("   ", {}));
}

TEST(WhatsAppBodyTests, LocationsNoticesAndLetters) {
    EXPECT_TRUE(isLocationLine("location: https://maps.google.com/?q=1.2,3.4"));
    EXPECT_TRUE(isLocationLine("Location: HTTPS://example.org"));
    EXPECT_TRUE(isLocationLine("see https://maps.google.com/?q=1,2"));
    EXPECT_TRUE(isLocationLine("see https://maps.apple.com/place"));
    // A maps URL without a query of the "?q=" kind is not a location. "live location shared" needs
    // a URL after it.
    EXPECT_FALSE(isLocationLine("see https://maps.google.com/maps"));
    EXPECT_FALSE(isLocationLine("live location shared"));
    EXPECT_TRUE(isLocationLine("Live location shared http://x"));
    EXPECT_FALSE(isLocationLine("location: somewhere"));
    // The case-free search: false starts of either case, a match at the very end, one byte short.
    EXPECT_TRUE(isLocationLine("Location: hHhTtP://x"));
    // "http" at the very end of the line still matches, and "htt" one byte short does not.
    EXPECT_TRUE(isLocationLine("location: xhttp"));
    EXPECT_FALSE(isLocationLine("location: xhtt"));
    // The maps query is compared without case, so "?Q=" passes but another letter does not.
    EXPECT_TRUE(isLocationLine("see HtTpS://MAPS.GOOGLE.COM/?Q=1"));
    EXPECT_FALSE(isLocationLine("see HtTpS://MAPS.GOOGLE.COM/?R=1"));

    EXPECT_TRUE(isEncryptionNotice("Messages and calls are end-to-end encrypted. No one outside..."));
    // Leading direction and space marks are skipped before the notice text. Any other text in
    // front, as in the next case, stops the match.
    EXPECT_TRUE(isEncryptionNotice("\u200E\u202F\u2068Messages and calls are end-to-end encrypted."));
    EXPECT_TRUE(isEncryptionNotice("Nachrichten und Anrufe sind Ende-zu-Ende-verschl\u00FCsselt."));
    EXPECT_FALSE(isEncryptionNotice("Group: Messages and calls are end-to-end encrypted."));

    // The ideographic space and the ASCII space are dropped, but U+200E is not treated as a space
    // and stays.
    EXPECT_EQ(dropLeadingSpaces("\u3000 \u200Ex"), "\u200Ex");
    EXPECT_FALSE(containsNonLetter(""));
    // Letters of any script count as letters. A space or a digit does not, and an empty string
    // contains nothing else.
    EXPECT_FALSE(containsNonLetter("abc\u00E9\u4E2D"));
    EXPECT_TRUE(containsNonLetter("ab c"));
    EXPECT_TRUE(containsNonLetter("ab1"));
}

TEST(WhatsAppBodyTests, WrittenHeaderText) {
    const std::string bytes = "\u200E[31/12/2025, 21:05:09] Name";
    const auto end = static_cast<std::int64_t>(bytes.find("Name"));
    // The text is taken up to the start of "Name", without the leading mark, the brackets or the
    // trailing space.
    EXPECT_EQ(writtenHeaderText(bytes, 0, end), "31/12/2025, 21:05:09");
    EXPECT_EQ(writtenHeaderText("31/12/25, 9:05\u202Fpm - Name", 0, 21), "31/12/25, 9:05\u202Fpm");
    // A start past the end gives empty text.
    EXPECT_EQ(writtenHeaderText(bytes, 10, 5), "");
    EXPECT_EQ(writtenHeaderText("\xFF" "1", 0, 2), "\uFFFD" "1");

    // The view is the same text wherever it is one piece of the bytes.
    const std::string views[] = {bytes,
                                 "31/12/25, 9:05\u202Fpm - Name",
                                 "[31/12/2025,\u200E 21:05:09]\u200F Name",
                                 "\u200F[1/2/25 \u200E\u200E]",
                                 "[\u200E]",
                                 "\xFF" "1"};
    for (const auto& text : views)
        for (std::int64_t end = 0; end <= static_cast<std::int64_t>(text.size()); ++end) {
            SCOPED_TRACE(text.substr(0, static_cast<std::size_t>(end)));
            const auto view = writtenHeaderView(text, 0, end);
            if (view) EXPECT_EQ(*view, writtenHeaderText(text, 0, end));
            else EXPECT_TRUE(text.find('\xFF') < static_cast<std::size_t>(end) ||
                             writtenHeaderText(text, 0, end).size() != 0);
        }
    const std::string inside = "[31/12/2025,\u200E 21:05:09] Name", after = "[31/12/2025, 21:05:09]\u200E Name";
    // A mark inside the header breaks it into pieces, so there is no view. A mark after the
    // closing bracket leaves the header whole.
    EXPECT_FALSE(writtenHeaderView(inside, 0, static_cast<std::int64_t>(inside.find("Name"))));
    EXPECT_EQ(writtenHeaderView(after, 0, static_cast<std::int64_t>(after.find("Name"))), "31/12/2025, 21:05:09");
}

TEST(WhatsAppBodyTests, ChatSniff) {
    using WhatsAppExportParser::chatLikeExample;
    // When every line looks like a chat line, the first line's header text is returned. The CR LF
    // case shows those line ends work too, and one plain line spoils the match.
    EXPECT_EQ(chatLikeExample("31 Dec 2025 21:05 - Ann: hi\n31 Dec 2025 21:06 - Bob: ho\n"), "31 Dec 2025 21:05");
    EXPECT_EQ(chatLikeExample("[Dec 31, 2025 at 9:05] Ann: hi\r\n[Dec 31, 2025 at 9:06] Bob: ho"),
              "Dec 31, 2025 at 9:05");
    EXPECT_FALSE(chatLikeExample("31 Dec 2025 21:05 - Ann: hi\nplain text\n"));
    // A line that begins with a letter but has a digit within 48 bytes is a candidate.
    EXPECT_TRUE(chatLikeExample("Dec 31 - Ann: hi\nDec 31 - Bob: x"));
    // Here the digit is at byte 50, past the 48-byte window, so neither line is a candidate.
    EXPECT_FALSE(chatLikeExample(std::string(50, 'x') + "1 - Ann: hi\n" + std::string(50, 'x') + "1 - Bob: x"));
    // Only the first 2000 lines count; CR LF counts as two.
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "x\r\n";
    many += "1 - Ann: hi\n1 - Bob: x\n";
    EXPECT_FALSE(chatLikeExample(many));
    std::string fewer;
    for (int i = 0; i < 999; ++i) fewer += "x\r\n";
    fewer += "1 - Ann: hi\n1 - Bob: x\n";
    EXPECT_TRUE(chatLikeExample(fewer));
    EXPECT_FALSE(chatLikeExample(""));
}
