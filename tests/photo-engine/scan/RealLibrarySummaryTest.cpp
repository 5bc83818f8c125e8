// The summary a user reads after scanning each real sample library (copied to
// a temporary folder), pinned line by line with the locale pinned to English.
#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <string>
#include <vector>

#include "photo-engine/reading/ReadError.h"
#include "photo-engine/scan/CountText.h"
#include "photo-engine/scan/LibraryScanner.h"
#include "support/SampleData.h"
#include "support/ICULocale.h"
#include "support/TempDir.h"

using namespace snapwarden;
using Status = OriginalEntry::Status;

namespace {

// Lines every library of these shows: nothing is unreadable, People names are read.
const std::vector<std::string> closingLines = {
    "Snapwarden does not write anything into Photos, so albums and People do not go back there through it. You get "
    "folders named after your albums, your original files and sidecar files with captions, keywords, People names, "
    "favourites and dates.",
    "Edits made in Photos are not exported: you get the original file as it was imported.",
    "Photos in an album are saved as files in its folder, without the album's order.",
};

class RealLibrarySummaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::sharedDataDir().empty()) SAMPLE_DATA_MISSING() << "no sample data";
    }
    testsupport::ScopedICULocale locale{"en_US"};
};

}  // namespace

// The counts per status are those of the whole-scan test of the same
// libraries; the lines must say the same numbers.
// - 10.15.7: 21 originals present and 2 whose size differs from the database
//   (23 with their original); 4 originals absent from this copy and 2
//   referenced originals on a Mac volume that is not here (6 gone); 2 RAW+JPEG
//   pairs whose RAW is absent (partner lost); the photo with a date millions of
//   years away; one file of no photo (F12384F6-...-36FFFFFF).
// - 13.0.0 and 14.6.0: the same library upgraded, with 16 photos: 2 originals
//   absent, 2 referenced ones gone, the same 2 RAW partners and bad date.
// - The empty Ventura library: no photos, so no count line at all.
TEST_F(RealLibrarySummaryTest, EachLibrarySaysWhatItsScanFound) {
    const std::string dateNote =
        "1 items have a date in the library that cannot be right, so they are treated as having no date.";
    const struct {
        const char* library;
        int present, sizeDiffers, missing, partnerMissing, total;
        std::vector<std::string> lines;
    } cases[] = {
        {"Test-10.15.7.photoslibrary", 21, 2, 6, 2, 29,
         {"23 of 29 items have their original file in this copy. Only those can be saved at full quality.",
          "6 items have no file here at all and cannot be saved. They are listed in the report so you know what is "
          "gone.",
          "2 items have lost a Live Photo video or a paired file: the photo is here, its partner is not.",
          closingLines[0], closingLines[1], closingLines[2], dateNote,
          "1 file in the originals folder belongs to no photo in the database. It may be left over from a deleted "
          "photo and is not exported."}},
        {"Test-13.0.0.photoslibrary", 11, 1, 4, 2, 16,
         {"12 of 16 items have their original file in this copy. Only those can be saved at full quality.",
          "4 items have no file here at all and cannot be saved. They are listed in the report so you know what is "
          "gone.",
          "2 items have lost a Live Photo video or a paired file: the photo is here, its partner is not.",
          closingLines[0], closingLines[1], closingLines[2], dateNote}},
        {"Test-14.6.0.photoslibrary", 12, 0, 4, 2, 16,
         {"12 of 16 items have their original file in this copy. Only those can be saved at full quality.",
          "4 items have no file here at all and cannot be saved. They are listed in the report so you know what is "
          "gone.",
          "2 items have lost a Live Photo video or a paired file: the photo is here, its partner is not.",
          closingLines[0], closingLines[1], closingLines[2], dateNote}},
        {"Test-Empty-Library-Ventura-13-5.photoslibrary", 0, 0, 0, 0, 0, closingLines},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        testsupport::TempDir dir("real-summary");
        const auto library = dir.path() / c.library;
        testsupport::copyTree(testsupport::sharedDataDir() / "photos-libraries" / c.library, library);
        LibraryScanResult result;
        try {
            result = LibraryScanner(30).scan(library);
        } catch (const ReadError& error) {
            FAIL() << "the scan failed: " << error.message();
        }
        const auto& report = result.originals;
        ASSERT_EQ(result.snapshot.damage.severity, DamageReport::Severity::none);
        ASSERT_TRUE(report.state.isComplete()) << report.state.text;

        // The counts the lines are made of are the pinned ones.
        ASSERT_EQ(static_cast<int>(result.snapshot.assets.size()), c.total);
        EXPECT_EQ(report.count(Status::present), c.present);
        EXPECT_EQ(report.count(Status::presentSizeDiffers), c.sizeDiffers);
        EXPECT_EQ(report.count(Status::missing), c.missing);
        EXPECT_EQ(report.partnerMissingCount(), c.partnerMissing);
        EXPECT_EQ(report.count(Status::present) + report.count(Status::presentSizeDiffers) +
                      report.count(Status::missing),
                  c.total)
            << "every photo is either saved at full quality or said to be gone";
        if (c.total > 0) {
            const std::string counts = groupedCount(c.present + c.sizeDiffers) + " of " + groupedCount(c.total);
            EXPECT_TRUE(c.lines.front().starts_with(counts + " items")) << "the pinned counts and the line agree";
        }
        EXPECT_EQ(result.summaryLines(), c.lines);
    }
}
