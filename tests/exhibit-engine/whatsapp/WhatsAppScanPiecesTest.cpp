/*
 * Runs readRawChat on one thread and on two or five threads over generated chats. It requires line
 * counts, unknown words, dominant format, analysis results and every candidate field to be equal,
 * using each line-break kind and both long and short lines. A second test builds an AnalysisInput
 * from the scan's own output and checks that makeAnalysis on its own finds the same senders,
 * colon-name questions, notes and header counts. It covers the dominant-format candidates on one
 * and four threads.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "exhibit-engine/whatsapp/WhatsAppAnalysis.h"
#include "exhibit-engine/whatsapp/WhatsAppRawChat.h"
#include "support/WhatsAppChatText.h"
#include "support/WhatsAppTestControl.h"

// The scan on several threads places each piece's headers either straight
// into the list (lines long enough that a place per line takes no more
// memory than the text) or into room of the piece's own: both read as on one
// thread, with every kind of line break.
using namespace courtleaf;
using namespace courtleaf::WhatsAppExportParser;
using testsupport::ChatTextBuilder;
using testsupport::piecewiseControl;

namespace {

// Gathers every compared field of a Candidate into a tuple. One == then checks them all, and a
// failure reports only the index.
auto fields(const Candidate& c) {
    return std::make_tuple(c.lineStart, c.bodyStart, c.prevLineEnd, c.line, c.n1, c.n2, c.n3, c.mask, c.unknownWord,
                           c.hour, c.minute, c.second, c.d1, c.d3, c.ampmKind, c.cls, c.era, c.leadingMark,
                           c.namedMonth, c.split.nameBegin, c.split.nameEnd, c.split.text);
}

// Builds one line before any message and 400 messages. Dates run from day 1 to day 14 (1 + i / 30,
// with i up to 399). Bracket times are hour i / 20 % 12 + 1, minutes 00 to 09, and a U+202F before
// PM. Every eleventh message is a dash header from Ann, and every thirteenth adds a bracket header
// with an unknown word.
std::string chat(const std::string& lineBreak, std::size_t bodyLength, int continuation) {
    ChatTextBuilder b(lineBreak);
    b.line("a line before the first message");
    for (int i = 0; i < 400; ++i) {
        const std::string date = std::to_string(1 + i / 30) + "/5/25";
        const std::string time = std::to_string(i / 20 % 12 + 1) + ":0" + std::to_string(i % 10) + ":00\u202FPM";
        std::string body = "message " + std::to_string(i) + " " + std::string(bodyLength, 'x');
        // Every seventh body gains a second line, so some messages span several lines.
        if (i % 7 == 0) body += lineBreak + "a second line" + lineBreak;
        // Dash times are "1" followed by i % 10, giving hours 10 to 19. Some of these lie above
        // 12.
        if (i % 11 == 0) b.message(ChatTextBuilder::dash(date, "1" + std::to_string(i % 10) + ":00"), "Ann", body);
        else b.message(ChatTextBuilder::bracket(date, time), i % 3 ? "Bob" : "J\u00FCrgen", body);
        // Empty lines after each message; with short bodies they make many short lines.
        for (int k = 0; k < continuation; ++k) b.line("");
        if (i % 13 == 0) b.message("[3/5/25, 9:05 nachm.]", "Ann", "an unknown word");
    }
    return b.take();
}

}  // namespace

TEST(WhatsAppScanPieces, LongAndShortLinesReadAsOnOneThread) {
    for (const std::string lineBreak : {"\n", "\r\n", "\r"})
        for (const auto& [bodyLength, continuation] : {std::pair<std::size_t, int>{120, 0}, {4, 3}}) {
            // The trace label holds the break's length and its first character, plus the body
            // length.
            SCOPED_TRACE(std::to_string(lineBreak.size()) + lineBreak.substr(0, 1) + " " + std::to_string(bodyLength));
            const std::string text = chat(lineBreak, bodyLength, continuation);
            const WhatsAppRawChat one = readRawChat(text, piecewiseControl(1));
            // The 400 messages plus the extra every-thirteenth headers. A count above 400 shows at
            // least one extra header was taken as a candidate.
            ASSERT_GT(one.candidates.size(), 400u);
            for (const unsigned threads : {2u, 5u}) {
                const WhatsAppRawChat many = readRawChat(text, piecewiseControl(threads));
                EXPECT_EQ(one.lineCount, many.lineCount);
                EXPECT_EQ(one.unknownWords, many.unknownWords);
                EXPECT_EQ(one.dominant, many.dominant);
                EXPECT_EQ(one.analysis.senders, many.analysis.senders);
                EXPECT_EQ(one.analysis.notes, many.analysis.notes);
                ASSERT_EQ(one.candidates.size(), many.candidates.size());
                for (std::size_t i = 0; i < one.candidates.size(); ++i)
                    ASSERT_TRUE(fields(one.candidates[i]) == fields(many.candidates[i])) << i;
                // Loose candidates are compared only by count.
                ASSERT_EQ(one.looseCandidates.size(), many.looseCandidates.size());
            }
        }
}

// The senders the scan counts while it reads are those the analysis counts
// over the dominant headers on its own: names in order, colon-name questions,
// an encryption notice as the first message, marked lines, other formats.
TEST(WhatsAppScanPieces, SendersCountedInTheScanAreTheAnalysis) {
    ChatTextBuilder b("\n");
    // The first message is the encryption notice.
    b.message("[1/5/25, 9:00:00\u202FAM]", "Ann", "Messages and calls are end-to-end encrypted.");
    for (int i = 0; i < 300; ++i) {
        const std::string header = "[" + std::to_string(1 + i / 40) + "/5/25, 9:" + std::to_string(10 + i % 50) + ":00\u202FAM]";
        // By i % 9: 0 an empty sender name with a marked text, 1 a colon name, 2 a marked
        // attachment, 3 a dash header in another format, 4 a name used once, 5 Jürgen with a
        // marked text. Other cases are Ann or Bob with 500-byte bodies when i % 5 is 0, otherwise
        // 10 bytes.
        switch (i % 9) {
            case 0: b.message(header, "", "\u200EAnn added Bob"); break;
            case 1: b.message(header, "Team: Anna", "hello " + std::to_string(i)); break;
            case 2: b.message(header, "Bob", "\u200E<attached: 0001-PHOTO.jpg>"); break;
            case 3: b.message(ChatTextBuilder::dash(std::to_string(1 + i / 40) + "/5/25", "10:00"), "Dash", "x"); break;
            case 4: b.message(header, "Once only " + std::to_string(i), "hi"); break;
            case 5: b.message(header, "J\u00FCrgen", "\u200Eimage omitted"); break;
            default: b.message(header, i % 2 ? "Ann" : "Bob", std::string(i % 5 == 0 ? 500 : 10, 'y')); break;
        }
    }
    const std::string text = b.take();
    for (const unsigned threads : {1u, 4u}) {
        const WhatsAppRawChat raw = readRawChat(text, piecewiseControl(threads));
        std::vector<const Candidate*> picked;
        // Only candidates in the dominant format go to the analysis' own pass, held by pointer
        // into raw.candidates.
        for (const auto& c : raw.candidates)
            if (formatKey(c) == *raw.dominant) picked.push_back(&c);
        // Every input comes from the scan's result, so any difference lies in how the counts are
        // made, not in what they read.
        AnalysisInput in;
        in.bytes = raw.bytes;
        in.candidates = &raw.candidates;
        in.looseCandidates = &raw.looseCandidates;
        in.unknownWords = &raw.unknownWords;
        in.dominant = raw.dominant;
        in.dominantCandidates = CandidateList(picked);
        in.lineCount = raw.lineCount;
        in.decodeNotes = raw.decodeNotes;
        in.askColonNames = true;
        in.twoDigitBuddhist = raw.buddhistTwoDigitYears;
        // A fixed instant keeps date judgements independent of the clock.
        in.now = platform::Date::fromUnix(1749988800.0);
        in.threads = threads;
        const WhatsAppExportAnalysis own = makeAnalysis(in);
        EXPECT_FALSE(own.senders.empty());
        // The senders the scan counted must equal those of the separate pass, and the list must
        // not be empty.
        EXPECT_EQ(own.senders, raw.analysis.senders);
        EXPECT_EQ(own.colonNameQuestions, raw.analysis.colonNameQuestions);
        EXPECT_EQ(own.notes, raw.analysis.notes);
        EXPECT_EQ(own.headerCount, raw.analysis.headerCount);
        // The other format's headers as the scan counted them, against a pass over them all.
        EXPECT_GT(own.unreadHeaderLines, 0);
        EXPECT_EQ(own.unreadHeaderLines, raw.analysis.unreadHeaderLines);
        EXPECT_EQ(own.unreadHeaderExample, raw.analysis.unreadHeaderExample);
    }
}
