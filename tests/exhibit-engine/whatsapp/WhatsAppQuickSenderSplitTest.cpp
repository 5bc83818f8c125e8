/*
 * Checks that quickSenderSplit, with and without a QuickSplitCache, gives the same PackedSplit as
 * packedSenderSplit on hand-made lines and on thousands of lines built at random from awkward
 * pieces. It also checks that every space-like or format character above ASCII is one the quick
 * split flags for trimming through mayBeEdgeTrimmed. expectSameSplits does the comparing: it walks
 * every line of a text and tries many start and end offsets on each. The cache is static and
 * shared by both comparison tests, so later lines can be answered from entries left by earlier
 * ones.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "exhibit-engine/whatsapp/WhatsAppQuickSenderSplit.h"
#include "exhibit-engine/whatsapp/WhatsAppSenderSplit.h"
#include "exhibit-engine/whatsapp/WhatsAppVocabulary.h"
#include "platform/TextUnicode.h"

using namespace courtleaf;
using WhatsAppExportParser::PackedSplit;

namespace {

// The pieces header lines are made of after their date: names in several
// scripts, the marks and spaces around them, colons of every kind, quotes,
// long names, bytes that are no UTF-8.
const std::vector<std::string>& pieces() {
    // Built once on first call and returned by reference. Besides valid text in several scripts,
    // it holds malformed and truncated byte sequences and single NULs, so random lines also hit
    // input that is not UTF-8.
    static const std::vector<std::string> p = {
        "Anna", "Bob Smith", "+49 151 2345678", "~\u202FKai", "Ольга", "محمد", "李雷", "김민준", "ישראל",
        "e\u0301", "\U0001F469\u200D\U0001F4BB", " ", "  ", "\t", "\u00A0", "\u202F", "\u2009", "\u200E", "\u200F",
        "\u061C", "\u2066", "\u2069", "\u202A", "\u202E", "\uFEFF", "\u200B", ":", ": ", ":\u00A0", ":\u202F",
        ":\u2009", "::", ":<", ">", "<attached: 00000012-PHOTO.jpg>", "\u200E<attached: x.jpg>", "<", "\"", "\"a\"",
        "\u00AB", "\u00BB", "\u201C", "\u201E", "\u300C", "\u300D", "12:30", "http://x.de", "Hello", "you", "a",
        std::string(60, 'x'), std::string(61, 'y'), std::string(120, 'z'), std::string(121, 'w'),
        std::string(30, '\x01'), "\xFF", "\x80", "\xE2\x80", "\xC2", "\xF0\x9F", std::string(1, '\0'), "\x7F",
        "\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301", "\xE2\x80\xAF", "\xED\xA0\x80",
        "\xE0\x80\x80", "\xF4\x90\x80\x80", "\xF0\x80\x80\x80", "\xC0\xAF", "\xF5", "\xEF\xBB", "\U0010FFFF",
        "\u3000", "\u2007", "\u200A", "\u2060", "\u00AD", "\u0627\u062F", "\u05D3", "\u061C\u0645"};
    return p;
}

// Concatenates between one and ten random pieces: count yields 0 to 9, and the loop runs count + 1
// times. For example, a draw of 0 gives a single piece, so a line is never empty.
std::string randomLine(std::mt19937& rng) {
    const auto& p = pieces();
    // Uniform over every index of pieces(), so each piece is equally likely at every position.
    std::uniform_int_distribution<std::size_t> pick(0, p.size() - 1);
    std::uniform_int_distribution<int> count(0, 9);
    std::string line;
    for (int n = count(rng); n >= 0; --n) line += p[pick(rng)];
    return line;
}

// Passes mayBeEdgeTrimmed the address of the first byte of one encoded character, viewed as
// unsigned bytes.
bool quickSenderSplitTrimsAt(const std::string& bytes) {
    return mayBeEdgeTrimmed(reinterpret_cast<const unsigned char*>(bytes.data()));
}

// PackedSplit is compared on all three of its fields: name bounds and text offset.
bool same(const PackedSplit& a, const PackedSplit& b) {
    return a.nameBegin == b.nameBegin && a.nameEnd == b.nameEnd && a.text == b.text;
}

// Every line of `text`, from every start up to its first few bytes, cut at
// every length: the quick split answers as the full one.
void expectSameSplits(const std::string& text) {
    // One cache for all the lines of all the texts: lines split before answer from it.
    static QuickSplitCache cache;
    // Offsets are signed 64-bit to match the split functions' parameters.
    const auto size = static_cast<std::int64_t>(text.size());
    // The bound is <= size, so the empty range after a final line break is also split. The loop
    // ends once lineStart passes size.
    for (std::int64_t lineStart = 0; lineStart <= size;) {
        std::int64_t lineEnd = lineStart;
        // A line ends at either '\n' or '\r'. For "a\r\nb", the lines are [0,1), the empty [2,2)
        // between '\r' and '\n', and [3,4).
        while (lineEnd < size && text[static_cast<std::size_t>(lineEnd)] != '\n' &&
               text[static_cast<std::size_t>(lineEnd)] != '\r')
            ++lineEnd;
        // Starts are limited to the first five bytes of the line, which can fall inside a
        // multibyte character. Ends run over every byte to the line's end, so ranges are also cut
        // mid-character.
        for (std::int64_t from = lineStart; from <= std::min(lineEnd, lineStart + 4); ++from)
            for (std::int64_t to = from; to <= lineEnd; ++to) {
                const PackedSplit quick = quickSenderSplit(text, from, to);
                const PackedSplit full = packedSenderSplit(text, from, to);
                // The cached answer is asserted before the uncached one. Only the uncached
                // comparison prints the line and both results on failure.
                ASSERT_TRUE(same(quickSenderSplit(text, from, to, cache), full));
                ASSERT_TRUE(same(quick, full))
                    << "line \"" << text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from))
                    << "\": quick " << quick.nameBegin << "/" << quick.nameEnd << "/" << quick.text << ", full "
                    << full.nameBegin << "/" << full.nameEnd << "/" << full.text;
            }
        // Steps over the single break byte that ended the line. A CRLF is therefore seen as two
        // breaks with an empty line between them.
        lineStart = lineEnd + 1;
    }
}

}  // namespace

TEST(WhatsAppQuickSenderSplit, AnswersAsTheFullSplitOnMadeLines) {
    const std::vector<std::string> lines = {
        "Anna: Hello",
        "Anna:Hello",
        "Anna:<attached: 00000012-PHOTO.jpg>",
        "Anna:\u200E<attached: 00000012-PHOTO.jpg>",
        "Anna:<attached: x.jpg>\u200E\u200F",
        "Anna:<not closed",
        "Anna:",
        "  \u200E\u200FAnna \t: Hi",
        "\u200E\u00A0Anna: Hi",
        "Anna\u00A0: Hi",
        "\"Anna\": Hi",
        "\"Anna: Hi",
        "\u201CAnna\u201D: Hi",
        "Ольга Петрова: Привет",
        "محمد\u200F: مرحبا",
        "\u202FKai: x",
        std::string(120, 'a') + ": x",
        std::string(121, 'a') + ": x",
        std::string(121, '\x01') + ": x",
        std::string(60, '\xFF') + ": x",
        std::string(2, '\0') + "Anna: x",
        "Anna \xFF: x",
        "Messages and calls are end-to-end encrypted.",
        "12:30 Anna: x",
        "Anna 12:30: x",
        "",
        " ",
        "\u200E",
        ": x",
        " : x",
    };
    std::string text;
    // Each line gets its own '\n', so expectSameSplits sees them as separate lines.
    for (const auto& line : lines) text += line + "\n";
    expectSameSplits(text);
}

TEST(WhatsAppQuickSenderSplit, AnswersAsTheFullSplitOnGeneratedLines) {
    // A fixed seed makes the generated text, and any failure, reproducible.
    std::mt19937 rng(20241213);
    std::string text;
    // Line breaks cycle through CRLF, LF and CR as i % 3 is 0, 1 and 2.
    for (int i = 0; i < 6000; ++i) text += randomLine(rng) + (i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n" : "\r");
    expectSameSplits(text);
}

TEST(WhatsAppQuickSenderSplit, EveryTrimmedCharacterIsOneItLeavesToTheTrimming) {
    // Walks every code point above ASCII up to U+10FFFF.
    for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
        // Surrogates are not Unicode scalar values, so they are not encoded.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        // Only characters that isSpaceLike or isFormatCharacter accepts are checked. For each of
        // these, the quick split must report that it may trim there.
        if (!isSpaceLike(c) && !isFormatCharacter(c)) continue;
        std::string bytes;
        platform::text::appendUTF8(bytes, c);
        // A failure reports the code point in hex.
        EXPECT_TRUE(quickSenderSplitTrimsAt(bytes)) << std::hex << static_cast<std::uint32_t>(c);
    }
}
