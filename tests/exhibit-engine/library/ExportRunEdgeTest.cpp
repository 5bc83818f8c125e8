// Edge cases of the export run and of re-keying a request: which message an
// ID names, the group history, duplicate counts, the progress a caller sees,
// the summary's attachment counts and the PDF step's failure sentence.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "exhibit-engine/bundle/ExportCancellation.h"
#include "exhibit-engine/library/LibraryError.h"
#include "exhibit-engine/library/LibraryExport.h"
#include "exhibit-engine/model/RedactionMatcher.h"
#include "support/TempDir.h"
#include "tests/exhibit-engine/library/ExportTestWriters.h"
#include "tests/exhibit-engine/library/LibraryEdgeFixtures.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using libraryedge::event;
using libraryedge::eventIDs;
using libraryedge::ids;
using libraryedge::message;
using libraryedge::mergedOf;
using platform::Date;

namespace {

// The fixture keeps the conversation, the recorded PDF jobs and the progress list across runs, so
// a test that calls run several times reads only the latest job through job().
class ExportRunEdgeTest : public ::testing::Test {
protected:
    // Each call builds a new cancellation and passes a fixed Date{5000}. The progress callback
    // appends every (fraction, text) pair in call order, which ProgressPhasesAndFractions compares
    // one by one.
    ExportSummary run(const ExportRequest& request, const MergedMessages& merged,
                      const ExportWriters& writers) {
        ExportEnvironment environment({}, std::make_shared<ExportCancellation>(), nullptr, {},
                                      CourtleafVersion::current());
        return LibraryExport::performExport(
            request, conversation, merged, {}, {}, Date{5000}, environment,
            [this](double f, const std::string& text) { progress.emplace_back(f, text); }, writers);
    }
    ExportSummary run(const ExportRequest& request, const MergedMessages& merged) {
        // testWriters bound to record pushes every PDF job into record->jobs, which job() reads.
        return run(request, merged, librarytest::testWriters(record));
    }
    // Precondition: some run has already reached the PDF step, because back() on an empty vector
    // is undefined.
    const ExportPDFJob& job() { return record->jobs.back(); }
    // The request targets conversation "c" and writes under dir/out. The tests use an empty picked
    // set to mean every message is exported.
    ExportRequest request(std::set<std::string> picked = {}, int context = 0) {
        ExportRequest r;
        r.conversationID = "c";
        r.destinationFolder = dir / "out";
        r.pickedMessageIDs = std::move(picked);
        r.context = context;
        return r;
    }

    testsupport::TempDir dir{"export-run-edges"};
    Conversation conversation{};
    std::shared_ptr<librarytest::RecordedPDF> record = std::make_shared<librarytest::RecordedPDF>();
    std::vector<std::pair<double, std::string>> progress;
};

// Sets all three keys that resolvingMessageIDs weighs against each other: the own ID, the evidence
// ID and the merged IDs.
Message withKeys(std::string id, double seconds, std::string evidence, std::vector<std::string> mergedIDs) {
    Message m = message(std::move(id), seconds);
    m.evidenceID = std::move(evidence);
    m.mergedIDs = std::move(mergedIDs);
    return m;
}

}  // namespace

// The request's re-keying: a message's own ID always names it, an ID of
// mergedIDs never replaces an entry, an evidence ID does.
TEST(ExportRequestKeysTable, OwnMergedAndEvidenceIDs) {
    struct Case {
        const char* name;
        std::vector<Message> messages;
        std::string picked;
        std::string expected;
    };
    // Each case lists messages in order, the picked ID and the ID it should resolve to. In "a
    // later evidence ID takes over an own ID", y names "x" as its evidence ID, so a pick of "x"
    // becomes "y". In "an own ID later listed as another's evidence", q's evidence "p" takes over
    // p, and p2 only lists "p" among its merged IDs, so "p" still resolves to "q".
    const std::vector<Case> cases{
        {"own ID after an earlier merged listing",
         {withKeys("a", 1, "ea", {"a", "b"}), withKeys("b", 2, "eb", {"b"})}, "b", "b"},
        {"own ID before a later merged listing",
         {withKeys("b", 1, "eb", {"b"}), withKeys("a", 2, "ea", {"a", "b"})}, "b", "b"},
        {"a later evidence ID takes over an own ID",
         {withKeys("x", 1, "ex", {"x"}), withKeys("y", 2, "x", {"y"})}, "x", "y"},
        {"a later evidence ID takes over an earlier evidence ID",
         {withKeys("p", 1, "shared", {"p"}), withKeys("q", 2, "shared", {"q"})}, "shared", "q"},
        {"a merged ID stays with the first message that claims it",
         {withKeys("p", 1, "ep", {"p", "copy"}), withKeys("q", 2, "eq", {"q", "copy"})}, "copy", "p"},
        {"a merged ID does not replace an evidence ID",
         {withKeys("p", 1, "E", {"p"}), withKeys("q", 2, "eq", {"q", "E"})}, "E", "p"},
        {"an own ID later listed as another's evidence",
         {withKeys("p", 1, "ep", {"p"}), withKeys("q", 2, "p", {"q"}), withKeys("p2", 3, "ep2", {"p2", "p"})}, "p",
         "q"},
        {"an unknown ID stands for itself", {withKeys("p", 1, "ep", {"p"})}, "nobody", "nobody"},
    };
    // The picked ID and a redaction on the same ID are resolved together, so both the picked set
    // and the redaction's messageID must end up with the same expected ID.
    for (const auto& c : cases) {
        ExportRequest r;
        r.pickedMessageIDs = {c.picked};
        r.redactions = {Redaction(c.picked, {{0, 1}}, true, false)};
        const auto out = r.resolvingMessageIDs(c.messages);
        EXPECT_EQ(out.pickedMessageIDs, std::set<std::string>{c.expected}) << c.name;
        ASSERT_EQ(out.redactions.size(), 1u) << c.name;
        EXPECT_EQ(out.redactions[0].messageID, c.expected) << c.name;
    }
    // Every other field is copied as it was; the text appendix starts off.
    ExportRequest full("conv", DateRange{Date{1}, Date{2}}, {"p"}, 4, true, {}, ExhibitOptions{},
                       ExhibitPageSize::a4, "/tmp/x", std::vector<std::string>{"s"}, {"w"});
    // The constructor leaves includeTextAppendix off. It is then turned on to show that
    // resolvingMessageIDs carries it over rather than resetting it.
    EXPECT_FALSE(full.includeTextAppendix);
    full.includeTextAppendix = true;
    const auto copy = full.resolvingMessageIDs({withKeys("p", 1, "ep", {"p"})});
    EXPECT_EQ(copy.conversationID, "conv");
    EXPECT_EQ(copy.context, 4);
    EXPECT_TRUE(copy.includeCalls);
    EXPECT_EQ(copy.paperSize, ExhibitPageSize::a4);
    EXPECT_EQ(copy.sourceIDs, std::vector<std::string>{"s"});
    EXPECT_EQ(copy.redactionTerms, std::vector<std::string>{"w"});
    EXPECT_TRUE(copy.includeTextAppendix);
}

// The run's own alias table: own IDs always win, and an evidence ID, a
// merged ID or an alias of the merge names the first message that claims it.
TEST_F(ExportRunEdgeTest, AliasTableOfTheRun) {
    struct Case {
        const char* name;
        std::function<void(MergedMessages&)> change;
        std::string picked;
        std::string expected;
    };
    // Runs go through the export's own table, not resolvingMessageIDs. In "an evidence ID claimed
    // twice", messages[1] and messages[3] both carry "E", and the pick resolves to m1, the first
    // of them. In "an evidence ID before the merge's alias", E0 is both m0's evidence and an alias
    // to m2, and the evidence wins.
    const std::vector<Case> cases{
        {"the merge's alias does not take an own ID", [](MergedMessages& m) { m.aliases["m1"] = "m2"; }, "m1", "m1"},
        {"an evidence ID claimed twice names the first",
         [](MergedMessages& m) {
             m.messages[1].evidenceID = "E";
             m.messages[3].evidenceID = "E";
         },
         "E", "m1"},
        {"a later evidence ID equal to an own ID does not take it",
         [](MergedMessages& m) { m.messages[4].evidenceID = "m0"; }, "m0", "m0"},
        {"a merged copy's ID", [](MergedMessages& m) { m.messages[2].mergedIDs = {"m2", "old:2"}; }, "old:2", "m2"},
        {"the merge's alias of a vanished copy", [](MergedMessages& m) { m.aliases["old:7"] = "m3"; }, "old:7", "m3"},
        {"an evidence ID before the merge's alias",
         [](MergedMessages& m) {
             m.messages[0].evidenceID = "E0";
             m.aliases["E0"] = "m2";
         },
         "E0", "m0"},
    };
    // Each case starts again from mergedOf(5), so no change leaks into the next case. Both the
    // excerpt's pickedIDs and the selected messages must narrow to the expected single ID.
    for (const auto& c : cases) {
        auto merged = mergedOf(5);
        c.change(merged);
        run(request({c.picked}), merged);
        ASSERT_TRUE(job().scope.excerpt) << c.name;
        EXPECT_EQ(job().scope.excerpt->pickedIDs, std::set<std::string>{c.expected}) << c.name;
        EXPECT_EQ(ids(job().selection.messages), std::vector<std::string>{c.expected}) << c.name;
    }
}

// 25 earlier events against a cap of 20: the five oldest, early0 to early4, are dropped and
// reported as not shown, so the list runs from early5 to early24 and all of them move into events.
TEST_F(ExportRunEdgeTest, TwentyFiveEarlierEventsShowTwenty) {
    auto merged = mergedOf(10);
    for (int i = 0; i < 25; ++i) conversation.earlierEvents.push_back(event("early" + std::to_string(i), 100.0 + i));
    run(request({"m3"}), merged);
    EXPECT_EQ(job().scope.historyEventCount, 20);
    EXPECT_EQ(job().scope.historyEventsNotShown, 5);
    const auto shown = eventIDs(job().selection.conversation.events);
    ASSERT_EQ(shown.size(), 20u);
    EXPECT_EQ(shown.front(), "early5");
    EXPECT_EQ(shown.back(), "early24");
    EXPECT_TRUE(job().selection.conversation.earlierEvents.empty());

    // Every message exported: events before the first message appear only
    // through the history, after the earlier events, in date order.
    conversation.earlierEvents = {event("older", 50)};
    conversation.events = {event("before-first", 995), event("inside", 1005), event("after-last", 1200)};
    run(request(), merged);
    EXPECT_EQ(eventIDs(job().selection.conversation.events),
              (std::vector<std::string>{"older", "before-first", "inside", "after-last"}));
    EXPECT_EQ(job().scope.historyEventCount, 2);
    EXPECT_EQ(job().scope.historyEventsNotShown, 0);
    EXPECT_TRUE(job().selection.conversation.earlierEvents.empty());

    // No earlier events and everything exported: the events as read.
    conversation.earlierEvents.clear();
    // The count here falls to 0 even though before-first is still listed, so with no earlier
    // events nothing is counted as history.
    run(request(), merged);
    EXPECT_EQ(eventIDs(job().selection.conversation.events),
              (std::vector<std::string>{"before-first", "inside", "after-last"}));
    EXPECT_EQ(job().scope.historyEventCount, 0);
}

TEST_F(ExportRunEdgeTest, MergedDuplicatesByCopiesOrKinds) {
    struct Case {
        const char* name;
        std::optional<int> copies;
        std::vector<SourceKind> kinds;
        bool counted;
    };
    // A message counts as a merged duplicate when it has at least two copies or at least two
    // source kinds. One copy of one kind, or no information at all, does not count.
    const std::vector<Case> cases{
        {"nothing known", std::nullopt, {}, false},
        {"one copy, one kind", 1, {SourceKind::macMessages}, false},
        {"two copies", 2, {}, true},
        {"two kinds, no copy count", std::nullopt, {SourceKind::macMessages, SourceKind::iPhoneBackup}, true},
        {"one copy, two kinds", 1, {SourceKind::macMessages, SourceKind::iPhoneBackup}, true},
        {"three copies of one kind", 3, {SourceKind::iPhoneBackup}, true},
    };
    for (const auto& c : cases) {
        auto merged = mergedOf(3);
        if (c.copies) merged.copyCounts["m1"] = *c.copies;
        if (!c.kinds.empty()) merged.sources["m1"] = c.kinds;
        // A duplicate outside the exported messages never counts.
        merged.copyCounts["m2"] = 5;
        run(request({"m0", "m1"}), merged);
        EXPECT_EQ(job().scope.mergedDuplicates, c.counted ? 1 : 0) << c.name;
        // The bundle hears of the source kinds of exported messages only.
        record->jobs.clear();
    }
}

TEST_F(ExportRunEdgeTest, ProgressPhasesAndFractions) {
    const auto merged = mergedOf(3);
    run(request(), merged);
    // The PDF step's own 0..1 progress is mapped onto 0.15..0.88 as 0.15 + 0.73 × f. The writers
    // report 0.35, which gives 0.4055, and then 1.0, which gives 0.88, the same value the Excel
    // phase then starts at.
    const std::vector<std::pair<double, std::string>> expected{
        {0.02, "Copying attachments"},
        {0.15, "Creating the PDF"},
        {0.15 + 0.73 * 0.35, "Creating the PDF"},
        {0.15 + 0.73 * 1.0, "Creating the PDF"},
        {0.88, "Creating the Excel workbook"},
        {0.97, "Computing checksums"},
        {1.0, "Export finished"},
    };
    ASSERT_EQ(progress.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // A tolerance is used because sums such as 0.15 + 0.73 * 0.35 are not exact in binary
        // floating point.
        EXPECT_NEAR(progress[i].first, expected[i].first, 1e-12) << i;
        EXPECT_EQ(progress[i].second, expected[i].second) << i;
    }
}

TEST_F(ExportRunEdgeTest, AttachmentCountsAgainstWhatThePDFMissed) {
    auto merged = mergedOf(3);
    const fs::path one = dir / "one.jpg", two = dir / "two.jpg";
    std::ofstream(one) << "one";
    std::ofstream(two) << "two";
    merged.messages[0].attachments = {Attachment("a1", "one.jpg", "image/jpeg", 3, one),
                                      Attachment("a2", "two.jpg", "image/jpeg", 3, two)};
    // gone.jpg is never written, so a3 cannot be copied; two messages carry the same attachment ID
    // a3.
    merged.messages[1].attachments = {Attachment("a3", "gone.jpg", "image/jpeg", 3, dir / "gone.jpg")};
    merged.messages[2].attachments = {Attachment("a3", "gone.jpg", "image/jpeg", 3, dir / "gone.jpg")};
    struct Case {
        const char* name;
        std::set<std::string> pdfMissing;
        int attachments;
        int missing;
    };
    // First case: a1 and a2 are copied, giving 2, and a3 is missing once even though two messages
    // carry it. Second case: the PDF also misses a1, so 2 becomes 1 and 1 becomes 2. Third case:
    // the PDF reports a3, which is already counted, so nothing changes.
    const std::vector<Case> cases{
        {"the PDF misses nothing more", {}, 2, 1},
        {"a copied attachment the PDF missed", {"a1"}, 1, 2},
        {"the PDF also misses the uncopied one", {"a3"}, 2, 1},
    };
    for (const auto& c : cases) {
        auto writers = librarytest::testWriters(record);
        auto inner = writers.renderPDF;
        const auto extra = c.pdfMissing;
        // The extra IDs are added to the inner renderer's result, which still writes and records
        // the job, so only the missing set differs between cases.
        writers.renderPDF = [inner, extra](const ExportPDFJob& pdf) {
            auto result = inner(pdf);
            result.missingAttachmentIDs.insert(extra.begin(), extra.end());
            return result;
        };
        const auto summary = run(request(), merged, writers);
        EXPECT_EQ(summary.attachmentCount, c.attachments) << c.name;
        EXPECT_EQ(summary.missingAttachmentCount, c.missing) << c.name;
        EXPECT_FALSE(summary.batesRange) << c.name;  // no Bates numbering asked for
    }
}

TEST_F(ExportRunEdgeTest, StoredRedactionsOfChangedTextsAreWidened) {
    auto merged = mergedOf(4);
    // This hash is of a different text than m1's current one, so only this redaction should count
    // as widened; current's hash matches m2's text.
    Redaction stale("m1", {{0, 2}}, true, false);
    stale.textSHA256 = textSHA256("the text as it was when redacted");
    Redaction current("m2", {{0, 2}}, true, false);
    current.textSHA256 = textSHA256(merged.messages[2].text);
    auto r = request();
    r.redactions = {stale, current};
    run(r, merged);
    EXPECT_EQ(job().scope.redactionsWidened, 1);
    ASSERT_EQ(job().redactions.size(), 2u);
    EXPECT_EQ(job().redactions[0].messageID, "m1");
    EXPECT_EQ(job().redactions[1].messageID, "m2");
    // Outside the excerpt the widened one neither counts nor travels.
    r.pickedMessageIDs = {"m3"};
    run(r, merged);
    EXPECT_EQ(job().scope.redactionsWidened, 0);
    EXPECT_TRUE(job().redactions.empty());
}

// The exhibit renderer that cannot make its drawing context: the whole run
// fails with the PDF sentence and no summary.
TEST_F(ExportRunEdgeTest, TheRenderersFailureSentence) {
    // The standard writers are used instead of the test ones, and the output is redirected into a
    // folder that does not exist. The real renderer therefore fails, and the run must surface
    // exportFailure's sentence for that error.
    auto writers = ExportWriters::standard();
    auto standard = writers.renderPDF;
    const fs::path nowhere = dir / "no-such-folder" / "exhibit.pdf";
    writers.renderPDF = [standard, nowhere](const ExportPDFJob& pdf) {
        ExportPDFJob elsewhere = pdf;
        elsewhere.pdfURL = nowhere;
        return standard(elsewhere);
    };
    try {
        run(request(), mergedOf(2), writers);
        ADD_FAILURE() << "no failure";
    } catch (const LibraryError& e) {
        EXPECT_EQ(e.description(), "The export could not be finished. The PDF could not be created.");
    }
    // The output folder is either never created or left empty.
    EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));
}
