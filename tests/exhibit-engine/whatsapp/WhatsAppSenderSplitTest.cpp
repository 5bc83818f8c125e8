/*
 * Tests how a WhatsApp message body is split into sender and text. splitSender finds the colon
 * that ends a sender name, while nameBeforeColon and colonNameQuestions handle names that
 * themselves hold a colon. The helpers behind those decisions (quote balance, edge trimming,
 * left-to-right marks, marked content and header snippets) are also checked directly. The local
 * split helper runs splitSender over a whole string and cuts out the text after the name, so each
 * table row states a name and its text in one step.
 */
#include <gtest/gtest.h>

#include <string>

#include "exhibit-engine/whatsapp/WhatsAppSenderSplit.h"

using namespace courtleaf;
using WhatsAppExportParser::Candidate;

namespace {

// Result of one split: no name when splitSender finds no sender, otherwise the name and the text
// that follows it.
struct Split {
    std::optional<std::string> name;
    std::string text;  // from textStart to the line end
};

// Treats the whole string as one line from offset 0 to its size. On failure the default Split has
// no name and empty text, which is why refused rows write "" as their text. For "Anna: Hello" the
// text is the 6 bytes from textStart to lineEnd, " Hello".
Split split(const std::string& bytes, const std::unordered_set<std::string>& names = {}) {
    const auto s = splitSender(bytes, 0, static_cast<std::int64_t>(bytes.size()), names);
    if (!s) return {};
    return {s->name, bytes.substr(static_cast<std::size_t>(s->textStart),
                                  static_cast<std::size_t>(s->lineEnd - s->textStart))};
}

}  // namespace

TEST(WhatsAppSenderSplit, SplitsAtTheQualifyingColon) {
    // 120 characters is the longest name the rows accept; 121 is refused.
    const std::string n120(120, 'a'), n121(121, 'a');
    struct Case {
        std::string line;
        std::optional<std::string> name;
        std::string text;
    };
    const Case cases[] = {
        {"Anna: Hello", "Anna", " Hello"},
        {"Anna:Hello", std::nullopt, ""},
        {"Anna:<attached: 00000012-PHOTO.jpg>", "Anna", "<attached: 00000012-PHOTO.jpg>"},
        {"Anna:\u200E<attached: 00000012-PHOTO.jpg>", "Anna", "\u200E<attached: 00000012-PHOTO.jpg>"},
        {"Anna:<attached: x.jpg>\u200E\u200F", "Anna", "<attached: x.jpg>\u200E\u200F"},
        {"Anna:<not closed", std::nullopt, ""},
        {"Anna:", "Anna", ""},
        {"Anna:\u00A0Hi", "Anna", "\u00A0Hi"},
        {"John Doe:.", std::nullopt, ""},
        {"\u200E Anna: Hi\nmore: text", "Anna", " Hi"},
        {"\u00A0Anna: Hi", "Anna", " Hi"},  // U+00A0 is not passed over, but the edge trim drops it
        {n120 + ": x", n120, " x"},
        {n121 + ": x", std::nullopt, ""},
        {"\u201CHi\u201D: said Bob", std::nullopt, ""},
        {"\u00ABHi\u00BB: said Bob", std::nullopt, ""},
        {"\"Hi: said Bob", std::nullopt, ""},
        {"\"Bob\": hi", "\"Bob\"", " hi"},
        {"Team: Anna: Hello", "Team", " Anna: Hello"},
        {"   ", std::nullopt, ""},
        {": text", std::nullopt, ""},
        {"+12 345 578 created group \"Groupname\"", std::nullopt, ""},
    };
    // Text is compared only when a name is expected, since a refused line always leaves it empty.
    for (const auto& c : cases) {
        const auto s = split(c.line);
        EXPECT_EQ(s.name, c.name) << c.line;
        if (c.name) {
            EXPECT_EQ(s.text, c.text) << c.line;
        }
    }
    // A name of 120 characters that are not single bytes.
    const std::string wide = [] {
        // 120 two-byte characters, 240 bytes, are still accepted, so the limit here is not a byte
        // count.
        std::string s;
        for (int i = 0; i < 120; ++i) s += "\u00E9";
        return s;
    }();
    EXPECT_EQ(split(wide + ": x").name, wide);
    // Appending e with a combining accent takes the same name past the limit, and it is refused.
    EXPECT_FALSE(split(wide + "e\u0301: x").name);
}

TEST(WhatsAppSenderSplit, ConfirmedColonNames) {
    // Once "Team: Anna" is confirmed the split takes that longer name, while "Team: Bob" is not
    // listed and still splits at its first colon.
    const std::unordered_set<std::string> names = {"Team: Anna"};
    auto s = split("Team: Anna: Hello", names);
    EXPECT_EQ(s.name, "Team: Anna");
    EXPECT_EQ(s.text, " Hello");
    s = split("Team: Bob: Hello", names);
    EXPECT_EQ(s.name, "Team");
    EXPECT_EQ(s.text, " Bob: Hello");
    // Canonically equal spellings are the same name; the file's spelling is shown.
    s = split("Cafe\u0301: Anna: Hi", {"Caf\u00E9: Anna"});
    EXPECT_EQ(s.name, "Cafe\u0301: Anna");
    // The last two arguments bound the range searched; a blank name before the colon, or no colon
    // at all, gives no name.
    EXPECT_EQ(nameBeforeColon("x Bob: y", 0, 8), "x Bob");
    EXPECT_FALSE(nameBeforeColon(" : y", 0, 4));
    EXPECT_FALSE(nameBeforeColon("no colon", 0, 8));
}

TEST(WhatsAppSenderSplit, ColonNameQuestions) {
    // Builds one dash-style line per body and fills in its Candidate offsets: prevLineEnd at the
    // previous newline (0 for the first line), lineStart at the header, and bodyStart after the
    // 16-byte "1/1/25, 10:00 - ".
    const auto chat = [](const std::vector<std::string>& bodies) {
        std::string bytes;
        std::vector<Candidate> candidates;
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            Candidate c;
            c.prevLineEnd = bytes.empty() ? 0 : static_cast<std::int64_t>(bytes.size()) - 1;
            c.lineStart = static_cast<std::int64_t>(bytes.size());
            bytes += "1/1/25, 10:00 - ";
            c.bodyStart = static_cast<std::int64_t>(bytes.size());
            bytes += bodies[i] + "\n";
            candidates.push_back(c);
        }
        return colonNameQuestions(bytes, candidates);
    };
    // Three lines start "Team: Anna", so one question is raised with a count of 3. The rows below
    // show no question for any other Team line, a lowercase second name, five words, a single line
    // or a digit, but one for an Arabic name.
    EXPECT_EQ(chat({"Team: Anna: a", "Team: Anna: b", "Bob: hi", "Team: Anna: c"}),
              (std::vector<WhatsAppColonName>{{"Team", "Team: Anna", 3}}));
    EXPECT_TRUE(chat({"Team: Anna: a", "Team: Anna: b", "Team: Other: c"}).empty());
    EXPECT_TRUE(chat({"Team: Anna: a", "Team: Anna: b", "Team: plain"}).empty());
    EXPECT_TRUE(chat({"Team: anna: a", "Team: anna: b"}).empty());
    EXPECT_TRUE(chat({"Team: A B C D E: a", "Team: A B C D E: b"}).empty());
    EXPECT_TRUE(chat({"Team: Anna: a"}).empty());
    EXPECT_TRUE(chat({"Team: Anna2: a", "Team: Anna2: b"}).empty());
    EXPECT_EQ(chat({"Team: \u0622\u0646\u0627: a", "Team: \u0622\u0646\u0627: b"}).size(), 1u);
}

TEST(WhatsAppSenderSplit, QuotesTrimMarksAndSnippets) {
    // A newline, CR, corner brackets, the curly and angle quotes, or an odd count of " all make a
    // name unbalanced.
    EXPECT_TRUE(hasBalancedQuotes("\"a\" b"));
    EXPECT_FALSE(hasBalancedQuotes("a\nb"));
    EXPECT_FALSE(hasBalancedQuotes("\u300Ca\u300D"));
    for (const char* quote : {"\u201C", "\u201D", "\u201E", "\u00AB", "\u00BB", "\u300C", "\u300D", "\r"})
        EXPECT_FALSE(hasBalancedQuotes(std::string("Ann ") + quote)) << quote;
    // Neighbours of the refused quotes, and broken bytes before one.
    EXPECT_TRUE(hasBalancedQuotes("\u201B\u201F\u00AA\u300E\u0100 \"\""));
    // A broken lead byte in front of « does not hide the quote.
    EXPECT_FALSE(hasBalancedQuotes("\xE0\u00AB"));
    EXPECT_FALSE(hasBalancedQuotes("\""));
    // Marks, tabs, U+3000, U+202F and U+2069 are dropped from both ends, but U+2000 and U+2008
    // stay.
    EXPECT_EQ(edgeTrimmed("\u200E\u3000 a b\u202F\u2069\t"), "a b");
    EXPECT_EQ(edgeTrimmed("\u2000a\u2008"), "\u2000a\u2008");
    EXPECT_EQ(edgeTrimmed("\u200E\u200F"), "");
    // Blank ASCII and wider spaces mixed at both ends, broken bytes kept, other ASCII controls kept.
    EXPECT_EQ(edgeTrimmed(" \t\u00A0 \u200Fx y\t\u3000 \t"), "x y");
    EXPECT_EQ(edgeTrimmed("\t\xE2\x80 a \xE2\x80\t"), "\xE2\x80 a \xE2\x80");
    EXPECT_EQ(edgeTrimmed("\r a \n"), "\r a \n");
    EXPECT_EQ(edgeTrimmed(" \t "), "");
    EXPECT_EQ(edgeTrimmedView("\u202F"), "");
    const std::string line = "x \u00A0\u202F\u200Ehello";
    // From offset 1 the space, U+00A0 and U+202F (1+2+3 bytes) are passed over, reaching the mark
    // at bytes 7 to 9. From offset 0 the 'x' comes first, and an end of 8 cuts the mark.
    EXPECT_TRUE(textStartsWithLeftToRightMark(line, 1, static_cast<std::int64_t>(line.size())));
    EXPECT_FALSE(textStartsWithLeftToRightMark(line, 0, static_cast<std::int64_t>(line.size())));
    EXPECT_FALSE(textStartsWithLeftToRightMark(line, 1, 8));  // the mark is cut by the range
    EXPECT_TRUE(looksLikeMarkedContent(" <attached: a.jpg>"));
    EXPECT_TRUE(looksLikeMarkedContent("Location: https://x"));
    // The "POLL:" marker is matched case-sensitively.
    EXPECT_TRUE(looksLikeMarkedContent("POLL: what"));
    EXPECT_FALSE(looksLikeMarkedContent("poll: what"));
    EXPECT_TRUE(looksLikeMarkedContent("image omitted"));
    EXPECT_TRUE(looksLikeMarkedContent("This message was deleted."));
    EXPECT_FALSE(looksLikeMarkedContent("hello"));

    // The 60-byte end falls inside a three-byte character.
    std::string bytes = "[1/1/25, 10:00] ";
    // Only bodyStart is set, at 16. The snippet may reach 60 bytes of body, which ends inside the
    // € at body bytes 59 to 61, so it stops after the 59 a's.
    Candidate c;
    c.bodyStart = static_cast<std::int64_t>(bytes.size());
    bytes += std::string(59, 'a') + "\u20AC" + "tail";
    EXPECT_EQ(headerSnippet(bytes, c), "[1/1/25, 10:00] " + std::string(59, 'a'));
    // The same candidate is reused; here the snippet stops at the CR.
    bytes = "[1/1/25, 10:00] Ann: hi\r\nnext";
    EXPECT_EQ(headerSnippet(bytes, c), "[1/1/25, 10:00] Ann: hi");
    bytes = "[1/1/25, 10:00] \u200E";
    EXPECT_EQ(headerSnippet(bytes, c), "[1/1/25, 10:00]");
}
