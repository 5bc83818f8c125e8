/*
 * These tests run LibraryExport::performExport and ExportRequest directly, with no library around
 * them. They cover ID resolution, excerpt gaps, calls inside an excerpt, redactions, group
 * history, the summary and progress, and the ways an export fails. ExportRunTest::run builds a
 * fresh ExportEnvironment for each call from the words, the shared cancellation and the notes. It
 * runs the export into dir/out with recording test writers and appends every progress report to
 * progress. job() then reads the last ExportPDFJob those writers recorded. The full-disk and
 * unwritable-folder tests use exportFailureText to reduce a run to the sentence of its error.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "exhibit-engine/bundle/ExportCancellation.h"
#include "exhibit-engine/document/ExhibitPDFRenderer.h"
#include "exhibit-engine/library/LibraryError.h"
#include "exhibit-engine/library/LibraryExport.h"
#include "exhibit-engine/model/RedactionMatcher.h"
#include "exhibit-engine/sqlite/Cancelled.h"
#include "support/PrivateMountNamespace.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"
#include "tests/exhibit-engine/library/ExportTestWriters.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using platform::Date;

namespace {

// Each message's evidenceID is "id:" plus its ID, and its merged IDs are only its own.
Message message(std::string id, double seconds, std::string text = "hello") {
    Message m;
    m.id = std::move(id);
    m.date = Date{seconds};
    m.text = std::move(text);
    m.sender = Participant{"+447700900123", "Ann", false};
    m.evidenceID = "id:" + m.id;
    m.mergedIDs = {m.id};
    return m;
}

// For example, mergedOf(3) gives m0 at 1000 with "text 0", m1 at 1010 and m2 at 1020.
MergedMessages mergedOf(int n) {
    MergedMessages merged;
    for (int i = 0; i < n; ++i) merged.messages.push_back(message("m" + std::to_string(i), 1000.0 + 10 * i, "text " + std::to_string(i)));
    return merged;
}

// The range's end is exclusive. In RedactionsStoredAndByWord, an 11-letter word starting at offset
// 5 gives {5, 16}.
Redaction redactionOf(const std::string& id, std::int64_t from, std::int64_t to) {
    return Redaction(id, {{from, to}}, true, false);
}

ConversationEvent event(std::string id, double seconds) {
    ConversationEvent e;
    e.id = std::move(id);
    e.date = Date{seconds};
    e.kind = ConversationEvent::Kind::renamed;
    e.newTitle = "T";
    return e;
}

std::vector<std::string> ids(const std::vector<Message>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
}

class ExportRunTest : public ::testing::Test {
protected:
    // progress is never cleared, so it accumulates over every run within one test.
    ExportSummary run(const ExportRequest& request, const MergedMessages& merged, const std::vector<Call>& calls = {},
                      std::vector<std::string> terms = {}, std::vector<std::string> notes = {}) {
        ExportEnvironment environment(std::move(terms), cancellation, nullptr, {}, CourtleafVersion::current());
        environment.sourceNotes = std::move(notes);
        return LibraryExport::performExport(request, conversation, merged, calls, {}, Date{5000}, environment,
                                            [this](double f, const std::string& text) { progress.emplace_back(f, text); },
                                            librarytest::testWriters(record));
    }
    // Precondition: at least one run has recorded a job.
    const ExportPDFJob& job() { return record->jobs.back(); }
    // Only the conversation ID and the destination are set. Every other field keeps its default.
    ExportRequest request() {
        ExportRequest r;
        r.conversationID = "c";
        r.destinationFolder = dir / "out";
        return r;
    }

    testsupport::TempDir dir{"export-run"};
    Conversation conversation{};
    // Shared with each environment built by run. FailuresAndCancellation replaces it with a fresh
    // one after cancelling.
    std::shared_ptr<ExportCancellation> cancellation = std::make_shared<ExportCancellation>();
    std::shared_ptr<librarytest::RecordedPDF> record = std::make_shared<librarytest::RecordedPDF>();
    std::vector<std::pair<double, std::string>> progress;
};

}  // namespace

TEST(ExportRequestKeys, ResolvingMessageIDs) {
    // Picked IDs resolve to a message's own ID. "guid:A" matches a's evidenceID and becomes mac:1.
    // "backup-x:1" is both in a's merged IDs and c's evidenceID, and the evidence ID wins, giving
    // mac:3. "unknown" passes through unchanged.
    Message a = message("mac:1", 1);
    a.evidenceID = "guid:A";
    a.mergedIDs = {"mac:1", "backup-x:1", "mac:2"};
    Message b = message("mac:2", 2);
    b.mergedIDs = {"mac:2"};
    Message c = message("mac:3", 3);
    c.evidenceID = "backup-x:1";  // an evidence ID takes over a merged ID
    ExportRequest r;
    r.pickedMessageIDs = {"guid:A", "unknown", "mac:2", "backup-x:1"};
    r.redactions = {redactionOf("backup-x:1", 0, 2), redactionOf("guid:A", 3, 4), redactionOf("mac:2", 0, 1),
                    redactionOf("gone", 0, 1)};
    // The text appendix is off unless asked for.
    EXPECT_FALSE(r.includeTextAppendix);
    const auto out = r.resolvingMessageIDs({a, b, c});
    EXPECT_EQ(out.pickedMessageIDs, (std::set<std::string>{"mac:1", "unknown", "mac:2", "mac:3"}));
    ASSERT_EQ(out.redactions.size(), 4u);
    EXPECT_EQ(out.redactions[0].messageID, "mac:3");
    EXPECT_EQ(out.redactions[1].messageID, "mac:1");
    EXPECT_EQ(out.redactions[2].messageID, "mac:2");  // its own ID wins over a's merged list
    EXPECT_EQ(out.redactions[3].messageID, "gone");

    // Two redactions of one merged message fold into one, where the first stood.
    ExportRequest two;
    // "guid:A" and "mac:1" both resolve to mac:1. They fold into the first slot with two ranges,
    // while mac:2 stays separate.
    two.redactions = {redactionOf("guid:A", 0, 1), redactionOf("mac:2", 0, 1), redactionOf("mac:1", 2, 3)};
    const auto folded = two.resolvingMessageIDs({a, b});
    ASSERT_EQ(folded.redactions.size(), 2u);
    EXPECT_EQ(folded.redactions[0].messageID, "mac:1");
    EXPECT_EQ(folded.redactions[0].ranges.size(), 2u);
    EXPECT_EQ(folded.redactions[1].messageID, "mac:2");
}

TEST(ExportGaps, OmittedBeforeFromSegments) {
    const auto merged = mergedOf(10);
    // With context 1, m2 shows m1–m3 and m6 shows m5–m7. That leaves m0 before m1, m4 before m5,
    // and m8 and m9 after the end ("#end": 2). With context 20 nothing is omitted.
    const Excerpt e(merged.messages, {"m2", "m6"}, 1);
    EXPECT_EQ(ExhibitPDFRenderer::omittedBeforeOf(e.segments),
              (std::map<std::string, int>{{"m1", 1}, {"m5", 1}, {"#end", 2}}));
    const Excerpt all(merged.messages, {"m0", "m9"}, 20);
    EXPECT_TRUE(ExhibitPDFRenderer::omittedBeforeOf(all.segments).empty());
}

TEST_F(ExportRunTest, ExcerptSegmentsAndFacts) {
    const auto merged = mergedOf(10);
    struct Case {
        std::set<std::string> picked;
        int context;
        std::vector<std::string> shown;
        std::map<std::string, int> gaps;
    };
    // In the first row, m1–m3 and m4–m6 touch and form one run, leaving three after it. In the
    // third row, context -3 is treated as 0 and "nobody" is ignored, so pickedTotal stays 2. The
    // gaps are m0–m1 (2), m3–m5 (3) and m7–m9 (3).
    const std::vector<Case> cases{
        {{"m2", "m5"}, 1, {"m1", "m2", "m3", "m4", "m5", "m6"}, {{"m1", 1}, {"#end", 3}}},
        {{"m2", "m6"}, 1, {"m1", "m2", "m3", "m5", "m6", "m7"}, {{"m1", 1}, {"m5", 1}, {"#end", 2}}},
        {{"m2", "m6", "nobody"}, -3, {"m2", "m6"}, {{"m2", 2}, {"m6", 3}, {"#end", 3}}},
    };
    for (const auto& c : cases) {
        auto r = request();
        r.pickedMessageIDs = c.picked;
        r.context = c.context;
        const auto summary = run(r, merged);
        EXPECT_EQ(ids(job().selection.messages), c.shown);
        EXPECT_EQ(job().omittedBefore, c.gaps);
        ASSERT_TRUE(job().scope.excerpt);
        EXPECT_EQ(job().scope.excerpt->pickedTotal, 2);
        EXPECT_EQ(job().scope.excerpt->context, std::max(c.context, 0));
        EXPECT_EQ(job().scope.excerpt->totalInRange, 10);
        EXPECT_EQ(summary.messageCount, static_cast<int>(c.shown.size()));
        // With these writers the page count equals the number of messages shown.
        EXPECT_EQ(summary.pageCount, static_cast<int>(c.shown.size()));
    }
    // dir/out already exists from the earlier runs, so the listing can be counted. A pick matching
    // nothing must throw nothingToExport and add no entry.
    auto none = request();
    none.pickedMessageIDs = {"nobody"};
    const auto before = std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator());
    try {
        run(none, merged);
        ADD_FAILURE() << "no failure";
    } catch (const LibraryError& e) {
        EXPECT_EQ(e.kind(), LibraryError::Case::nothingToExport);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), before)
        << "nothing is written for an empty selection";
    // An empty conversation is refused as well.
    EXPECT_THROW(run(request(), MergedMessages{}), LibraryError);
}

TEST_F(ExportRunTest, CallsInsideTheExcerptBothEndsIncluded) {
    const auto merged = mergedOf(10);  // m2 at 1020, m4 at 1040
    Call early, first, last, late;
    early.date = Date{1019};
    first.date = Date{1020};
    last.date = Date{1040};
    late.date = Date{1041};
    auto r = request();
    // m3 with context 1 spans m2 to m4, from 1020 to 1040. The calls at exactly those times are
    // kept, while 1019 and 1041 are dropped.
    r.pickedMessageIDs = {"m3"};
    r.context = 1;
    run(r, merged, {early, first, last, late});
    ASSERT_EQ(job().selection.calls.size(), 2u);
    EXPECT_EQ(job().selection.calls[0].date, Date{1020});
    EXPECT_EQ(job().selection.calls[1].date, Date{1040});
    EXPECT_TRUE(job().scope.callsLimitedToExcerpt);
    // With no picks, every call is exported and the scope says calls are not limited.
    run(request(), merged, {early, first, last, late});
    EXPECT_EQ(job().selection.calls.size(), 4u);
    EXPECT_FALSE(job().scope.callsLimitedToExcerpt);
}

TEST_F(ExportRunTest, RedactionsStoredAndByWord) {
    auto merged = mergedOf(6);
    // m1 is redacted by word. m2 has empty text but recovered text containing the word, so its
    // redaction hashes the recovered text.
    merged.messages[1].text = "call Bartholomew now";
    merged.messages[2].text = "";
    merged.messages[2].recoveredText = "bartholomew again";
    merged.messages[3].mergedIDs = {"m3", "backup-1:3"};
    // backup-1:9 belongs to no message's merged IDs and reaches m4 only through this alias.
    merged.aliases["backup-1:9"] = "m4";
    auto r = request();
    r.redactions = {redactionOf("backup-1:3", 0, 4),  // a merged copy's ID: applies to m3
                    redactionOf("nobody", 0, 1),      // dropped without a word
                    redactionOf("backup-1:9", 0, 2)};  // through the merge's aliases
    // The stored hash is taken from m3's current text.
    r.redactions[0].textSHA256 = textSHA256(merged.messages[3].text);
    const auto notes = std::vector<std::string>{"Mac: Bartholomew could not be read.", "", "Other note."};
    run(r, merged, {}, {"bartholomew"}, notes);
    std::map<std::string, std::vector<Redaction>> byID;
    for (const auto& x : job().redactions) byID[x.messageID].push_back(x);
    // The four IDs are m1 and m2 by word, m3 through the merged copy, and m4 through the alias.
    // "nobody" is dropped.
    EXPECT_EQ(byID.size(), 4u);
    ASSERT_EQ(byID["m1"].size(), 1u);
    EXPECT_EQ(byID["m1"][0].ranges.values(), (std::vector<TextRange>{{5, 16}}));
    EXPECT_EQ(byID["m1"][0].terms, std::vector<std::string>{"bartholomew"});
    ASSERT_EQ(byID["m2"].size(), 1u);
    EXPECT_EQ(byID["m2"][0].textSHA256, textSHA256("bartholomew again"));
    EXPECT_EQ(byID["m3"].size(), 1u);
    EXPECT_EQ(byID["m4"].size(), 1u);
    // The scope's notes are scrubbed, the renderer gets them as they were.
    EXPECT_EQ(job().scope.sourceNotes,
              (std::vector<std::string>{"Mac: [Redacted] could not be read.", "", "Other note."}));
    EXPECT_EQ(job().sourceNotes, notes);
    EXPECT_EQ(job().scope.redactionTermCount, 1);

    // Outside an excerpt a redaction is removed before the bundle.
    r.pickedMessageIDs = {"m5"};
    // With m5 picked and no words, the job carries no redaction at all.
    run(r, merged, {}, {});
    EXPECT_TRUE(job().redactions.empty());

    // Without words every note passes unchanged.
    run(request(), merged, {}, {}, notes);
    // With no words there is nothing to scrub, and the scope keeps the notes exactly.
    EXPECT_EQ(job().scope.sourceNotes, notes);
}

TEST_F(ExportRunTest, GroupHistoryBeforeTheExcerpt) {
    auto merged = mergedOf(10);
    // 25 earlier events at times 100 to 124.
    for (int i = 0; i < 25; ++i) conversation.earlierEvents.push_back(event("early" + std::to_string(i), 100.0 + i));
    conversation.events = {event("in-gap", 1052), event("after-m3", 1035), event("after-last", 1095),
                           event("before-first", 1005), event("at-m3", 1030)};
    auto r = request();
    r.pickedMessageIDs = {"m3"};
    r.context = 0;
    // m3 is at 1030. The 26 events before it (25 earlier plus before-first) are cut to the last
    // 20, early6 to early24 and before-first, so 6 are not shown. at-m3, at 1030 itself, makes 21.
    // after-m3 at 1035 falls in the gap that follows.
    run(r, merged);
    const auto& shown = job().selection.conversation;
    EXPECT_TRUE(shown.earlierEvents.empty());
    EXPECT_EQ(job().scope.historyEventCount, 20);
    EXPECT_EQ(job().scope.historyEventsNotShown, 6);  // 25 earlier events and one before m3
    ASSERT_EQ(shown.events.size(), 21u);
    EXPECT_EQ(shown.events.front().id, "early6");
    EXPECT_EQ(shown.events[19].id, "before-first");
    EXPECT_EQ(shown.events.back().id, "at-m3");  // after-m3 lies in the gap that follows

    // Between two contiguous exported messages an event is shown.
    r.pickedMessageIDs = {"m3", "m4"};
    // after-m3 (1035) lies between m3 (1030) and m4 (1040) and is shown. in-gap (1052) falls after
    // m5, and after-last (1095) after m9, so neither is shown.
    run(r, merged);
    std::vector<std::string> names;
    for (const auto& e : job().selection.conversation.events) names.push_back(e.id);
    EXPECT_NE(std::find(names.begin(), names.end(), "after-m3"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "in-gap"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "after-last"), names.end());

    // The last message of the conversation exported: what follows it is shown.
    r.pickedMessageIDs = {"m9"};
    // m9 (1090) is the last message, so after-last (1095) closes the events.
    run(r, merged);
    EXPECT_EQ(job().selection.conversation.events.back().id, "after-last");

    // Everything exported and no earlier events: the events stay as read.
    conversation.earlierEvents.clear();
    // All five events stay, even though they are out of time order.
    run(request(), merged);
    EXPECT_EQ(job().selection.conversation.events.size(), 5u);
}

TEST_F(ExportRunTest, SummaryCountsAndProgress) {
    auto merged = mergedOf(3);
    const fs::path file = dir / "photo.jpg";
    std::ofstream(file) << "jpeg";
    Attachment copied("a1", "photo.jpg", "image/jpeg", 4, file);
    Attachment missing("a2", "gone.jpg", "image/jpeg", 4, dir / "nothing-here.jpg");
    merged.messages[0].attachments = {copied, missing};
    // The same missing attachment appears on two messages but counts once. The one readable file
    // counts as copied.
    merged.messages[1].attachments = {missing};
    merged.copyCounts = {{"m0", 2}};
    merged.sources = {{"m1", {SourceKind::macMessages, SourceKind::iPhoneBackup}}};
    auto r = request();
    r.options.batesPrefix = "AB";
    const auto summary = run(r, merged);
    EXPECT_EQ(summary.attachmentCount, 1);
    EXPECT_EQ(summary.missingAttachmentCount, 1);
    // Three messages, each on its own page, give the Bates range from AB1 to AB3.
    EXPECT_EQ(summary.batesRange, "AB1 to AB3");
    EXPECT_EQ(summary.messageCount, 3);
    EXPECT_EQ(job().scope.mergedDuplicates, 2);
    EXPECT_TRUE(fs::exists(summary.pdfURL));
    EXPECT_TRUE(fs::exists(summary.workbookURL));
    EXPECT_EQ(summary.folderURL, summary.pdfURL.parent_path());
    std::vector<std::string> stages;
    // Consecutive reports with the same text collapse to one stage name.
    for (const auto& [f, text] : progress)
        if (stages.empty() || stages.back() != text) stages.push_back(text);
    EXPECT_EQ(stages, (std::vector<std::string>{"Copying attachments", "Creating the PDF", "Creating the Excel workbook",
                                                "Computing checksums", "Export finished"}));
    bool sawRendererFraction = false;
    for (const auto& [f, text] : progress)
        if (std::abs(f - (0.15 + 0.73 * 0.35)) < 1e-9 && text == "Creating the PDF") sawRendererFraction = true;
    EXPECT_TRUE(sawRendererFraction);
}

TEST_F(ExportRunTest, FailuresAndCancellation) {
    const auto merged = mergedOf(3);
    // A renderer that cannot make its drawing context.
    auto writers = librarytest::testWriters();
    // The renderer fails before drawing anything.
    writers.renderPDF = [](const ExportPDFJob&) -> ExportPDFResult {
        throw LibraryError::exportFailed("The PDF could not be created.");
    };
    ExportEnvironment environment({}, cancellation, nullptr, {}, CourtleafVersion::current());
    try {
        LibraryExport::performExport(request(), conversation, merged, {}, {}, Date{1}, environment, {}, writers);
        ADD_FAILURE() << "no failure";
    } catch (const LibraryError& e) {
        // The library prefixes the renderer's sentence with its own.
        EXPECT_EQ(e.description(), "The export could not be finished. The PDF could not be created.");
    }
    EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));

    // Cancelled before the run: nothing is written.
    cancellation->cancel();
    EXPECT_THROW(run(request(), merged), Cancelled);
    EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));

    // Cancelled during the PDF: the cancellation, and no folder left behind.
    cancellation = std::make_shared<ExportCancellation>();
    auto stopping = librarytest::testWriters();
    auto inner = stopping.renderPDF;
    auto flag = cancellation;
    // The wrapper cancels and then lets the real renderer run, so the cancellation is noticed
    // mid-export.
    stopping.renderPDF = [inner, flag](const ExportPDFJob& job) {
        flag->cancel();
        return inner(job);
    };
    ExportEnvironment env2({}, cancellation, nullptr, {}, CourtleafVersion::current());
    EXPECT_THROW(LibraryExport::performExport(request(), conversation, merged, {}, {}, Date{1}, env2, {}, stopping),
                 Cancelled);
    // Folders already made by the cancelled run must be gone.
    EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));
}

namespace {

// The export error's sentence for a run into `destination`, or what went wrong.
std::string exportFailureText(const fs::path& destination, const MergedMessages& merged) {
    ExportRequest r;
    r.conversationID = "c";
    r.destinationFolder = destination;
    // No cancellation object is passed for these runs.
    ExportEnvironment environment({}, nullptr, nullptr, {}, CourtleafVersion::current());
    // Library errors give their description. Any other exception is marked, so a wrong error type
    // shows up in the assertion message.
    try {
        LibraryExport::performExport(r, Conversation{}, merged, {}, {}, Date{1}, environment, {},
                                     librarytest::testWriters());
    } catch (const LibraryError& e) {
        return e.description();
    } catch (const std::exception& e) {
        return std::string("not a library error: ") + e.what();
    }
    return "finished";
}

}  // namespace

TEST_F(ExportRunTest, AFullDiskDuringTheAttachmentCopies) {
    auto merged = mergedOf(2);
    const fs::path big = dir / "big.bin";
    // The 1 MiB attachment cannot fit on the 256 KiB tmpfs mounted below.
    std::ofstream(big, std::ios::binary) << std::string(1024 * 1024, 'b');
    merged.messages[0].attachments = {Attachment("a1", "big.bin", std::nullopt, 1024 * 1024, big)};
    const fs::path small = dir / "small";
    fs::create_directories(small);
    // The mount lives only in a private mount namespace and disappears with it. The lambda returns
    // "" on success or the first mismatch it finds.
    const auto result = testsupport::runInPrivateMountNamespace([&]() -> std::string {
        if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
            return std::string("mount: ") + std::strerror(errno);
        const std::string text = exportFailureText(small / "out", merged);
        if (text != "The export could not be finished. There is not enough free space on the disk.") return text;
        // small/out must be left empty once the copy fails.
        if (!fs::is_empty(small / "out")) return "a folder was left behind";
        return "";
    });
    SNAP_PRIVATE_NAMESPACE_OR_SKIP(result);
    EXPECT_EQ(result.failure, "");
}

TEST_F(ExportRunTest, DestinationsThatCannotBeWritten) {
    const auto merged = mergedOf(2);
    // Opens dir's ancestors so the unprivileged child can reach the read-only folder.
    for (fs::path p = dir.path();; p = p.parent_path()) {
        ::chmod(p.c_str(), 0755);
        if (p == p.parent_path() || p == fs::temp_directory_path()) break;
    }
    const fs::path readOnly = dir / "read-only";
    fs::create_directories(readOnly);
    ::chmod(readOnly.c_str(), 0555);
    // Runs without privilege because root would ignore the 0555 mode. Exit codes 1 and 2 tell
    // which destination gave the wrong sentence.
    const auto child = testsupport::runUnprivileged([&] {
        // The read-only folder itself and a new folder below it fail with different sentences.
        if (exportFailureText(readOnly, merged) !=
            "The export could not be finished. The export folder could not be created. Choose another folder.")
            return 1;
        if (exportFailureText(readOnly / "new", merged) !=
            "The export could not be finished. The chosen folder cannot be written to. Choose another folder.")
            return 2;
        return 0;
    });
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(child);
    EXPECT_EQ(child.exitCode, 0);
}
