// The index of one folder listing, and how decided entries become the report's.
#include <gtest/gtest.h>

#include "photo-engine/scan/OriginalsInspector.h"

using namespace snapwarden;
using Status = OriginalEntry::Status;

namespace {

FS::Entry file(std::string name, std::int64_t size = 1, FS::Kind kind = FS::Kind::regular) {
    FS::Entry entry;
    entry.rawName = name;
    entry.name = std::move(name);
    entry.kind = kind;
    entry.size = size;
    return entry;
}

std::vector<std::string> names(const std::vector<const FS::Entry*>& entries) {
    std::vector<std::string> out;
    for (const auto* entry : entries) out.push_back(entry->name);
    return out;
}

const std::string upperUUID = "0A1B2C3D-0000-4000-8000-00000000000F";
const std::string lowerUUID = "0a1b2c3d-0000-4000-8000-00000000000f";

}  // namespace

TEST(OriginalsIndexTest, LooksUpByNameFoldedNameAndUUID) {
    const std::string decomposed = "Fri\x65\xCC\x81test.JPG";  // e + combining acute
    OriginalsInspector::DirIndex index({
        file("IMG_0001.JPG", 1),
        file("img_0001.jpg", 2),  // differs only in case: the folded lookup takes the later one
        file(upperUUID + ".heic", 3),
        file(lowerUUID + "_3.mov", 4),
        file(upperUUID + "_2.jpeg", 5),
        file(upperUUID, 6, FS::Kind::directory),  // not a file: left out
        file(decomposed, 7),
        file("\xE2\x84\xAA.jpg", 8),  // KELVIN SIGN folds to an ASCII "k"
        file("short", 9),
    });

    ASSERT_NE(index.byName("IMG_0001.JPG"), nullptr);
    EXPECT_EQ(index.byName("IMG_0001.JPG")->size, 1);
    EXPECT_EQ(index.byName("img_0001.jpg")->size, 2);
    EXPECT_EQ(index.byName("Img_0001.jpg"), nullptr);
    EXPECT_EQ(index.byLowerName("img_0001.jpg")->size, 2);
    EXPECT_EQ(index.byLowerName("missing.jpg"), nullptr);
    ASSERT_NE(index.byLowerName(foldedName("Fri\xC3\xA9TEST.jpg")), nullptr);  // composed, other case
    EXPECT_EQ(index.byLowerName(foldedName("Fri\xC3\xA9TEST.jpg"))->size, 7);
    ASSERT_NE(index.byLowerName("k.jpg"), nullptr);
    EXPECT_EQ(index.byLowerName("k.jpg")->size, 8);

    // One group per UUID whatever the case on disk, in listing order.
    EXPECT_EQ(names(index.byUUID(upperUUID)),
              (std::vector<std::string>{upperUUID + ".heic", lowerUUID + "_3.mov", upperUUID + "_2.jpeg"}));
    EXPECT_TRUE(index.byUUID(lowerUUID).empty());  // keys are upper-cased
    EXPECT_EQ(index.entries().size(), 8u);

    // Moving keeps the lookups; handing the files over empties the index.
    OriginalsInspector::DirIndex moved = std::move(index);
    EXPECT_EQ(moved.byName(decomposed)->size, 7);
    EXPECT_EQ(moved.byUUID(upperUUID).size(), 3u);
    const auto files = moved.takeEntries();
    EXPECT_EQ(files.size(), 8u);
    EXPECT_EQ(files.front().name, "IMG_0001.JPG");
    EXPECT_EQ(moved.byName("IMG_0001.JPG"), nullptr);
    EXPECT_TRUE(moved.byUUID(upperUUID).empty());

    const OriginalsInspector::DirIndex empty;
    EXPECT_EQ(empty.byName("a"), nullptr);
    EXPECT_EQ(empty.byLowerName("a"), nullptr);
    EXPECT_TRUE(empty.byUUID(upperUUID).empty());
}

TEST(OriginalsIndexTest, DecidedEntriesBecomeTheReportsInKeyOrderTheLaterWinning) {
    OriginalsInspector::Shared shared;
    shared.report.unknownFiles.push_back({});
    shared.decided.emplace_back(3, OriginalEntry::bare(Status::present));
    shared.decided.emplace_back(-1, OriginalEntry::bare(Status::missing));
    shared.decided.emplace_back(3, OriginalEntry::bare(Status::referenced));
    shared.decided.emplace_back(2, OriginalEntry::bare(Status::unchecked));

    const OriginalsReport copied = shared.collect(false);
    ASSERT_EQ(copied.entries.size(), 3u);
    EXPECT_EQ(copied.entries.at(-1).status, Status::missing);
    EXPECT_EQ(copied.entries.at(2).status, Status::unchecked);
    EXPECT_EQ(copied.entries.at(3).status, Status::referenced);
    EXPECT_EQ(copied.unknownFiles.size(), 1u);
    EXPECT_EQ(shared.decided.size(), 4u);  // a copy leaves the shared object as it was

    const OriginalsReport taken = shared.collect(true);
    EXPECT_EQ(taken, copied);
    EXPECT_TRUE(shared.decided.empty());
    EXPECT_TRUE(shared.report.unknownFiles.empty());
}
