// Whole scans of the real sample libraries (copied to a temporary folder).
#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <algorithm>

#include "photo-engine/reading/ReadError.h"
#include "photo-engine/scan/LibraryScanner.h"
#include "support/SampleData.h"
#include "support/ICULocale.h"
#include "support/TempDir.h"

using namespace snapwarden;
using Status = OriginalEntry::Status;
using Reason = OriginalEntry::MissingReason;

namespace {

// The temporary folder lives as long as the result, because library and the file paths in the
// report lie inside it.
struct Scanned {
    std::unique_ptr<testsupport::TempDir> dir;
    std::filesystem::path library;
    LibraryScanResult result;
};

// Copies the named sample library into a fresh temporary folder and scans the copy, so the scan
// never works on the shared sample data itself.
Scanned scanCopy(const std::string& name) {
    Scanned s;
    s.dir = std::make_unique<testsupport::TempDir>("real");
    s.library = s.dir->path() / name;
    testsupport::copyTree(testsupport::sharedDataDir() / "photos-libraries" / name, s.library);
    LibraryScanner scanner;
    s.result = scanner.scan(s.library);
    return s;
}

// Finds the asset with this uuid in the snapshot and looks up its report entry by the asset's pk.
// Returns nullptr when no asset has the uuid.
const OriginalEntry* entryOf(const LibraryScanResult& r, const std::string& uuid) {
    for (const Asset& asset : r.snapshot.assets)
        if (asset.uuid == uuid) return r.originals.entry(asset.pk);
    return nullptr;
}

// present, sizeDiffers, missing and partnerMissing are expected counts. unknownFiles is compared
// in order against the uuids the report lists.
struct Expected {
    const char* library;
    int present, sizeDiffers, missing, partnerMissing;
    std::vector<std::string> notFound;  // originals absent from these copies
    std::vector<std::string> partnerGone;  // RAW partners absent from these copies
    std::vector<std::string> unknownFiles;
};

class RealLibraryScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips the test when no sample data directory is found.
        if (testsupport::sharedDataDir().empty()) SAMPLE_DATA_MISSING() << "no sample data";
    }
    testsupport::ScopedICULocale locale{"en_US"};
};

}  // namespace

// Each library must scan completely, with no derivativeOnly, unchecked or referenced outcomes and
// one report entry per asset.
TEST_F(RealLibraryScanTest, EveryLibraryScansWithTheRightOutcomeForEachOriginal) {
    const std::string raw1 = "4D521201-92AC-43E5-8F7C-59BC41C37A96", raw2 = "A92D9C26-3A50-4197-9388-CB5F7DB9FA91";
    const std::string tiff = "8846E3E6-8AC8-4857-8448-E3D025784410", dng = "D05A5FE3-15FB-49A1-A15D-AB3DA6F8B068";
    const Expected cases[] = {
        {"Test-10.15.7.photoslibrary", 21, 2, 6, 2,
         {"1793FAAB-DE75-4E25-886C-2BD66C780D6A", tiff, "B13F4485-94E0-41CD-AF71-913095D62E31", dng},
         {raw1, raw2},
         {"F12384F6-CD17-4151-ACBA-AE0E36FFFFFF"}},
        {"Test-13.0.0.photoslibrary", 11, 1, 4, 2, {tiff, dng}, {raw1, raw2}, {}},
        {"Test-14.6.0.photoslibrary", 12, 0, 4, 2, {tiff, dng}, {raw1, raw2}, {}},
        {"Test-Empty-Library-Ventura-13-5.photoslibrary", 0, 0, 0, 0, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        const Scanned s = scanCopy(c.library);
        const auto& report = s.result.originals;
        EXPECT_TRUE(report.state.isComplete()) << report.state.text;
        EXPECT_EQ(report.count(Status::present), c.present);
        EXPECT_EQ(report.count(Status::presentSizeDiffers), c.sizeDiffers);
        EXPECT_EQ(report.count(Status::missing), c.missing);
        EXPECT_EQ(report.count(Status::derivativeOnly) + report.count(Status::unchecked) +
                      report.count(Status::referenced),
                  0);
        EXPECT_EQ(report.entries.size(), s.result.snapshot.assets.size());
        EXPECT_EQ(report.partnerMissingCount(), c.partnerMissing);
        // The referenced originals of these libraries lie on a Mac's volume that is not here.
        EXPECT_EQ(report.count(Reason::referencedFileGone), c.missing - static_cast<int>(c.notFound.size()));
        for (const auto& uuid : c.notFound) {
            const OriginalEntry* e = entryOf(s.result, uuid);
            ASSERT_NE(e, nullptr) << uuid;
            EXPECT_EQ(*e, OriginalEntry::bare(Status::missing, Reason::notFound)) << uuid;
            EXPECT_EQ(e->statusText(), "Missing: not in this copy of the library");
        }
        for (const auto& uuid : c.partnerGone) {
            const OriginalEntry* e = entryOf(s.result, uuid);
            ASSERT_NE(e, nullptr) << uuid;
            EXPECT_EQ(e->status, Status::present);
            EXPECT_TRUE(e->partnerMissing);
            // A present item whose partner is missing resolves to originals/<first character of
            // uuid>/<uuid>.jpeg inside the copied library.
            EXPECT_EQ(e->file->path, (s.library / "originals" / uuid.substr(0, 1) / (uuid + ".jpeg")).native());
        }
        std::vector<std::string> unknown;
        for (const auto& f : report.unknownFiles) unknown.push_back(f.uuid);
        EXPECT_EQ(unknown, c.unknownFiles);

        const auto lines = s.result.summaryLines();
        // The summary lines are only checked when some original is present, so the empty library
        // skips them. The first line counts present and size-differing items together, for example
        // 21 + 2 = 23 in the first library.
        if (c.present + c.sizeDiffers > 0) {
            const int total = static_cast<int>(s.result.snapshot.assets.size());
            EXPECT_EQ(lines.at(0), std::to_string(c.present + c.sizeDiffers) + " of " + std::to_string(total) +
                                       " items have their original file in this copy. Only those can be saved at "
                                       "full quality.");
            EXPECT_EQ(lines.at(1), std::to_string(c.missing) +
                                       " items have no file here at all and cannot be saved. They are listed in the "
                                       "report so you know what is gone.");
            // The fixed 2 matches the partnerMissing count of every library that reaches this
            // check.
            EXPECT_EQ(lines.at(2), "2 items have lost a Live Photo video or a paired file: the photo is here, its "
                                   "partner is not.");
        }
    }
}
