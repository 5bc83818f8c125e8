#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/whatsapp/WhatsAppImportError.h"
#include "exhibit-engine/whatsapp/WhatsAppParallel.h"
#include "exhibit-engine/whatsapp/WhatsAppParse.h"
#include "support/WhatsAppChatText.h"
#include "support/WhatsAppTestControl.h"
#include "support/XorShift.h"

// A chat read on several threads, in pieces as small as a line, reads exactly
// as on one: the scan's headers and line numbers, the unknown words and their
// numbering, the analysis, and every parsed item, note and warning.
using namespace courtleaf;
using namespace courtleaf::WhatsAppExportParser;
using O = WhatsAppDateOrder;
using LK = WhatsAppLineKind::Case;
using testsupport::ChatTextBuilder;
using testsupport::piecewiseControl;

namespace {

auto fields(const Candidate& c) {
    return std::make_tuple(c.lineStart, c.bodyStart, c.prevLineEnd, c.line, c.n1, c.n2, c.n3, c.mask, c.unknownWord,
                           c.hour, c.minute, c.second, c.d1, c.d3, c.ampmKind, c.cls, c.era, c.leadingMark,
                           c.namedMonth, c.split.nameBegin, c.split.nameEnd, c.split.text);
}

void expectSameCandidates(const CandidateVector& a, const CandidateVector& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(fields(a[i]) == fields(b[i])) << "candidate " << i;
}

void expectSameRaw(const WhatsAppRawChat& a, const WhatsAppRawChat& b) {
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.lineCount, b.lineCount);
    expectSameCandidates(a.candidates, b.candidates);
    expectSameCandidates(a.looseCandidates, b.looseCandidates);
    EXPECT_EQ(a.unknownWords, b.unknownWords);
    EXPECT_EQ(a.buddhistTwoDigitYears, b.buddhistTwoDigitYears);
    EXPECT_EQ(a.decodeNotes, b.decodeNotes);
    EXPECT_EQ(a.dominant, b.dominant);
    const auto& x = a.analysis;
    const auto& y = b.analysis;
    EXPECT_EQ(x.headerCount, y.headerCount);
    EXPECT_EQ(x.lineCount, y.lineCount);
    EXPECT_EQ(x.senders, y.senders);
    EXPECT_EQ(x.dateOrder, y.dateOrder);
    EXPECT_EQ(x.unknownTimeMarkers, y.unknownTimeMarkers);
    EXPECT_EQ(x.notes, y.notes);
    EXPECT_EQ(x.uses12HourClock, y.uses12HourClock);
    EXPECT_EQ(x.unsupportedCalendarYear, y.unsupportedCalendarYear);
    EXPECT_EQ(x.unreadHeaderLines, y.unreadHeaderLines);
    EXPECT_EQ(x.unreadHeaderExample, y.unreadHeaderExample);
    EXPECT_EQ(x.needsManualFormat, y.needsManualFormat);
    EXPECT_EQ(x.colonNameQuestions, y.colonNameQuestions);
}

void expectSameChat(const WhatsAppParsedChat& a, const WhatsAppParsedChat& b) {
    EXPECT_EQ(a.order, b.order);
    EXPECT_EQ(a.orderBasis, b.orderBasis);
    EXPECT_EQ(a.participants, b.participants);
    EXPECT_EQ(a.notes, b.notes);
    EXPECT_EQ(a.warnings, b.warnings);
    EXPECT_EQ(a.lineCount, b.lineCount);
    ASSERT_EQ(a.items.size(), b.items.size());
    for (std::size_t i = 0; i < a.items.size(); ++i) {
        const auto& p = a.items[i];
        const auto& q = b.items[i];
        SCOPED_TRACE("item " + std::to_string(i));
        EXPECT_EQ(p.index, q.index);
        EXPECT_EQ(p.line, q.line);
        EXPECT_EQ(p.date, q.date);
        EXPECT_EQ(p.sender, q.sender);
        EXPECT_EQ(p.text, q.text);
        EXPECT_EQ(p.kind, q.kind);
        EXPECT_EQ(p.attachmentName, q.attachmentName);
        EXPECT_EQ(p.writtenTime, q.writtenTime);
        EXPECT_EQ(p.readerNote, q.readerNote);
        EXPECT_EQ(std::make_tuple(p.isEdited, p.markedText, p.minuteOnly, p.wasTruncated),
                  std::make_tuple(q.isEdited, q.markedText, q.minuteOnly, q.wasTruncated));
    }
}

// Reads the bytes on one thread and on several, and compares both readings
// and their parses under every date order.
void expectSameOnThreads(const std::string& bytes, const WhatsAppParseOptions& base,
                         const std::unordered_set<std::string>& files = {}) {
    const WhatsAppRawChat one = readRawChat(bytes, piecewiseControl(1));
    for (const unsigned threads : {2u, 3u, 8u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const WhatsAppRawChat many = readRawChat(bytes, piecewiseControl(threads));
        expectSameRaw(one, many);
        std::vector<std::optional<O>> orders = {std::nullopt};
        for (const auto o : allDateOrders) orders.push_back(o);
        for (const auto& order : orders) {
            WhatsAppParseOptions options = base;
            options.dateOrder = order;
            std::optional<WhatsAppParsedChat> a, b;
            std::string failedA, failedB;
            try {
                a.emplace(parse(one, options, files, piecewiseControl(1)));
            } catch (const WhatsAppImportError& e) {
                failedA = e.what();
            }
            try {
                b.emplace(parse(many, options, files, piecewiseControl(threads)));
            } catch (const WhatsAppImportError& e) {
                failedB = e.what();
            }
            EXPECT_EQ(failedA, failedB);
            ASSERT_EQ(a.has_value(), b.has_value());
            if (a) expectSameChat(*a, *b);
        }
    }
}

// A chat of many styles, scripts and calendars mixed, with what the passes
// over the whole chat decide (names seen once, labels seen once or twice,
// left-to-right marks, equal times, embedded and unread header lines).
std::string mixedChat(const std::string& lineBreak) {
    ChatTextBuilder b(lineBreak);
    b.line("Messages and calls are end-to-end encrypted.").line("a preamble line");
    const char* const names[] = {"Ann", "J\u00FCrgen Wei\u00DF", "\u0623\u062D\u0645\u062F", "\u674E\u96F7",
                                 "\u039D\u03AF\u03BA\u03BF\u03C2", "\u05D3\u05E0\u05D4", "Somchai"};
    testsupport::XorShift next{0x9E3779B97F4A7C15ull};
    for (int i = 0; i < 600; ++i) {
        const std::uint64_t r = next();
        const int day = 1 + i / 40, hour = i / 3 % 24, minute = (i * 7) % 60;
        const std::string date = std::to_string(day) + "/5/25";
        char time[32];
        std::snprintf(time, sizeof time, "%d:%02d:%02d\u202F%s", hour % 12 == 0 ? 12 : hour % 12, minute,
                      static_cast<int>(r % 60), hour < 12 ? "AM" : "PM");
        const std::string name = names[r % 7];
        std::string header = ChatTextBuilder::bracket(date, time);
        switch (r >> 8 & 15) {
            case 0: b.message(header, "", "\u200E" + name + " added Ann"); break;
            case 1: b.message(header, name, "\u200E<attached: 0000" + std::to_string(i) + "-PHOTO.jpg>"); break;
            case 2: b.message(header, name, "\u200Eimage omitted"); break;
            case 3: b.message(header, name, "photo.jpg (file attached)"); break;
            case 4: b.message(header, name, "IMG-" + std::to_string(i % 3) + ".jpg (Fotodatei)"); break;
            case 5: b.message(header, name, "\u200ESticker weggelassen"); break;
            case 6: b.message(ChatTextBuilder::dash(date, "10:0" + std::to_string(i % 10)), name, "a dash line"); break;
            case 7: b.message(header, name, "edited text <This message was edited>"); break;
            case 8: b.message(header, name, "POLL:\nwhich?\nOPTION: a (1 vote)"); break;
            case 9: b.message(header, name, "location: https://maps.google.com/?q=1,2"); break;
            case 10: b.message(header, "Once only " + std::to_string(i), "hello"); break;
            case 11: b.message(header, name + " extra", "x").line("31/13/25, 10:00 - not a date: y"); break;
            case 12: b.message(header, name, "\u0645\u0631\u062D\u0628\u0627").line("second line").line(""); break;
            default: b.message(header, name, "plain text " + std::to_string(r % 1000)); break;
        }
        if (r % 29 == 0) b.message(header, name, "same time again");
    }
    // Languages and calendars of their own, one line each.
    b.message("1 \u0631\u0645\u0636\u0627\u0646 1445 \u0641\u064A 0:00 -", "Ann", "hijri");
    b.message("1/5/R7 \u5348\u5F8C9:05 -", "Taro", "era");
    b.message("[2025/5/1 \u4E0B\u53489:05:09]", "\u674E", "cjk");
    b.message("[1/5/25, 9:05 nachm.]", "Ann", "unknown word");
    b.message("1.5.2025 um 21:05 -", "J\u00FCrgen", "um");
    b.message("\u06F1/\u06F1/\u06F1\u06F4\u06F0\u06F3\u060C \u06F0\u06F0:\u06F0\u06F0 -", "Sara", "persian");
    // Clock changes in Europe/Berlin: a skipped hour, a repeated one read
    // as its first pass, and a time placed after the line above it.
    b.message("[31/3/24, 2:30:00\u202FAM]", "Ann", "gap");
    b.message("[27/10/24, 2:50:00\u202FAM]", "Ann", "first pass");
    b.message("[27/10/24, 2:30:00\u202FAM]", "Bob", "second pass");
    b.message("[27/10/24, 2:40:00\u202FAM]", "Ann", "repeated");
    return b.take();
}

}  // namespace

TEST(WhatsAppThreads, RealExportsReadTheSame) {
    const auto root = testsupport::whatsAppSampleExports();
    if (root.empty()) GTEST_SKIP() << "no sample data";
    WhatsAppParseOptions options;
    options.timeZone = ZoneRef::named("Europe/Berlin");
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        if (entry.path().extension() != ".txt") continue;
        SCOPED_TRACE(entry.path().filename().string());
        expectSameOnThreads(testsupport::readFileNoAtime(entry.path()), options);
        ++files;
    }
    EXPECT_GE(files, 5);
}

TEST(WhatsAppThreads, MixedChatsReadTheSame) {
    WhatsAppParseOptions options;
    options.timeZone = ZoneRef::named("Europe/Berlin");
    options.dayPeriods["nachm."] = WhatsAppDayPeriodChoice::afterNoon;
    for (const std::string lineBreak : {"\n", "\r\n", "\r"}) {
        SCOPED_TRACE(static_cast<int>(lineBreak.size()) * 10 + lineBreak.back());
        const std::string text = mixedChat(lineBreak);
        expectSameOnThreads(text, options, {"photo.jpg"});
        {
            // What the comparison covers: items of every kind, notes and warnings.
            WhatsAppParseOptions dayFirst = options;
            dayFirst.dateOrder = O::dayMonthYear;
            const auto chat =
                parse(readRawChat(text, piecewiseControl(3)), dayFirst, {"photo.jpg"}, piecewiseControl(3));
            EXPECT_GT(chat.items.size(), 500u);
            EXPECT_FALSE(chat.warnings.empty());
            std::set<LK> kinds;
            for (const auto& item : chat.items) kinds.insert(item.kind.kind);
            EXPECT_GE(kinds.size(), 6u);
            std::string notes;
            for (const auto& note : chat.notes) notes += note + "\n";
            EXPECT_NE(notes.find("does not exist in Europe/Berlin"), std::string::npos) << notes;
            EXPECT_NE(notes.find("placed after the message above them"), std::string::npos) << notes;
            EXPECT_NE(notes.find("happens twice"), std::string::npos) << notes;
        }
        // Damaged bytes and NULs: repaired and noted alike.
        std::string damaged = text;
        damaged[damaged.size() / 3] = '\xFF';
        damaged[damaged.size() / 2] = '\0';
        expectSameOnThreads(damaged, options);
        // The loose lines read as headers too.
        WhatsAppParseOptions loose = options;
        loose.readLooseLines = true;
        expectSameOnThreads(text, loose);
    }
}

// A long text (its pieces longer than the stretches in which a clean text
// is checked and its lines counted together) scans the same on one thread
// and on several, taken over or not: clean, with a bad byte or a NUL late in
// a piece, and with a UTF-8 byte-order mark.
TEST(WhatsAppThreads, LongTextsScanTheSame) {
    // Two threads: pieces of a 32nd of the text, longer than a stretch.
    const auto longText = [](const std::string& lineBreak) {
        const std::string chat = mixedChat(lineBreak);
        std::string text;
        while (text.size() < (std::size_t{9} << 20)) text += chat;
        return text;
    };
    const std::string crlf = longText("\r\n");
    std::string damaged = crlf, nul = crlf;
    damaged[damaged.size() - 1000] = '\xC3';
    nul[nul.size() / 2 + 3] = '\0';
    for (const std::string& input : {crlf, damaged, nul, longText("\r"), "\xEF\xBB\xBF" + longText("\n")}) {
        const WhatsAppRawChat one = readRawChat(input, piecewiseControl(1));
        expectSameRaw(one, readRawChat(input, piecewiseControl(2)));
        expectSameRaw(one, readOwnedRawChat(std::string(input), piecewiseControl(2)));
    }
}

// Passes on the kept threads: every piece once, a pass inside a pass (which
// finds them in use) on threads of its own, the first failure thrown after
// the pieces under way end, and the threads usable again afterwards.
TEST(WhatsAppThreads, KeptThreadsRunEveryPieceOnce) {
    for (const unsigned threads : {2u, 5u, 8u}) {
        std::vector<std::atomic<int>> hits(1000);
        std::atomic<int> inner{0};
        runPiecesPooled(
            hits.size(), threads,
            [&](std::size_t i, const std::atomic<bool>&, bool) {
                ++hits[i];
                if (i == 7) runPiecesPooled(10, 3, [&](std::size_t, const std::atomic<bool>&, bool) { ++inner; }, [] {});
            },
            [] {});
        for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
        EXPECT_EQ(inner.load(), 10);
        std::atomic<int> after{0};
        EXPECT_THROW(runPiecesPooled(
                         100, threads,
                         [&](std::size_t i, const std::atomic<bool>&, bool) {
                             if (i == 50) throw std::runtime_error("piece 50");
                             ++after;
                         },
                         [] {}),
                     std::runtime_error);
        EXPECT_LT(after.load(), 100);
    }
}

// On several threads a stop check that answers true ends the reading with
// courtleaf::Cancelled (asked on the calling thread only), and nothing is
// returned.
TEST(WhatsAppThreads, CancellationOnThreads) {
    const std::string text = mixedChat("\n");
    int calls = 0;
    WhatsAppReadControl c = piecewiseControl(4);
    c.stopCheck = [&] { return ++calls >= 1; };
    EXPECT_THROW(readRawChat(text, c), Cancelled);
    EXPECT_EQ(calls, 1);
    const WhatsAppRawChat raw = readRawChat(text, piecewiseControl(4));
    WhatsAppParseOptions options;
    options.timeZone = ZoneRef::named("UTC");
    options.dateOrder = O::dayMonthYear;
    options.dayPeriods["nachm."] = WhatsAppDayPeriodChoice::afterNoon;
    // Asked before the headers are read, then before each batch of bodies.
    for (const int after : {1, 2, 3}) {
        calls = 0;
        c.stopCheck = [&] { return ++calls >= after; };
        EXPECT_THROW(parse(raw, options, {}, c), Cancelled);
        EXPECT_EQ(calls, after);
    }
}

// A marked line read as a system line after all takes its name's count down;
// when it was the name's first line, the name is listed where it next occurs.
TEST(WhatsAppThreads, MarkedLinesLeaveTheNamesInOrder) {
    ChatTextBuilder b;
    b.message("[1/2/25, 10:00:00]", "Ann", "hello")
        .message("[1/2/25, 10:01:00]", "Zed", "\u200Eimage omitted")
        .line("a second line")
        .message("[1/2/25, 10:02:00]", "Bob", "hi")
        .message("[1/2/25, 10:03:00]", "Zed", "later")
        .message("[1/2/25, 10:04:00]", "Ann", "x")
        .message("[1/2/25, 10:05:00]", "Cid", "\u200Esticker omitted")
        .line("more")
        .message("[1/2/25, 10:06:00]", "Bob", "y")
        .message("[1/2/25, 10:07:00]", "Zed", "again");
    WhatsAppParseOptions options;
    options.timeZone = ZoneRef::named("UTC");
    options.dateOrder = O::dayMonthYear;
    for (const unsigned threads : {1u, 3u}) {
        const auto chat =
            parse(readRawChat(b.text(), piecewiseControl(threads)), options, {}, piecewiseControl(threads));
        ASSERT_EQ(chat.items.size(), 8u);
        EXPECT_EQ(chat.items[1].kind.kind, LK::system);
        EXPECT_FALSE(chat.items[1].sender);
        EXPECT_EQ(chat.items[5].kind.kind, LK::system);
        EXPECT_EQ(chat.participants, (std::vector<std::string>{"Ann", "Bob", "Zed"}));
    }
    expectSameOnThreads(b.text(), options);
}
