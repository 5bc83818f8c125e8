/*
 * Tests the RecoveryText helpers that turn text into vCard content lines and into file names.
 * Table tests pin exact results for escaping, parameter quoting, folding, CRLF joining and
 * file-name trimming. A seeded random test checks fold's rules over 2000 generated lines. Python's
 * vobject parses a folded card to show that a separate reader gets the original text back. Hostile
 * titles are checked against three character and byte budgets.
 */
#include "recovery-engine/recovery/RecoveryText.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/Text.h"
#include "support/RecoveryPython.h"
#include "support/TempDir.h"

namespace vantor {
namespace {

using RecoveryText::contentLines;
using RecoveryText::escape;
using RecoveryText::fold;
using RecoveryText::parameterValue;
using RecoveryText::safeFileName;

// A count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// Joins physical lines back into the content line (RFC 5545 unfolding).
std::string unfold(const std::vector<std::string>& lines) {
    // Keeps the first line whole and drops the leading space of each later line. It needs at least
    // one line, and fold always returns one.
    std::string out = lines.front();
    for (std::size_t i = 1; i < lines.size(); ++i) out += lines[i].substr(1);
    return out;
}

TEST(RecoveryTextTest, EscapeAndParameterValues) {
    struct Case {
        std::string in;
        bool separators;
        std::string out;
    };
    // With separators set, commas and semicolons are escaped. CR LF becomes a literal \n, while a
    // lone CR and other control bytes are dropped. A tab is kept, as are DEL and non-ASCII text.
    const Case cases[] = {
        {"a\\b", false, "a\\\\b"},
        {"one\r\ntwo", false, "one\\ntwo"},
        {"one\rtwo\x01\x1f", false, "onetwo"},
        {"a\tb", true, "a\tb"},
        {"a,b;c", true, "a\\,b\\;c"},
        {"a,b;c", false, "a,b;c"},
        {"x:\"y\"\x7f\u00e9", true, "x:\"y\"\x7f\u00e9"},
        {"", true, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(escape(c.in, c.separators), c.out) << c.in;

    // A comma, semicolon or colon makes the value quoted. Double quotes become single quotes, and
    // CR and LF each become a space, so "a\r\nb" becomes "a  b".
    const std::pair<std::string, std::string> parameters[] = {
        {"Doe, Jane", "\"Doe, Jane\""},
        {"Work", "Work"},
        {"say \"hi\"", "say 'hi'"},
        {"a\r\nb", "a  b"},
        {"\"x\":y", "\"'x':y\""},
        {"a;b", "\"a;b\""},
    };
    for (const auto& [in, out] : parameters) EXPECT_EQ(parameterValue(in), out) << in;
}

TEST(RecoveryTextTest, FoldTable) {
    // The first line holds 75 bytes, and each continuation holds a space plus 74. So 160 bytes
    // split as 75, 74 and 11. Each three-byte CJK character fits 25 to a line.
    EXPECT_EQ(fold(repeat("a", 75)), std::vector<std::string>{repeat("a", 75)});
    EXPECT_EQ(fold(repeat("a", 76)), (std::vector<std::string>{repeat("a", 75), " a"}));
    EXPECT_EQ(fold(repeat("a", 160)), (std::vector<std::string>{repeat("a", 75), " " + repeat("a", 74), " " + repeat("a", 11)}));
    EXPECT_EQ(fold(repeat("\u4e2d", 30)), (std::vector<std::string>{repeat("\u4e2d", 25), " " + repeat("\u4e2d", 5)}));
    EXPECT_EQ(fold(""), std::vector<std::string>{""});
    // A character longer than a line is split between its scalars, and no
    // line comes out empty.
    const std::string marks = "e" + repeat("\u0301", 60);  // 121 bytes, one character
    const auto lines = fold(marks);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "e" + repeat("\u0301", 37));
    EXPECT_EQ(lines[1], " " + repeat("\u0301", 23));

    // Each line is folded and ended with CRLF. A CR LF inside a value becomes two spaces, and an
    // empty list gives an empty string.
    EXPECT_EQ(contentLines({"NOTE:a\r\nb", "END:VCARD"}), "NOTE:a  b\r\nEND:VCARD\r\n");
    EXPECT_EQ(contentLines({}), "");
    EXPECT_EQ(contentLines({repeat("a", 76)}), repeat("a", 75) + "\r\n a\r\n");
}

TEST(RecoveryTextTest, FoldPropertyOverGeneratedLines) {
    // The atoms include ZWJ sequences, combining marks, a tag sequence and a flag pair. These
    // build characters longer than one line, so fold must also split inside a character.
    const std::vector<std::string> atoms = {
        "a", " ", "\u00e9", "\u4e2d\u6587", "\U0001F600", "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466",
        "e" + repeat("\u0301", 60),
        // A flag tag sequence of 300 bytes in one character.
        "\U0001F3F4" + repeat("\U000E0067", 74) + "\U000E007F",
        "\U0001F1E9\U0001F1EA", ",", ";", "\\"};
    // The fixed seed makes every round reproducible, and the round number in each message finds
    // the failing input.
    std::mt19937 random(20261212);
    for (int round = 0; round < 2000; ++round) {
        std::string line;
        // The number of parts runs from 0 to 39, so empty lines occur. They fold to one empty
        // line, which is why the non-empty check is skipped for them.
        const int parts = static_cast<int>(random() % 40);
        for (int k = 0; k < parts; ++k) line += atoms[random() % atoms.size()];
        const auto lines = fold(line);
        ASSERT_FALSE(lines.empty());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!line.empty()) {
                ASSERT_FALSE(lines[i].empty()) << round;
            }
            ASSERT_LE(lines[i].size(), 75u) << round;
            ASSERT_TRUE(platform::text::isValidUTF8(lines[i])) << round;
            if (i > 0) {
                // A continuation line must start with a space and carry at least one byte of
                // content.
                ASSERT_TRUE(lines[i].size() > 1 && lines[i][0] == ' ') << round;
            }
        }
        ASSERT_EQ(unfold(lines), line) << round;
    }
}

TEST(RecoveryTextTest, VobjectReadsFoldedCard) {
    // The name's comma and semicolon test separator escaping. The note's newline and backslash
    // test value escaping, and their lengths force folds mid-character.
    const std::string name = "Zo\u00eb \u5f20\u4f1f " + repeat("\U0001F469\u200D\U0001F4BB", 12) + " Name, Long; Part";
    const std::string note = repeat("\u6ce8\u610f ", 40) + "line one\nline two \\ end" + repeat("\U0001F600", 30);
    const std::string body = contentLines({"BEGIN:VCARD", "VERSION:3.0", "N:;;;;", "FN:" + escape(name, true),
                                           "NOTE:" + escape(note, true), "END:VCARD"});
    testsupport::TempDir dir("vcf");
    testsupport::writeFile(dir / "card.vcf", body);
    // The script prints FN and NOTE joined by a NUL byte, so the test can compare both values
    // exactly with the originals.
    const auto result = testsupport::runDebianPython(R"PY(
import sys, vobject
card = vobject.readOne(open(sys.argv[1], encoding='utf-8').read())
sys.stdout.write(card.fn.value + '\x00' + card.note.value)
)PY",
                                                     {(dir / "card.vcf").string()});
    ASSERT_TRUE(result.exited && result.exitStatus == 0) << result.err;
    EXPECT_EQ(result.out, name + std::string(1, '\0') + note);
}

TEST(RecoveryTextTest, SafeFileNameTable) {
    struct Case {
        std::string title;
        std::string fallback;
        int characters;
        int bytes;
        std::string out;
    };
    // Slash, colon, backslash and control characters become "-" before trimming, so a lone tab
    // yields "-" rather than the fallback. Leading dots and spaces are stripped, and Unicode
    // spaces are trimmed too. Under 200 bytes, 66 CJK characters (198 bytes) fit. 98 "a" then "
    // bc" is cut to 100 characters, and the trailing spaces are trimmed.
    const Case cases[] = {
        {"a/b:c\\d e", "F", 100, 200, "a-b-c-d e"},
        {"...word", "F", 100, 200, "word"},
        {"    ", "F", 100, 200, "F"},
        {"...", "F", 100, 200, "F"},
        {"\t", "F", 100, 200, "-"},
        {"\n", "F", 100, 200, "-"},
        {repeat("a", 150), "F", 100, 200, repeat("a", 100)},
        {repeat("\u4e2d", 100), "F", 100, 200, repeat("\u4e2d", 66)},
        {repeat("a", 98) + "   bc", "F", 100, 200, repeat("a", 98)},
        {"\u2003 name \u0085", "F", 100, 200, "name"},
        {"x\x7fy", "F", 100, 200, "x-y"},
        {"", "Recording", 120, 200, "Recording"},
        {". .hidden", "F", 100, 200, "hidden"},
        {" \u3000..x", "F", 100, 200, "x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(safeFileName(c.title, c.fallback, c.characters, c.bytes), c.out) << c.title;
}

TEST(RecoveryTextTest, SafeFileNameHostileTitles) {
    const std::string hostile[] = {
        "/etc/passwd", "../../x", "a\0b", "C:\\Windows\\x", "\x01\x02\x03", "\u0085.\u0085.name",
        ". . . .x", "\u2028.\u2029.y", repeat("\u6f22", 300), repeat("\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F", 40),
        repeat("\U0001F468\u200D\U0001F469\u200D\U0001F467", 50) + "/", std::string("nul\0inside", 10), "\u00a0.x"};
    for (const std::string& title : hostile) {
        // The 10-character, 17-byte budget makes the byte limit cut through multi-byte and
        // multi-scalar characters.
        for (const auto& [characters, bytes] : {std::pair{100, 200}, std::pair{120, 200}, std::pair{10, 17}}) {
            const std::string name = safeFileName(title, "Fallback", characters, bytes);
            EXPECT_FALSE(name.empty());
            EXPECT_EQ(name.find('/'), std::string::npos) << title;
            EXPECT_EQ(name.find('\0'), std::string::npos) << title;
            EXPECT_NE(name.front(), '.') << title;
            EXPECT_LE(name.size(), static_cast<std::size_t>(bytes)) << title;
            EXPECT_TRUE(platform::text::isValidUTF8(name)) << title;
            // characterBoundaries counts both ends, so its size minus one is the number of
            // characters.
            EXPECT_LE(RecoveryText::characterBoundaries(name).size() - 1, static_cast<std::size_t>(characters)) << title;
        }
    }
}

}  // namespace
}  // namespace vantor
