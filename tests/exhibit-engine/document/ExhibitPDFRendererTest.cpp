/*
 * Tests the Bates label helpers, the gap map of excerpts, the Bates range coding and whole renders
 * of ExhibitPDFRenderer into real PDF files. The PDFs are then read back with qpdf, pdftotext and
 * the included client helpers, which give page texts, info fields and the outline. Most renders
 * use fixedRenderer, whose builders measure text by character count alone, so line breaks and page
 * counts depend only on the input. The tests cover progress reports, cancellation at each stage,
 * and failures when the target folder is missing or the disk is full.
 */
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <nlohmann/json.hpp>

#include "../bundle/BundleTestTools.h"
#include "FixedMeasurer.h"
#include "PDFClients.h"
#include "exhibit-engine/document/BatesLabels.h"
#include "exhibit-engine/document/DocumentBuilder.h"
#include "exhibit-engine/document/ExhibitPDFRenderer.h"
#include "exhibit-engine/sqlite/Cancelled.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using namespace documenttest;

namespace {

// Two fixed instants a month apart, both 10:00 Berlin wall-clock time. Messages counted from them
// fall in January and February 2024, which gives the outline test its two month entries.
const platform::Date jan5 = bundletest::wallClock("Europe/Berlin", 2024, 1, 5, 10, 0, 0);
const platform::Date feb5 = bundletest::wallClock("Europe/Berlin", 2024, 2, 5, 10, 0, 0);

// Builds an iMessage; fromMe selects the "me" participant, otherwise Dana's number with a display
// name.
Message message(std::string id, platform::Date date, std::string text, bool fromMe = false) {
    Message m;
    m.id = std::move(id);
    m.date = date;
    m.text = std::move(text);
    m.isFromMe = fromMe;
    m.service = Service::iMessage;
    m.sender = fromMe ? Participant{"me", std::nullopt, true} : Participant{"+49 30 1234567", "Dana", false};
    return m;
}

// A renderer whose builder breaks lines with the fixed measurer (5 points a unit).
ExhibitPDFRenderer fixedRenderer() {
    ExhibitPDFRenderer r;
    // Thirty days of 86400 seconds after feb5 is 2024-03-06 at 10:00 Berlin time, the creation
    // date the info check expects.
    r.exportDate = feb5 + 86400 * 30;
    r.version = CourtleafVersion{"2.3", "41"};
    // Runs on each builder the renderer makes: the measured width is the text length times
    // unitAdvance, so wrapping and centring never consult font metrics.
    r.configureBuilder = [](DocumentBuilder& b) {
        b.tape.breaker = fixedBreak;
        b.measureWidth = [](const AttributedText& t) { return static_cast<double>(t.length()) * unitAdvance; };
    };
    return r;
}

ExhibitOptions berlin() {
    ExhibitOptions o;
    o.timeZone = ZoneRef::named("Europe/Berlin");
    return o;
}

// Messages "m0" ... numbered texts, one minute apart from `start`.
std::vector<Message> numbered(int count, platform::Date start, int words = 3) {
    std::vector<Message> out;
    for (int i = 0; i < count; ++i) {
        std::string text = "msg" + std::to_string(i);
        for (int w = 0; w < words; ++w) text += " w" + std::to_string(w);
        // Every third message, starting with m0, is sent by me. Texts read "msgN w0 w1 ...", so
        // the first word plus a space picks out one message, and "msg1 " never matches "msg10 ".
        out.push_back(message("m" + std::to_string(i), start + 60.0 * i, text, i % 3 == 0));
    }
    return out;
}

// The 1-based page whose text holds `needle` first, or 0.
int pageHolding(const std::vector<std::string>& pages, const std::string& needle) {
    // Linear scan, so the earliest page wins; 0 means the text is on no page, which makes any
    // page-number comparison fail.
    for (std::size_t i = 0; i < pages.size(); ++i)
        if (pages[i].find(needle) != std::string::npos) return static_cast<int>(i) + 1;
    return 0;
}

bool endsWithEOF(const fs::path& pdf) {
    // Reads the whole file and looks for the marker anywhere in it; a file that cannot be opened
    // gives an empty string and false.
    std::ifstream in(pdf, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    return bytes.find("%%EOF") != std::string::npos;
}

}  // namespace

TEST(BatesLabels, TrimmingAndNumbers) {
    // Trimming strips spaces, tabs, no-break spaces, em spaces and ideographic spaces but keeps
    // line breaks; a prefix of only such blanks becomes nullopt, meaning "no labels".
    EXPECT_EQ(trimmedBatesPrefix(std::nullopt), std::nullopt);
    EXPECT_EQ(trimmedBatesPrefix(std::string(" \t\u00A0\u2003")), std::nullopt);
    EXPECT_EQ(trimmedBatesPrefix(std::string(" EX-\t")), "EX-");
    EXPECT_EQ(trimmedBatesPrefix(std::string("\u3000A B\u00A0")), "A B");
    EXPECT_EQ(trimmedBatesPrefix(std::string("\nEX\n")), "\nEX\n");  // line breaks are not trimmed
    EXPECT_EQ(batesNumberText(1, 0), "000001");
    // The number is start plus the page index, padded to six digits but never cut: 999999 + 1
    // gives seven digits, the minus sign of -5 takes one padding place, and LLONG_MAX + 1 prints
    // in full instead of wrapping.
    EXPECT_EQ(batesNumberText(999999, 1), "1000000");
    EXPECT_EQ(batesNumberText(-5, 0), "-00005");
    EXPECT_EQ(batesNumberText(LLONG_MAX, 1), "9223372036854775808");
    // batesLabel(2, "EX-", 1) adds index 2 to start 1, giving 3; without a prefix there is no
    // label.
    EXPECT_EQ(batesLabel(2, std::string("EX-"), 1), "EX-000003");
    EXPECT_EQ(batesLabel(2, std::nullopt, 1), std::nullopt);
}

TEST(ExhibitPDFRenderer, OmittedBeforeFromSegments) {
    using S = Excerpt::Segment;
    // Excerpts are lists of runs and gaps; run wraps its messages into a Run segment and gap makes
    // an Omitted segment of n messages.
    auto run = [](std::vector<std::string> ids) {
        Excerpt::Run r;
        for (auto& id : ids) r.messages.push_back(message(id, jan5, "x"));
        return S(r);
    };
    auto gap = [](int n) { return S(Excerpt::Omitted{n}); };
    // Each gap is keyed by the id of the next message shown, and a gap with nothing after it is
    // keyed "#end". Adjacent gaps add up (2 + 1 = 3), an empty run lets a gap carry on to m5, and
    // runs with no gaps give an empty map.
    EXPECT_EQ(ExhibitPDFRenderer::omittedBeforeOf({run({"m1", "m2"}), gap(3), run({"m3"}), gap(2)}),
              (std::map<std::string, int>{{"m3", 3}, {"#end", 2}}));
    EXPECT_EQ(ExhibitPDFRenderer::omittedBeforeOf({gap(2), gap(1), run({"m4"})}), (std::map<std::string, int>{{"m4", 3}}));
    EXPECT_EQ(ExhibitPDFRenderer::omittedBeforeOf({gap(4), run({}), run({"m5"})}), (std::map<std::string, int>{{"m5", 4}}));
    EXPECT_TRUE(ExhibitPDFRenderer::omittedBeforeOf({run({"a"}), run({"b"})}).empty());
    EXPECT_EQ(ExhibitPDFRenderer::trailingGapKey, "#end");
}

TEST(ExhibitPDFRenderer, BatesRangeCoding) {
    const BatesRange range{"EX-000001", "EX-000003"};
    EXPECT_EQ(toJSON(range).dump(), R"({"first":"EX-000001","last":"EX-000003"})");
    EXPECT_EQ(batesRangeFromJSON(toJSON(range)), range);
    EXPECT_THROW(batesRangeFromJSON(nlohmann::json::object({{"first", "x"}})), nlohmann::json::exception);
    // Errors compare equal only when both kind and path match.
    EXPECT_EQ(ExhibitRenderError::cannotCreatePDFContext("/a"), ExhibitRenderError::cannotCreatePDFContext("/a"));
    EXPECT_FALSE(ExhibitRenderError::cannotCreatePDFContext("/a") == ExhibitRenderError::cannotCreatePDFContext("/b"));
}

// Cover, messages over two months, a group event, calls and verification: the
// outline, the anchors, the Bates labels, the information fields and progress.
TEST(ExhibitPDFRenderer, WholeExhibitWithCoverCallsOutlineAndAnchors) {
    testsupport::TempDir dir("exhibit");
    ExportSelection selection;
    selection.conversation.title = "Dana";
    selection.conversation.participants = {{"+49 30 1234567", "Dana", false}};
    // The 40 February messages get "f" ids and texts starting "feb", so their anchors and first
    // words stay distinct from January's.
    selection.messages = numbered(60, jan5, 6);
    const auto february = numbered(40, feb5, 6);
    for (Message m : february) {
        m.id = "f" + m.id;
        m.text = "feb" + m.text;
        selection.messages.push_back(m);
    }
    // A message long enough to run over a page break.
    std::string longText = "LONGSTART";
    for (int i = 0; i < 900; ++i) longText += " x" + std::to_string(i);
    longText += " LONGEND";
    // Its date, 29 min 30 s after jan5, puts it between m29 and m30, matching its insert position
    // at index 30; the 900 words make it long enough to run over a page break.
    selection.messages.insert(selection.messages.begin() + 30, message("long", jan5 + 60 * 29 + 30, longText));
    ConversationEvent event;
    event.id = "event-1";
    event.kind = ConversationEvent::Kind::renamed;
    event.actor = Participant{"+49 30 1234567", "Dana", false};
    event.newTitle = "Renamed chat";
    // Ten minutes and one second after jan5, just after m10.
    event.date = jan5 + 60 * 10 + 1;
    selection.conversation.events = {event};
    selection.calls = {Call{"c1", jan5 + 5, 30, CallDirection::incoming, {"+49 30 1234567", "Dana", false}, "FaceTime"}};

    ExhibitOptions options = berlin();
    options.includeCoverPage = true;
    // The leading space is trimmed, so labels read "EX-000001".
    options.batesPrefix = " EX-";
    options.batesStart = 1;
    options.exhibitLabel = "Exhibit 7";
    options.caseName = "Doe v. Roe";
    options.preparedBy = "A. Counsel";
    ExhibitPDFRenderer renderer = fixedRenderer();
    // Keeps the base configuration and adds a month entry with no recorded page; the outline below
    // lists only January and February, so that entry must not appear.
    renderer.configureBuilder = [inner = renderer.configureBuilder](DocumentBuilder& b) {
        inner(b);
        b.monthStarts[999] = "December 2031";  // a month without a recorded page
    };
    // Shared with the renderer, so the counters stay readable after render returns.
    renderer.statistics = std::make_shared<RenderStatistics>();
    std::vector<double> progress;
    const fs::path pdf = dir / "exhibit.pdf";
    const RenderResult result =
        renderer.render(selection, {}, options, {}, RenderAttachments{}, pdf, [&](double f) { progress.push_back(f); });

    const auto& stats = *renderer.statistics;
    EXPECT_EQ(stats.replayedLines, stats.recordedLines);
    EXPECT_GT(stats.recordedLines, 100);
    // The cover counts among the body pages; the verification section follows at page bodyPages +
    // 1.
    EXPECT_EQ(result.pageCount, stats.bodyPages + stats.verificationPages);
    EXPECT_EQ(bundletest::run({"qpdf", "--check", pdf.string()}).exitStatus, 0);
    auto info = pdfInfo(pdf);
    EXPECT_EQ(info["Pages"], std::to_string(result.pageCount));
    EXPECT_EQ(info["Title"], "Exhibit 7: Dana");
    EXPECT_EQ(info["Creator"], "Courtleaf 2.3 (41)");
    EXPECT_EQ(info["Author"], "A. Counsel");
    EXPECT_EQ(info["Keywords"], "Doe v. Roe");
    EXPECT_EQ(info["Subject"].rfind("Messages: Dana, ", 0), 0u);
    EXPECT_EQ(info["CreationDate"].substr(0, 10), "2024-03-06");
    // A4 in PDF points.
    EXPECT_NE(info["Page size"].find("595.28 x 841.89"), std::string::npos) << info["Page size"];

    // Every page: "Page N of M" and its Bates label.
    const auto pages = pageTexts(pdf);
    ASSERT_EQ(static_cast<int>(pages.size()), result.pageCount);
    for (int i = 0; i < result.pageCount; ++i) {
        EXPECT_NE(pages[i].find("Page " + std::to_string(i + 1) + " of " + std::to_string(result.pageCount)),
                  std::string::npos);
        // Page i (0-based) carries start 1 plus i.
        EXPECT_NE(pages[i].find("EX-" + batesNumberText(1, i)), std::string::npos) << i;
    }
    ASSERT_TRUE(result.batesRange);
    EXPECT_EQ(result.batesRange->first, "EX-000001");
    EXPECT_EQ(result.batesRange->last, "EX-" + batesNumberText(1, result.pageCount - 1));

    // Anchors: every message and the event, on the page where its first words show.
    EXPECT_EQ(result.messagePages.size(), selection.messages.size() + 1);
    for (const Message& m : selection.messages) {
        const std::string first = m.text.substr(0, m.text.find(' '));
        ASSERT_TRUE(result.messagePages.count(m.id)) << m.id;
        // The anchor of a message is the page showing its first word, and its Bates label is that
        // page's label.
        EXPECT_EQ(result.messagePages.at(m.id), pageHolding(pages, first + " ")) << m.id;
        EXPECT_EQ(result.messageBates.at(m.id), "EX-" + batesNumberText(1, result.messagePages.at(m.id) - 1));
    }
    const int longPage = result.messagePages.at("long");
    // The long message's end lands on a later page than its anchor, which stays on the page where
    // it starts.
    EXPECT_GT(pageHolding(pages, "LONGEND"), longPage);
    EXPECT_EQ(result.messagePages.at("event-1"), pageHolding(pages, "Group event"));

    // The outline: cover, messages with two months, calls, verification.
    const int firstMessages = result.messagePages.at("m0");
    const auto entries = outline(pdf);
    const int callsPage = pageHolding(pages, "Calls (1)");
    const int verificationPage = pageHolding(pages, "Software and export");
    const std::vector<OutlineEntry> expected{
        {"Cover", 1, {}},
        {"Messages", firstMessages, {{"January 2024", firstMessages, {}}, {"February 2024", result.messagePages.at("fm0"), {}}}},
        {"Calls", callsPage, {}},
        {"Verification", verificationPage, {}}};
    EXPECT_EQ(entries, expected);
    // Page 1 is the cover, so messages begin on page 2.
    EXPECT_EQ(firstMessages, 2);
    EXPECT_EQ(verificationPage, stats.bodyPages + 1);
    EXPECT_NE(pages[0].find("Exhibit 7"), std::string::npos);
    // The cover shows no running header of conversation title and separator.
    EXPECT_EQ(pages[0].find("Dana  \u00B7"), std::string::npos);

    // Progress: relayed counting fractions up to 0.35, then per page, then 1.0.
    ASSERT_GE(progress.size(), static_cast<std::size_t>(result.pageCount) + 2);
    EXPECT_EQ(progress.back(), 1.0);
    // A reverse find gives the last 0.35 report; base() - 1 turns the reverse iterator into a
    // forward one on the same element.
    const auto at35 = std::find(progress.rbegin(), progress.rend(), 0.35).base() - 1;
    ASSERT_EQ(*at35, 0.35);
    for (auto it = progress.begin(); it != at35; ++it) EXPECT_LE(*it, 0.35);
    // After the last 0.35 come one report per drawn page and then the final 1.0, so the tail holds
    // pageCount + 2 entries counting 0.35 itself.
    EXPECT_EQ(progress.end() - at35 - 2, result.pageCount);
    // Page k reports 0.35 + 0.65 * k / pageCount; with 10 pages, page 1 gives 0.415 and page 10
    // gives 1.0.
    for (int i = 0; i < result.pageCount; ++i) EXPECT_DOUBLE_EQ(at35[i + 1], 0.35 + 0.65 * (i + 1) / result.pageCount);
    EXPECT_TRUE(result.missingAttachmentIDs.empty());
    EXPECT_EQ(result.embeddedImageCount, 0);
}

TEST(ExhibitPDFRenderer, BatesEdgesAndExcerptOutline) {
    testsupport::TempDir dir("bates");
    ExportSelection selection;
    selection.conversation.title = "Chat";
    selection.messages = numbered(3, jan5);
    ExhibitOptions options = berlin();
    options.batesPrefix = "EX-";
    // The first page is EX-999999 and the second EX-1000000: labels widen rather than wrap.
    options.batesStart = 999999;
    ExhibitPDFRenderer renderer = fixedRenderer();
    // Arguments as the sections test reads them: picked ids, context count, shown count and total.
    renderer.scope.excerpt = ExportScope::ExcerptInfo({"m1"}, 1, 3, 10);
    const auto result = renderer.render(selection, {}, options, {}, RenderAttachments{}, dir / "a.pdf");
    ASSERT_GE(result.pageCount, 2);
    const auto pages = pageTexts(dir / "a.pdf");
    EXPECT_NE(pages[1].find("EX-1000000"), std::string::npos);
    EXPECT_EQ(result.messageBates.at("m0"), "EX-999999");
    const auto entries = outline(dir / "a.pdf");
    // No cover page and no calls, so only the messages and verification entries remain.
    ASSERT_EQ(entries.size(), 2u);  // no cover, no calls
    EXPECT_EQ(entries[0].title, "Messages (excerpt)");
    EXPECT_EQ(entries[0].page, 1);
    EXPECT_EQ(entries[1].title, "Verification");
    EXPECT_EQ(entries[1].page, 2);

    // A prefix of spaces and tabs: no labels anywhere, pages still listed.
    options.batesPrefix = " \t ";
    options.watermark = " \n ";
    const auto plain = renderer.render(selection, {}, options, {}, std::map<std::string, std::string>{}, dir / "b.pdf");
    EXPECT_FALSE(plain.batesRange);
    EXPECT_TRUE(plain.messageBates.empty());
    EXPECT_EQ(plain.messagePages.at("m2"), 1);
    const std::string text = runClient({"pdftotext", (dir / "b.pdf").string(), "-"}).out;
    EXPECT_EQ(text.find("00000"), std::string::npos);
    EXPECT_NE(text.find("Not used"), std::string::npos);
}

// A verification section whose length flips with the page total never settles:
// the largest count stands and the section is padded, so every total is true.
TEST(ExhibitPDFRenderer, OscillatingVerificationIsPadded) {
    testsupport::TempDir dir("oscillate");
    ExportSelection selection;
    selection.messages = numbered(2, jan5);
    ExhibitPDFRenderer renderer = fixedRenderer();
    renderer.statistics = std::make_shared<RenderStatistics>();
    renderer.render(selection, {}, berlin(), {}, RenderAttachments{}, dir / "plain.pdf");
    const int body = renderer.statistics->bodyPages, natural = renderer.statistics->verificationPages;
    ASSERT_EQ(renderer.statistics->verificationTrials.size(), 2u);  // 1 -> natural -> natural (or settled at once)
    // One full page more whenever the guess has the natural count's parity:
    // the count flips between two values and never meets its guess.
    renderer.adjustVerificationRows = [&](std::vector<Row>& rows, int pageTotal) {
        // pageTotal - body is the guessed verification length g. An extra 700-point row is added
        // whenever g has the same parity as natural: a guess of natural yields natural + 1, and a
        // guess of natural + 1 yields natural again, so no guess is ever confirmed.
        if ((pageTotal - body + natural) % 2 == 0) rows.push_back(Row{700, {}, false, false, std::nullopt, std::nullopt, nullptr});
    };
    const auto result = renderer.render(selection, {}, berlin(), {}, RenderAttachments{}, dir / "o.pdf");
    const auto& stats = *renderer.statistics;
    // The renderer stops after four trials, keeps the largest count and checks it once more.
    EXPECT_EQ(stats.verificationTrials.size(), 5u);  // four trials and the check of the largest count
    const int largest = *std::max_element(stats.verificationTrials.begin(), stats.verificationTrials.end());
    EXPECT_EQ(largest, natural + 1);
    EXPECT_EQ(result.pageCount, body + largest);
    // Rendered at the largest count, the section is one page short, so one page of padding keeps
    // "of N" true.
    EXPECT_EQ(stats.verificationPadding, 1);
    const auto pages = pageTexts(dir / "o.pdf");
    ASSERT_EQ(static_cast<int>(pages.size()), result.pageCount);
    for (int i = 0; i < result.pageCount; ++i)
        EXPECT_NE(pages[i].find("Page " + std::to_string(i + 1) + " of " + std::to_string(result.pageCount)),
                  std::string::npos);
    // bodyPages, used as a 0-based index, is the first verification page; its "Pages" value must
    // show the final total.
    EXPECT_NE(folded(pages[stats.bodyPages]).find("Pages " + std::to_string(result.pageCount)), std::string::npos);
    EXPECT_EQ(std::stoi(pdfInfo(dir / "o.pdf")["Pages"]), result.pageCount);
}

TEST(ExhibitPDFRenderer, CancellationAndUnwritableTarget) {
    testsupport::TempDir dir("cancel");
    ExportSelection selection;
    // 400 messages of 20 words, enough pages that a cancel can land between pages.
    selection.messages = numbered(400, jan5, 20);
    ExhibitOptions options = berlin();
    options.includeCoverPage = true;

    struct Case {
        const char* name;
        std::function<bool(double)> cancelAt;  // on a progress report
        int drawnPages;                         // reports after 0.35
    };
    const Case cases[] = {
        {"at the page sink, before any page is drawn", [](double f) { return f == 0.35; }, 0},
        {"before a page, after the first one", [](double f) { return f > 0.35; }, 1},
        {"during the counting pass", [](double f) { return f > 0 && f < 0.35; }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExhibitPDFRenderer renderer = fixedRenderer();
        renderer.cancellation = std::make_shared<ExportCancellation>();
        std::vector<double> seen;
        // The first six characters ("at the", "before", "during") give each case its own file.
        const fs::path pdf = dir / (std::string(c.name).substr(0, 6) + ".pdf");
        EXPECT_THROW(renderer.render(selection, {}, options, {}, RenderAttachments{}, pdf,
                                     [&](double f) {
                                         seen.push_back(f);
                                         if (c.cancelAt(f)) renderer.cancellation->cancel();
                                     }),
                     Cancelled);
        // No cancelled render reaches 1.0.
        EXPECT_NE(seen.back(), 1.0);
        if (c.drawnPages < 0) {
            // Cancelled while counting, before the file is opened.
            EXPECT_FALSE(fs::exists(pdf));  // ended before the file was opened
        } else {
            EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](double f) { return f > 0.35; }), c.drawnPages);
            ASSERT_TRUE(fs::exists(pdf));
            // The file exists but was never completed, so no "%%EOF" marker appears.
            EXPECT_FALSE(endsWithEOF(pdf));  // a partial file, never a finished PDF
        }
    }

    // A folder that is not there: cannotCreatePDFContext with the URL, progress no further than 0.35.
    ExhibitPDFRenderer renderer = fixedRenderer();
    std::vector<double> seen;
    const fs::path target = dir / "missing" / "x.pdf";
    try {
        renderer.render(selection, {}, options, {}, RenderAttachments{}, target, [&](double f) { seen.push_back(f); });
        FAIL() << "rendered into a missing folder";
    } catch (const ExhibitRenderError& e) {
        // The missing folder is only found when the file is opened after counting, so progress
        // stops at or below 0.35.
        EXPECT_EQ(e, ExhibitRenderError::cannotCreatePDFContext(target));
        EXPECT_EQ(e.kind(), ExhibitRenderError::Kind::cannotCreatePDFContext);
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_LE(*std::max_element(seen.begin(), seen.end()), 0.35);
}

// A file that takes no bytes (a full disk) fails the render with the disk's
// error; it never reports success.
TEST(ExhibitPDFRenderer, WriteFailureIsAnError) {
    // On Linux, /dev/full opens but fails every write with ENOSPC, standing for a full disk.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ExportSelection selection;
    selection.messages = numbered(50, jan5, 10);
    std::vector<double> seen;
    try {
        fixedRenderer().render(selection, {}, berlin(), {}, RenderAttachments{}, "/dev/full",
                               [&](double f) { seen.push_back(f); });
        FAIL() << "rendered into a full disk";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOSPC);
    }
    // Either nothing was reported or the render stopped short of the final 1.0.
    EXPECT_TRUE(seen.empty() || seen.back() < 1.0);
}
