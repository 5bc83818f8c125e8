/*
 * Checks the English texts, JSON coding and counts of original-file outcomes, and the helpers that
 * build the unreadable-folder note and the place key of a path. Each combination of status and
 * missing reason is matched against its exact sentence. Enumerations must round-trip by their
 * exact names and reject any other spelling or a number. Report tests fill an OriginalsReport by
 * hand, keyed by item number, and check its totals. The note test grows one report step by step,
 * so each expectation shows how added folders or entries change the text.
 */
#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <nlohmann/json.hpp>

#include "photo-engine/scan/CountText.h"
#include "photo-engine/scan/OriginalsInspector.h"
#include "photo-engine/scan/OriginalsReport.h"
#include "support/ICULocale.h"

using namespace snapwarden;
using Status = OriginalEntry::Status;
using Reason = OriginalEntry::MissingReason;

namespace {

// Fixture that holds a ScopedICULocale for en_US for the whole test, so texts with grouped counts
// such as 1,234 are checked under one fixed locale.
struct EnglishLocale : ::testing::Test {
    testsupport::ScopedICULocale locale{"en_US"};
};

// Shorthand for OriginalEntry::bare with the reason left empty by default; tests set flags such as
// isStillOfVideo or partnerMissing on the returned copy afterwards.
OriginalEntry entry(Status s, std::optional<Reason> r = std::nullopt) { return OriginalEntry::bare(s, r); }

}  // namespace

// One row per distinct text. The still-of-video flag overrides the status wording. partnerMissing
// adds a clause to present. A reason with no sentence of its own for a status falls back to that
// status's plain sentence: sharedAlbumItem under derivativeOnly, and notFound or no reason under
// missing.
TEST(OriginalEntryTest, StatusTexts) {
    struct Case {
        OriginalEntry entry;
        const char* text;
    };
    // A still of a video has its own wording in both the cloud case and the not-found case, unlike
    // the plain derivativeOnly and missing rows in the table.
    OriginalEntry still = entry(Status::derivativeOnly, Reason::onlyInCloud);
    still.isStillOfVideo = true;
    OriginalEntry stillGone = entry(Status::missing, Reason::notFound);
    stillGone.isStillOfVideo = true;
    OriginalEntry partner = entry(Status::present);
    partner.partnerMissing = true;
    const Case cases[] = {
        {still, "Only a still picture of this video here: the video stayed in iCloud (Optimize Storage)"},
        {stillGone, "Only a still picture of this video here: the video is missing"},
        {entry(Status::present), "Original present"},
        {partner, "Original present, but its Live Photo video or paired file is not in this copy"},
        {entry(Status::presentSizeDiffers), "Original present, but its size differs from the database, so it may be damaged"},
        {entry(Status::referenced), "Original present outside the library"},
        {entry(Status::derivativeOnly, Reason::onlyInCloud), "Only a smaller copy here: the original stayed in iCloud (Optimize Storage)"},
        {entry(Status::derivativeOnly, Reason::emptyFile), "Only a smaller copy here: the original file is there but empty"},
        {entry(Status::derivativeOnly, Reason::accessDenied), "Only a smaller copy found: macOS refused access to the folder of the original"},
        {entry(Status::derivativeOnly, Reason::folderUnreadable), "Only a smaller copy found: the folder of the original could not be read"},
        {entry(Status::derivativeOnly, Reason::sharedAlbumItem), "Only a smaller copy here: the original is missing"},
        {entry(Status::derivativeOnly), "Only a smaller copy here: the original is missing"},
        {entry(Status::missing, Reason::onlyInCloud), "Missing: the original stayed in iCloud (Optimize Storage) and is not in this copy"},
        {entry(Status::missing, Reason::sharedAlbumItem), "Missing: this is a shared album item, which is not stored as an original"},
        {entry(Status::missing, Reason::referencedFileGone), "Missing: the library only pointed at a file elsewhere, and that file is not there"},
        {entry(Status::missing, Reason::emptyFile), "Missing: the file is there but empty"},
        {entry(Status::missing, Reason::accessDenied), "Not read: macOS refused access to the file or its folder. This can usually be fixed"},
        {entry(Status::missing, Reason::refusedLocation), "Not read: the library points at a file outside itself, in a place or of a type Snapwarden does not read"},
        {entry(Status::missing, Reason::folderUnreadable), "Not checked: its folder could not be read"},
        {entry(Status::missing, Reason::notFound), "Missing: not in this copy of the library"},
        {entry(Status::missing), "Missing: not in this copy of the library"},
        {entry(Status::unchecked, Reason::folderUnreadable), "Not checked: its folder could not be read"},
        {entry(Status::unchecked), "Not checked"},
    };
    // EXPECT_EQ does not stop the loop, so a failure shows every row whose text differs.
    for (const auto& c : cases) EXPECT_EQ(c.entry.statusText(), c.text);
}

// Enumerations are coded as their exact case names. A different capitalisation or a number throws
// when decoded. The string helpers return nullopt for an unknown name instead of throwing.
TEST(OriginalEntryTest, EnumerationsCodeAsTheirNames) {
    EXPECT_EQ(nlohmann::json(Status::presentSizeDiffers).dump(), "\"presentSizeDiffers\"");
    EXPECT_EQ(nlohmann::json("folderUnreadable").get<Reason>(), Reason::folderUnreadable);
    EXPECT_THROW(nlohmann::json("FolderUnreadable").get<Reason>(), std::exception);
    EXPECT_THROW(nlohmann::json(3).get<Status>(), std::exception);
    EXPECT_EQ(originalStatusFromString("unchecked"), Status::unchecked);
    EXPECT_EQ(missingReasonFromString("gone"), std::nullopt);
    ResolvedFile file{"/a/b.jpg", 12};
    // ResolvedFile codes as an object with path and size and decodes back to an equal value.
    EXPECT_EQ(nlohmann::json(file), (nlohmann::json{{"path", "/a/b.jpg"}, {"size", 12}}));
    EXPECT_EQ(nlohmann::json(file).get<ResolvedFile>(), file);
}

// foundBytes adds the sizes of each entry's file and companions. Here that is 10 + 5 from a and 7
// from b, giving 22. The file of b counts although its status is derivativeOnly. c and d have no
// file and add nothing.
TEST(OriginalsReportTest, CountsAndFoundBytes) {
    OriginalsReport report;
    EXPECT_EQ(report.foundBytes(), 0);
    // An empty report has zero bytes and already reports a complete state.
    EXPECT_TRUE(report.state.isComplete());
    OriginalEntry a = entry(Status::present);
    a.file = ResolvedFile{"/x", 10};
    a.companions = {{"/y", 5}};
    a.partnerMissing = false;
    OriginalEntry b = entry(Status::derivativeOnly, Reason::onlyInCloud);
    b.file = ResolvedFile{"/z", 7};
    OriginalEntry c = entry(Status::missing, Reason::onlyInCloud);
    OriginalEntry d = entry(Status::referenced);
    d.isOutsideLibrary = true;
    d.partnerMissing = true;
    report.entries = {{1, a}, {2, b}, {3, c}, {4, d}};
    EXPECT_EQ(report.foundBytes(), 22);
    EXPECT_EQ(report.count(Status::missing), 1);
    // Reason counts span statuses: onlyInCloud is counted once under derivativeOnly (b) and once
    // under missing (c), giving 2.
    EXPECT_EQ(report.count(Reason::onlyInCloud), 2);
    EXPECT_EQ(report.onlyInCloudCount(), 2);
    EXPECT_EQ(report.outsideLibraryCount(), 1);
    // a sets partnerMissing to false and d sets it to true, so only d is counted.
    EXPECT_EQ(report.partnerMissingCount(), 1);
}

using UnreadableNoteTest = EnglishLocale;

// The note is absent when no folder is unreadable or denied. For one unreadable folder, the bool
// argument picks the tail: true says every named item was found, false says the count is not
// known.
TEST_F(UnreadableNoteTest, HeadsTailsAndRefusals) {
    OriginalsReport report;
    EXPECT_EQ(OriginalsInspector::unreadableNote(report, true), std::nullopt);

    report.unreadableFolders = {"originals/1"};
    EXPECT_EQ(OriginalsInspector::unreadableNote(report, true),
              "The folder originals/1 could not be read in full. Every item the library names there was found, but "
              "other files there may not be counted.");
    EXPECT_EQ(OriginalsInspector::unreadableNote(report, false),
              "The folder originals/1 could not be read in full. The database cannot say what else is there, so how "
              "many photos that is, is not known.");

    report.unreadableFolders = {"a", "b", "c", "d", "e", "f", "g"};
    // With seven folders and one unchecked folderUnreadable entry, only the first five names are
    // listed, followed by "and others". The count of unchecked items and the later-scan hint are
    // added.
    report.entries[1] = entry(Status::unchecked, Reason::folderUnreadable);
    EXPECT_EQ(OriginalsInspector::unreadableNote(report, true),
              "7 folders could not be read in full (a, b, c, d, e and others). 1 item is in those places and could "
              "not be checked, so its original is not saved. A later scan may reach more, if the disk answers "
              "better.");

    // Item counts of 2 or more follow the locale.
    OriginalsReport many;
    // With no unreadable folders recorded but 1234 unchecked entries, the note opens with the
    // sentence about files outside the library. The count is formatted by groupedCount and uses
    // the plural wording.
    for (int i = 0; i < 1234; ++i) many.entries[i] = entry(Status::unchecked, Reason::folderUnreadable);
    EXPECT_EQ(OriginalsInspector::unreadableNote(many, true),
              "Some files outside this library could not be read. " + groupedCount(1234) +
                  " items are in those places and could not be checked, so their originals are not saved. A later "
                  "scan may reach more, if the disk answers better.");
    EXPECT_EQ(groupedCount(1234), "1,234");

    // Shared ending of every note that mentions denied folders.
    const std::string permissions =
        " This is about permissions, not damage. Check that Snapwarden has Full Disk Access in System Settings. On "
        "an external disk, turn on \"Ignore ownership on this volume\" in Finder's Get Info. Then scan again.";
    OriginalsReport refused;
    refused.deniedFolders = {"originals/3"};
    EXPECT_EQ(OriginalsInspector::unreadableNote(refused, true),
              "macOS refused access to the folder originals/3." + permissions);
    refused.deniedFolders = {"originals/3", "originals/4"};
    // An accessDenied entry counts as an item held by the denied folders, and with two folders
    // both names are listed.
    refused.entries[1] = entry(Status::missing, Reason::accessDenied);
    EXPECT_EQ(OriginalsInspector::unreadableNote(refused, true),
              "macOS refused access to 2 folders (originals/3, originals/4), which holds 1 item." + permissions);
    // The derivativeOnly entry with accessDenied also counts, raising the total to 2 items. When
    // there are both kinds of folder, the unreadable-folder sentence comes first.
    refused.entries[2] = entry(Status::derivativeOnly, Reason::accessDenied);
    refused.unreadableFolders = {"originals/5"};
    EXPECT_EQ(OriginalsInspector::unreadableNote(refused, true),
              "The folder originals/5 could not be read in full. Every item the library names there was found, but "
              "other files there may not be counted. macOS refused access to 2 folders (originals/3, originals/4), "
              "which holds 2 items." + permissions);
}

// placeKey picks the longest mount point that contains the path on whole components, so the inner
// mount wins over its parent. The Disk AB path does not fall under Disk A. The root mount "/" is
// not used as a match. Without a fitting mount, it returns the first two components without the
// leading slash, or the single component if there is only one.
TEST(PlaceKeyTest, MountPointOrFirstTwoComponents) {
    const std::vector<std::string> mounts{"/", "/media/ann/Disk A", "/media/ann/Disk B", "/media/ann/Disk A/inner"};
    EXPECT_EQ(OriginalsInspector::placeKey("/media/ann/Disk A/Photos/a.jpg", mounts), "/media/ann/Disk A");
    EXPECT_EQ(OriginalsInspector::placeKey("/media/ann/Disk B/a.jpg", mounts), "/media/ann/Disk B");
    EXPECT_EQ(OriginalsInspector::placeKey("/media/ann/Disk A/inner/x/a.jpg", mounts), "/media/ann/Disk A/inner");
    EXPECT_EQ(OriginalsInspector::placeKey("/media/ann/Disk AB/a.jpg", mounts), "media/ann");
    EXPECT_EQ(OriginalsInspector::placeKey("/Volumes/Disk/Photos/a.jpg", {}), "Volumes/Disk");
    EXPECT_EQ(OriginalsInspector::placeKey("/a.jpg", {}), "a.jpg");
}
