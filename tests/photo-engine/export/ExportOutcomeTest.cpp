/*
 * Checks ExportOutcome, the result an export hands back, whether built from a run's RunBox, made
 * as a cannot-start refusal or filled in by hand. State cases compare by kind and by payload.
 * summary() and title() turn a state plus the counts, skips, scan gaps and source-limit note into
 * English text, so the ICU locale is pinned to en_US wherever a number is grouped.
 * ExportRunRecords::sourceLimitNote picks its note from a DamageReport's severity and adds a
 * sentence for some kinds of disk trouble.
 */
#include <gtest/gtest.h>

#include <unicode/locid.h>

#include "photo-engine/disk/ByteText.h"
#include "photo-engine/export/ExportOutcome.h"
#include "photo-engine/reading/DamageReport.h"
#include "support/ICULocale.h"

using namespace snapwarden;
using State = ExportOutcome::State;
using Kind = ExportOutcome::State::Kind;

namespace {

// The closing advice shared by several summaries of a stopped or unfinished export below.
const std::string runAgain =
    "Run the export again and choose the place you chose before, not the \"(incomplete)\" folder. It continues where "
    "it stopped.";

// The skipped entries are default-built, since only their count reaches the summary.
ExportOutcome finished(int assets, int items, int skipped = 0) {
    ExportOutcome o;
    o.state = State::of(Kind::finished);
    o.exportedAssets = assets;
    o.exportedItems = items;
    o.skipped.resize(static_cast<std::size_t>(skipped));
    return o;
}

}  // namespace

TEST(ExportOutcome, BuiltFromTheBox) {
    ExportRunRecords::RunBox box;
    // The same asset recorded twice with 10 bytes each gives two items, one asset and 20 bytes
    // written, as the expectations below read back.
    box.record(1, 10);
    box.record(1, 10);
    {
        // skips is appended while holding box.lock, the mutex the box keeps beside it.
        std::lock_guard<std::mutex> guard(box.lock);
        box.skips.push_back({5, "IMG_5.JPG", {}, "Left out by your choice"});
    }
    ExportOutcome o(box, State::of(Kind::cancelled), std::filesystem::path("/dest/Holiday export (incomplete)"));
    EXPECT_EQ(o.state, State::of(Kind::cancelled));
    EXPECT_EQ(o.folder, std::filesystem::path("/dest/Holiday export (incomplete)"));
    EXPECT_EQ(o.exportedItems, 2);
    EXPECT_EQ(o.exportedAssets, 1);
    EXPECT_EQ(o.bytesWritten, 20);
    ASSERT_EQ(o.skipped.size(), 1u);
    EXPECT_EQ(o.skipped[0].name, "IMG_5.JPG");
    EXPECT_TRUE(o.notes.empty());
    EXPECT_FALSE(o.reportCSV);
    EXPECT_FALSE(o.sourceLimit);
    EXPECT_FALSE(o.lostAllAlbums);
    EXPECT_EQ(o.scanGaps, 0);
    // A cancelled state does not count as finished, even with items saved.
    EXPECT_FALSE(o.isFinished());
}

TEST(ExportOutcome, RefusalWritesNothing) {
    // A refusal leaves the folder empty and every count at zero; its summary adds the reason and
    // says that nothing was written.
    ExportOutcome o = ExportOutcome::cannotStart("the disk of that folder cannot be read");
    EXPECT_EQ(o.state, State::cannotStart("the disk of that folder cannot be read"));
    EXPECT_FALSE(o.folder);
    EXPECT_EQ(o.exportedItems + o.exportedAssets, 0);
    EXPECT_EQ(o.bytesWritten, 0);
    EXPECT_EQ(o.summary(), "The export did not start: the disk of that folder cannot be read. Nothing was written.");
}

TEST(ExportOutcome, StatesCompareByCaseAndPayload) {
    EXPECT_EQ(State::notEnoughSpace(10, 5), State::notEnoughSpace(10, 5));
    EXPECT_NE(State::notEnoughSpace(10, 5), State::notEnoughSpace(10, 6));
    EXPECT_NE(State::notEnoughSpace(10, 5), State::notEnoughSpace(11, 5));
    EXPECT_NE(State::of(Kind::finished), State::of(Kind::cancelled));
    EXPECT_EQ(State::someNotRead(3), State::someNotRead(3));
    EXPECT_NE(State::someNotRead(3), State::someNotRead(4));
    // The same text under another case is a different state.
    EXPECT_NE(State::failed("x"), State::cannotStart("x"));
    EXPECT_EQ(toString(Kind::destinationFull), "destinationFull");
}

TEST(ExportOutcome, FinishedSummaries) {
    // en_US makes 1234 read as "1,234" below.
    testsupport::ScopedICULocale english("en_US");
    // The copies clause appears when items outnumber assets, as 1 and 2 do; with 0 and 0, or 1234
    // and 1234, it is left out and the plural form is used.
    EXPECT_EQ(finished(1, 2).summary(), "1 photo or video saved, as 2 copies in folders.");
    EXPECT_EQ(finished(0, 0).summary(), "0 photos and videos saved.");
    ExportOutcome big = finished(1234, 1234);
    EXPECT_EQ(big.summary(), "1,234 photos and videos saved.");
    EXPECT_EQ(big.title(), "Export finished");
    EXPECT_TRUE(big.isFinished());

    // Three skips add a count sentence, and the fromJournals note follows it.
    ExportOutcome journals = finished(5, 5, 3);
    DamageReport damage;
    damage.severity = DamageReport::Severity::fromJournals;
    journals.sourceLimit = ExportRunRecords::sourceLimitNote(damage);
    EXPECT_EQ(journals.summary(),
              "5 photos and videos saved. 3 could not be saved or were left out. The report lists each one. The "
              "library's database could not be used, so albums and details come from Photos' change journals, and "
              "some may be missing.");
    EXPECT_EQ(journals.title(), "Export finished, details may be missing");
    // lostAllAlbums takes over the title that the source-limit note had set.
    journals.lostAllAlbums = true;
    EXPECT_EQ(journals.title(), "Files saved, without albums");
}

TEST(ExportOutcome, SomeNotReadSummaries) {
    testsupport::ScopedICULocale english("en_US");
    ExportOutcome o;
    // One item takes the singular form, and with no scan gaps the advice is to run the export
    // again, where only what is left is tried.
    o.state = State::someNotRead(1);
    EXPECT_EQ(o.summary(),
              "1 item could not be read from the disk, so this export is not finished. Everything else is saved and "
              "checked in the \"(incomplete)\" folder, and its report names what is left. Check the connection. " +
                  runAgain +
                  " Only what is left is tried. If the same files fail every time, that part of the disk may be "
                  "damaged.");
    o.state = State::someNotRead(12345);
    // With scan gaps the text also counts items that could not be checked and advises a new scan
    // first; the count reads 12345 here, without the grouping the finished summaries use.
    o.scanGaps = 2;
    EXPECT_EQ(o.summary(),
              "12345 items could not be read or checked on the disk, so this export is not finished. Everything else "
              "is saved and checked in the \"(incomplete)\" folder, and its report names what is left. Check the "
              "connection, scan the library again, then export again. If the scan reaches more, the export starts a "
              "new folder, and this one can then be deleted. If the same folders fail every time, that part of the "
              "disk may be damaged.");
}

TEST(ExportOutcome, StopSummaries) {
    struct Case {
        State state;
        std::string summary;
    };
    // One case for each stop state, each paired with its whole expected summary.
    const std::vector<Case> cases = {
        {State::failed("writing failed: Input/output error"),
         "The export stopped: writing failed: Input/output error. It is not complete. " + runAgain},
        {State::of(Kind::cancelled), "Stopped. What is in the folder is not complete. " + runAgain},
        {State::of(Kind::sourceGone),
         "The disk with the library was disconnected. The export is not complete. Connect it. " + runAgain +
             " If the disk comes back under another name, go back to Libraries and scan it again first."},
        {State::of(Kind::sourceFailing),
         "The disk with the library keeps giving read errors or not answering, so the export stopped. What is in the "
         "folder is not complete. Check the cable or try another port. " +
             runAgain + " The files that failed are tried last."},
        {State::of(Kind::destinationGone),
         "The disk you are saving to was disconnected. The export is not complete. Connect it. " + runAgain},
        {State::of(Kind::destinationFull),
         "The disk you are saving to is full. The export is not complete. Free some space. " + runAgain},
        {State::of(Kind::stalled),
         "A disk stopped answering, even after a wait of some minutes, so the export stopped here. What is in the "
         "folder is good, but not complete. A sleeping or busy drive can come back: wait a moment, or check the "
         "connection. " +
             runAgain},
        {State::notEnoughSpace(2'000'000'000, 1'500'000),
         "This export needs about " + ByteText::string(2'000'000'000) + " and " + ByteText::string(1'500'000) +
             " is free on that disk. Nothing was written. Choose another disk, or leave out hidden photos, Recently "
             "Deleted or smaller copies."},
    };
    for (const auto& c : cases) {
        ExportOutcome o;
        o.state = c.state;
        // toString names the kind in the failure message.
        EXPECT_EQ(o.summary(), c.summary) << toString(c.state.kind);
    }
}

TEST(ExportOutcome, SourceLimitNotes) {
    using Severity = DamageReport::Severity;
    // bytesLost adds one lost span of 4096 database bytes, which the databaseLost note reacts to
    // below.
    auto note = [](Severity severity, bool diskSilent, bool bytesLost) {
        DamageReport d;
        d.severity = severity;
        d.diskDidNotAnswer = diskSilent;
        if (bytesLost) d.losses.push_back({DamageReport::Loss::Kind::databaseBytesUnreadable, 4096, "lost"});
        return ExportRunRecords::sourceLimitNote(d);
    };
    // No damage gives no note, even with a silent disk and lost bytes.
    EXPECT_EQ(note(Severity::none, true, true), std::nullopt);
    EXPECT_EQ(note(Severity::walLost, false, false),
              "The newest changes to the library could not be read, so recent albums, captions or other changes may "
              "be missing.");
    const std::string salvaged =
        "The library's database was damaged and rebuilt from what could be read, so some albums or details may be "
        "missing.";
    EXPECT_EQ(note(Severity::salvaged, true, false), salvaged);  // no addition for disk trouble
    const std::string journals =
        "The library's database could not be used, so albums and details come from Photos' change journals, and some "
        "may be missing.";
    EXPECT_EQ(note(Severity::fromJournals, false, false), journals);
    // The fromJournals note gains a sentence only when the disk did not answer.
    EXPECT_EQ(note(Severity::fromJournals, true, false), journals + " If the disk recovers, scan again for the rest.");
    const std::string lost =
        "The library's database could not be read, so the files are saved without albums, captions or names.";
    EXPECT_EQ(note(Severity::databaseLost, false, false), lost);
    // The databaseLost note gains a sentence only when database bytes were lost.
    EXPECT_EQ(note(Severity::databaseLost, false, true),
              lost + " If the disk recovers, scan again and export again: the albums may come back.");
}
