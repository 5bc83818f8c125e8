// Whole exports of small libraries into temporary folders: the folder layout,
// verified copies, sidecars, report and READ ME; the refusals before anything
// is written; naming, finding and continuing unfinished exports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "photo-engine/disk/ByteText.h"
#include "photo-engine/export/ExportPlanner.h"
#include "photo-engine/export/Exporter.h"
#include "photo-engine/scan/LibraryScanner.h"
#include "support/SampleData.h"
#include "support/ExporterFixtures.h"
#include "support/TempDir.h"
#include "support/TreeState.h"
#include "support/Unprivileged.h"

using namespace snapwarden;
using testsupport::ExportLibrary;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

using Kind = ExportOutcome::State::Kind;

int countLines(const std::string& text) {
    int n = 0;
    for (std::size_t p = 0; (p = text.find("\r\n", p)) != std::string::npos; p += 2) ++n;
    return n;
}

ExportPlan planWithFiles(std::vector<std::vector<std::int64_t>> items) {
    ExportPlan plan;
    for (const auto& sizes : items) {
        PlannedItem item;
        for (auto size : sizes) item.files.push_back({"src", "a/b", size});
        plan.items.push_back(item);
    }
    return plan;
}

}  // namespace

TEST(ExporterTest, ExportsSyntheticLibraryIntoAlbumFoldersWithVerifiedCopies) {
    TempDir dir;
    ExportLibrary lib(dir / "lib");
    const auto scan = lib.scan();
    const auto before = testsupport::recordTree(lib.path());
    fs::create_directories(dir / "dest");

    Exporter exporter = testsupport::makeExporter(scan);
    std::vector<ExportProgress> seen;
    const auto outcome = exporter.exportTo(dir / "dest", nullptr, [&](const ExportProgress& p) { seen.push_back(p); });

    ASSERT_EQ(outcome.state, ExportOutcome::State::of(Kind::finished)) << outcome.summary();
    // Checked first: the checks below read the originals themselves.
    testsupport::expectTreeUnchanged(lib.path(), before);
    const fs::path root = dir / "dest" / "Holiday export";
    ASSERT_EQ(outcome.folder, root);
    EXPECT_EQ(outcome.reportCSV, root / "Snapwarden report.csv");
    EXPECT_EQ(outcome.exportedItems, 8);  // the photo in two albums counts twice
    EXPECT_EQ(outcome.exportedAssets, 7);

    // Each copy equals its original, byte for byte, and has its sidecar.
    const std::vector<std::pair<std::string, std::uint64_t>> expected = {
        {"Albums/Trips/Summer/IMG_0001.JPG", 1},  {"Albums/Family/IMG_0001.JPG", 1},
        {"Albums/Trips/Summer/IMG_0002.HEIC", 2}, {"Albums/Trips/Summer/IMG_0001 (2).JPG", 5},
        {"Albums/Family/Clip.MOV", 6},            {"Not in any album/2019/IMG_0003.JPG", 3},
        {"Hidden/Secret.jpg", 4},                 {"Not in any album/Unknown date/Old.jpg", 7}};
    for (const auto& [relative, n] : expected) {
        const auto& asset = *std::find_if(scan.snapshot.assets.begin(), scan.snapshot.assets.end(),
                                          [&](const Asset& a) { return a.uuid == testsupport::uuidFor(n); });
        const fs::path original = lib.path() / "originals" / asset.directory / asset.fileName;
        ASSERT_TRUE(fs::is_regular_file(root / relative)) << relative;
        EXPECT_EQ(testsupport::sha256OfFile(root / relative), testsupport::sha256OfFile(original)) << relative;
        const fs::path sidecar = (root / relative).replace_extension(".xmp");
        EXPECT_NE(testsupport::readFile(sidecar).find(asset.uuid.substr(0, 8)), std::string::npos)
            << "sidecar of " << relative;
        struct stat st {};
        ASSERT_EQ(::stat((root / relative).c_str(), &st), 0);
        if (asset.dateModified) {
            EXPECT_EQ(st.st_mtim.tv_sec, static_cast<time_t>(asset.dateModified->unixSeconds())) << relative;
        }
    }
    EXPECT_NE(testsupport::readFile(root / "Albums/Family/IMG_0001.xmp").find("Ann"), std::string::npos);

    // The report: the header, one line per copy, one per item not saved.
    const std::string report = testsupport::readFile(root / "Snapwarden report.csv");
    EXPECT_EQ(report.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(countLines(report), 1 + 8 + static_cast<int>(outcome.skipped.size()));
    EXPECT_NE(report.find("not_saved"), std::string::npos);  // the missing original

    const std::string readMe = testsupport::readFile(root / "READ ME.txt");
    EXPECT_EQ(readMe.rfind("Snapwarden export of \"Holiday\"\n\n8 items saved (", 0), 0u) << readMe;
    EXPECT_NE(readMe.find("The library you exported from was only read; nothing in it was changed.\n"),
              std::string::npos);

    EXPECT_FALSE(fs::exists(root / ".snapwarden"));
    EXPECT_FALSE(fs::exists(root / "READ ME - NOT FINISHED.txt"));
    EXPECT_FALSE(fs::exists(root / "Snapwarden report (not finished).csv"));

    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().itemsDone, 8);
    EXPECT_EQ(seen.back().itemsTotal, 8);
    EXPECT_EQ(seen.back().bytesDone, seen.back().bytesTotal);
}

TEST(ExporterTest, ExportsEachRealLibrary) {
    const fs::path data = testsupport::sharedDataDir();
    if (data.empty() || !fs::is_directory(data / "photos-libraries")) SAMPLE_DATA_MISSING() << "no sample data";
    int exported = 0;
    for (const auto& entry : fs::directory_iterator(data / "photos-libraries")) {
        if (entry.path().extension() != ".photoslibrary") continue;
        TempDir dir;
        const fs::path library = dir / entry.path().filename();
        testsupport::copyTree(entry.path(), library);
        LibraryScanResult scan;
        try {
            LibraryScanner scanner(30.0);
            scan = scanner.scan(library);
        } catch (const std::exception& e) {
            continue;  // the legacy layout is refused by the reader, as it should be
        }
        const auto before = testsupport::recordTree(library);
        fs::create_directories(dir / "dest");
        Exporter exporter = testsupport::makeExporter(scan);
        const auto outcome = exporter.exportTo(dir / "dest");
        SCOPED_TRACE(entry.path().filename().string());
        ASSERT_TRUE(outcome.isFinished() || outcome.state.kind == Kind::someNotRead) << outcome.summary();
        testsupport::expectTreeUnchanged(library, before);  // before the checks below read the originals
        ASSERT_TRUE(outcome.folder);
        const fs::path root = *outcome.folder;
        EXPECT_TRUE(fs::exists(root / (outcome.isFinished() ? "READ ME.txt" : "READ ME - NOT FINISHED.txt")));
        EXPECT_TRUE(fs::exists(root / (outcome.isFinished() ? "Snapwarden report.csv"
                                                            : "Snapwarden report (not finished).csv")));
        // Every copy equals the original it was planned from.
        const ExportPlan plan = ExportPlanner::plan(scan, exporter.options);
        int copies = 0;
        for (const auto& item : plan.items) {
            for (const auto& file : item.files) {
                ASSERT_TRUE(fs::exists(root / file.relativePath)) << file.relativePath;
                EXPECT_EQ(testsupport::sha256OfFile(root / file.relativePath), testsupport::sha256OfFile(file.source));
                ++copies;
            }
            EXPECT_TRUE(fs::exists(root / item.sidecarRelativePath));
        }
        if (!plan.items.empty()) {
            EXPECT_GT(copies, 0);
        }
        ++exported;
    }
    EXPECT_GE(exported, 1);
}

TEST(ExporterTest, SpaceNeeded) {
    EXPECT_EQ(Exporter::spaceNeeded(ExportPlan{}, 4096, 0), 16'861'102);
    EXPECT_EQ(Exporter::spaceNeeded(planWithFiles({{}}), 0, 0), 16'861'616);
    EXPECT_EQ(Exporter::spaceNeeded(planWithFiles({{1}}), 4096, 0), 16'869'335);
    EXPECT_EQ(Exporter::spaceNeeded(planWithFiles({{1}}), 4096, 1'000'000'000), 0);
    EXPECT_EQ(Exporter::spaceNeeded(planWithFiles({{0, 4097}}), 4096, 100),
              (16'777'216 + 8192 + 4096) + (16'777'216 + 8192 + 4096) / 200 - 100);
}

TEST(ExporterTest, FolderBaseName) {
    EXPECT_EQ(Exporter::folderBaseName("Holiday"), "Holiday export");
    EXPECT_EQ(Exporter::folderBaseName(""), "Photos export");
    EXPECT_EQ(Exporter::folderBaseName("a/b:c"), "a-b-c export");
    EXPECT_EQ(Exporter::folderBaseName("..."), "Untitled export");
}

TEST(ExporterTest, FreeFolderNamePassesOverTakenAndForeignFolders) {
    TempDir dir;
    const fs::path d = dir.path();
    auto state = [](const fs::path& root, const std::string& plan) {
        fs::create_directories(root / ".snapwarden");
        testsupport::writeFile(root / ".snapwarden/state.json", Exporter::State{plan, "Holiday", 2, {}}.encode());
    };
    EXPECT_EQ(Exporter::freeFolderName(d, "Holiday export", "P").root, d / "Holiday export (incomplete)");

    fs::create_directories(d / "Holiday export");  // finished
    auto free = Exporter::freeFolderName(d, "Holiday export", "P");
    EXPECT_EQ(free.root, d / "Holiday export 2 (incomplete)");
    EXPECT_FALSE(free.resumed);

    state(d / "Holiday export 2 (incomplete)", "other plan");
    testsupport::writeFile(d / "Holiday export 3 (incomplete)", "a plain file");
    EXPECT_EQ(Exporter::freeFolderName(d, "Holiday export", "P").root, d / "Holiday export 4 (incomplete)");

    state(d / "Holiday export 5 (incomplete)", "P");
    free = Exporter::freeFolderName(d, "Holiday export", "P");
    EXPECT_EQ(free.root, d / "Holiday export 4 (incomplete)");  // the first free pair wins
    fs::create_directories(d / "Holiday export 4");
    free = Exporter::freeFolderName(d, "Holiday export", "P");
    EXPECT_EQ(free.root, d / "Holiday export 5 (incomplete)");
    EXPECT_TRUE(free.resumed);
}

// A name that cannot even be looked at (here: too long) ends the start; moving
// on to the next number would meet the same error for ever.
TEST(ExporterTest, AnUnusableFolderNameEndsTheStart) {
    TempDir dir;
    ExportLibrary lib(dir / "lib");
    const auto scan = lib.scan();
    // A destination of 4,080 bytes: the export folder's name no longer fits.
    fs::path destination = dir.path();
    while (destination.native().size() < 4080) {
        const std::size_t left = 4080 - destination.native().size() - 1;
        destination /= std::string(std::min<std::size_t>(left, 200), 'd');
    }
    ASSERT_EQ(destination.native().size(), 4080u);
    fs::create_directories(destination);

    Exporter exporter = testsupport::makeExporter(scan);
    const auto outcome = exporter.exportTo(destination);
    const fs::path name = destination / "Holiday export (incomplete)";
    EXPECT_EQ(outcome.state, ExportOutcome::State::cannotStart("the folder \"" + name.string() +
                                                               "\" cannot be used: " + std::strerror(ENAMETOOLONG)));
    EXPECT_FALSE(outcome.folder);
    EXPECT_TRUE(fs::is_empty(destination));

    // The search itself answers the problem rather than a name.
    const auto free = Exporter::freeFolderName(destination, "Holiday export", "P");
    EXPECT_TRUE(free.root.empty());
    ASSERT_TRUE(free.problem);
}

// An exception nothing expected reaches the user as a fixed clause, never as
// a C++ type name; the detail goes to standard error.
TEST(ExporterTest, UnexpectedErrorsGetAFixedClause) {
    TempDir dir;
    ExportLibrary lib(dir / "lib");
    const auto scan = lib.scan();
    fs::create_directories(dir / "dest");
    Exporter exporter = testsupport::makeExporter(scan);
    exporter.tuning.onStep = [](std::string_view step) {
        if (step == "copied") throw std::bad_alloc();
    };
    testing::internal::CaptureStderr();
    const auto outcome = exporter.exportTo(dir / "dest");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome.state, ExportOutcome::State::failed("an unexpected error"));
    EXPECT_EQ(outcome.summary().find("bad_alloc"), std::string::npos) << outcome.summary();
    EXPECT_NE(err.find("bad_alloc"), std::string::npos) << err;
}

TEST(ExporterTest, RefusesBeforeWritingAnything) {
    TempDir dir;
    ExportLibrary lib(dir / "lib");
    const auto scan = lib.scan();
    fs::create_directories(dir / "dest");
    fs::create_directories(lib.path() / "inside");
    fs::create_symlink(lib.path() / "inside", dir / "link-to-inside");
    fs::create_directories(dir / "lib" / "Holiday.photoslibrary-sibling");

    struct Case {
        fs::path destination;
        std::string text;
    };
    const std::vector<Case> cases = {
        {lib.path(), "that folder is inside the library, and Snapwarden never writes there. Choose another folder"},
        {lib.path() / "inside", "that folder is inside the library, and Snapwarden never writes there. Choose another folder"},
        {dir / "link-to-inside", "that folder is inside the library, and Snapwarden never writes there. Choose another folder"},
        {dir / "dest" / "missing", "the folder \"" + (dir / "dest" / "missing").string() + "\" is not there. Choose another folder"},
    };
    for (const auto& c : cases) {
        Exporter exporter = testsupport::makeExporter(scan);
        const auto outcome = exporter.exportTo(c.destination);
        EXPECT_EQ(outcome.state, ExportOutcome::State::cannotStart(c.text)) << c.destination;
        EXPECT_FALSE(outcome.folder);
    }
    // A sibling whose name merely begins with the library's is fine.
    EXPECT_FALSE(Exporter::isInsideLibrary(dir / "lib" / "Holiday.photoslibrary-sibling", lib.path()));

    // The scan did not finish.
    LibraryScanResult interrupted = scan;
    interrupted.originals.state = OriginalsReport::State::interrupted("gone");
    EXPECT_EQ(testsupport::makeExporter(interrupted).exportTo(dir / "dest").state.text.rfind("the scan of this library did not finish", 0), 0u);

    // Nothing seen in a scan that was not complete: the plan's skipped items come back.
    LibraryScanResult nothing = scan;
    for (auto& [pk, entry] : nothing.originals.entries) entry = OriginalEntry::bare(OriginalEntry::Status::missing, OriginalEntry::MissingReason::folderUnreadable);
    nothing.originals.state = OriginalsReport::State::partlyUnreadable("some folders");
    const auto refused = testsupport::makeExporter(nothing).exportTo(dir / "dest");
    EXPECT_EQ(refused.state.kind, Kind::cannotStart);
    EXPECT_EQ(refused.skipped.size(), nothing.snapshot.assets.size());

    // Not enough space: nothing written.
    Exporter huge = testsupport::makeExporter(scan);
    huge.settings.hooks.rewritePlan = [](ExportPlan plan) {
        plan.items.front().files.front().size = std::int64_t(1) << 60;
        return plan;
    };
    const auto full = huge.exportTo(dir / "dest");
    EXPECT_EQ(full.state.kind, Kind::notEnoughSpace);
    EXPECT_FALSE(full.folder);
    EXPECT_TRUE(fs::is_empty(dir / "dest"));
}

TEST(ExporterTest, EmptyPlanOfCompleteScanRunsAndFinishes) {
    TempDir dir;
    testsupport::ScanLibrary lib(dir / "lib", "Empty");
    LibraryScanResult scan;
    scan.snapshot = lib.snapshot;
    fs::create_directories(dir / "dest");
    const auto outcome = testsupport::makeExporter(scan).exportTo(dir / "dest");
    ASSERT_TRUE(outcome.isFinished()) << outcome.summary();
    const fs::path root = dir / "dest" / "Empty export";
    EXPECT_TRUE(fs::exists(root / "READ ME.txt"));
    EXPECT_EQ(countLines(testsupport::readFile(root / "Snapwarden report.csv")), 1);
    EXPECT_EQ(testsupport::readFile(root / "READ ME.txt"),
              "Snapwarden export of \"Empty\"\n\n0 items saved (Zero KB). 0 not saved.\n\"Snapwarden report.csv\" "
              "lists every item, and for each one not saved, why.\n\nEach photo in an album folder is a separate "
              "full copy. The .xmp file with the same name holds its caption, keywords, People names, favourite "
              "state and dates.\nThe library you exported from was only read; nothing in it was changed.\n" +
                  [&] {
                      const auto lines = scan.summaryLines(ExportOptions{});
                      if (lines.empty()) return std::string();
                      std::string s = "\nWhat to know about this library:\n";
                      for (std::size_t i = 0; i < lines.size(); ++i) s += (i ? "\n- " : "- ") + lines[i];
                      return s + "\n";
                  }());
}

TEST(ExporterTest, ReadMeText) {
    ExportPlan plan;
    plan.libraryName = "Summer";
    plan.notes = {"Plan note."};
    ExportOutcome outcome;
    outcome.exportedItems = 1;
    outcome.bytesWritten = 2'100'000;
    outcome.notes = {"Plan note.", "Run note.", "Run note."};
    LibraryScanResult scan;
    scan.snapshot.schema.unavailable = {SchemaSummary::Feature::people};
    const std::string text = Exporter::readMeText(plan, outcome, scan, ExportOptions{});
    const std::string head = "Snapwarden export of \"Summer\"\n\n1 item saved (" + ByteText::string(2'100'000) +
                             "). 0 not saved.\n\"Snapwarden report.csv\" lists every item, and for each one not "
                             "saved, why.\n\nEach photo in an album folder is a separate full copy. The .xmp file "
                             "with the same name holds its caption, keywords, favourite state and dates.\nThe library "
                             "you exported from was only read; nothing in it was changed.\n\nWhat to know about this "
                             "library:\n- Plan note.\n- Run note.\n- Run note.";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_NE(Exporter::startReadMeText("X"), Exporter::notFinishedReadMeText("X", 2, false));
    EXPECT_EQ(Exporter::notFinishedReadMeText("X", 2, true),
              "This export of \"X\" is not finished: 2 items could not be read or checked on the disk. Everything "
              "else is here, and \"Snapwarden report (not finished).csv\" names what is left.\nIn Snapwarden, scan "
              "the library again and run the export again with the same choices. If the scan reaches more, the "
              "export starts a new folder, and this one can then be deleted.\n");
    EXPECT_EQ(Exporter::renameFailedReadMeText("X"),
              "This export of \"X\" has not finished. Run the export again in Snapwarden with the same choices, and "
              "choose the folder that contains this one.\n");
}

TEST(ExporterTest, StopAtEveryItemLeavesUnfinishedFolderThatContinues) {
    TempDir dir;
    ExportLibrary lib(dir / "lib");
    const auto scan = lib.scan();
    fs::create_directories(dir / "clean");
    ASSERT_TRUE(testsupport::makeExporter(scan).exportTo(dir / "clean").isFinished());
    const auto clean = testsupport::treeContents(dir / "clean" / "Holiday export");

    for (int stopAt = 0; stopAt < 8; stopAt += 3) {
        SCOPED_TRACE(stopAt);
        TempDir dest;
        auto cancel = std::make_shared<CancelToken>();
        Exporter exporter = testsupport::makeExporter(scan);
        exporter.settings.hooks.afterItem = [cancel, stopAt](int i) {
            if (i == stopAt) cancel->cancel();
        };
        const auto stopped = exporter.exportTo(dest.path(), cancel);
        ASSERT_EQ(stopped.state.kind, Kind::cancelled) << stopped.summary();
        const fs::path root = dest / "Holiday export (incomplete)";
        EXPECT_EQ(stopped.folder, root);
        EXPECT_EQ(stopped.exportedItems, stopAt + 1);
        EXPECT_EQ(testsupport::readFile(root / "READ ME - NOT FINISHED.txt"), Exporter::startReadMeText("Holiday"));
        const std::string report = testsupport::readFile(root / "Snapwarden report (not finished).csv");
        EXPECT_EQ(countLines(report), 1 + stopAt + 1 + static_cast<int>(stopped.skipped.size()));

        std::vector<ExportProgress> seen;
        const auto resumed = testsupport::makeExporter(scan).exportTo(dest.path(), nullptr,
                                                                      [&](const ExportProgress& p) { seen.push_back(p); });
        ASSERT_TRUE(resumed.isFinished()) << resumed.summary();
        EXPECT_EQ(resumed.folder, dest / "Holiday export");
        EXPECT_EQ(seen.back().resumedItems, stopAt + 1);
        EXPECT_EQ(testsupport::treeContents(dest / "Holiday export"), clean);
    }
}

TEST(ExporterTest, PickingTheUnfinishedFolderItselfContinuesIt) {
    TempDir dir;
    ExportLibrary lib(dir / "lib");
    const auto scan = lib.scan();
    auto cancel = std::make_shared<CancelToken>();
    Exporter exporter = testsupport::makeExporter(scan);
    exporter.settings.hooks.afterItem = [cancel](int) { cancel->cancel(); };
    ASSERT_EQ(exporter.exportTo(dir.path(), cancel).state.kind, Kind::cancelled);
    const fs::path unfinished = dir.path() / "Holiday export (incomplete)";
    ASSERT_TRUE(fs::is_directory(unfinished));

    const auto found = Exporter::findUnfinishedExports(unfinished, "Holiday", 5.0, testsupport::fastPatience());
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().folder, unfinished);
    EXPECT_EQ(found->front().options, ExportOptions{});

    const auto outcome = testsupport::makeExporter(scan).exportTo(unfinished);
    ASSERT_TRUE(outcome.isFinished()) << outcome.summary();
    EXPECT_EQ(outcome.folder, dir.path() / "Holiday export");
}

TEST(ExporterTest, FindsUnfinishedExports) {
    TempDir dir;
    const fs::path d = dir.path();
    auto state = [](const fs::path& root, const std::string& plan) {
        fs::create_directories(root / ".snapwarden");
        testsupport::writeFile(root / ".snapwarden/state.json", Exporter::State{plan, "Holiday", 2, {}}.encode());
    };
    fs::create_directories(d / "Holiday export");
    state(d / "Holiday export (incomplete)", "A");
    state(d / "Holiday export 2 (incomplete)", "B");
    state(d / "Holiday exports (incomplete)", "C");   // a plain prefix test reports it too
    fs::create_directories(d / "Holiday export 3 (incomplete)");  // no state
    state(d / "elsewhere" / "x", "D");
    fs::create_directory_symlink(d / "elsewhere" / "x", d / "Holiday export 9 (incomplete)");
    const auto found = Exporter::findUnfinishedExports(d, "Holiday", 5.0, testsupport::fastPatience());
    ASSERT_TRUE(found);
    std::vector<std::string> plans;
    for (const auto& f : *found) plans.push_back(f.planID);
    EXPECT_EQ(plans, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(Exporter::findUnfinishedExports(d / "missing", "Holiday", 5.0)->size(), 0u);
}

TEST(ExporterTest, FolderHeldByAnotherRunEndsStalledAndWritesNothing) {
    TempDir dir;
    ExportLibrary lib(dir / "lib");
    fs::create_directories(dir / "dest");
    const fs::path root = dir / "dest" / "Holiday export (incomplete)";
    ASSERT_TRUE(Exporter::holdFolder(root.string()));
    const auto outcome = testsupport::makeExporter(lib.scan()).exportTo(dir / "dest");
    Exporter::releaseFolder(root.string());
    EXPECT_EQ(outcome.state.kind, Kind::stalled);
    EXPECT_EQ(outcome.folder, root);
    EXPECT_FALSE(fs::exists(root));
}

TEST(ExporterTest, PlaceNeverReplacesAndSetAsideCounts) {
    TempDir dir;
    testsupport::writeFile(dir / "a.part", "new");
    testsupport::writeFile(dir / "IMG.JPG", "old");
    EXPECT_EQ(Exporter::place(dir / "a.part", dir / "IMG.JPG"), EEXIST);
    EXPECT_EQ(testsupport::readFile(dir / "IMG.JPG"), "old");
    fs::create_symlink(dir / "nowhere", dir / "link.JPG");
    EXPECT_EQ(Exporter::place(dir / "a.part", dir / "link.JPG"), EEXIST);
    EXPECT_EQ(Exporter::place(dir / "a.part", dir / "free.JPG"), 0);
    EXPECT_EQ(testsupport::readFile(dir / "free.JPG"), "new");

    for (int n = 1; n <= 3; ++n) {
        testsupport::writeFile(dir / "IMG_0001.JPG", std::to_string(n));
        ASSERT_TRUE(Exporter::setAside(dir / "IMG_0001.JPG"));
    }
    EXPECT_EQ(testsupport::readFile(dir / "IMG_0001 (not used).JPG"), "1");
    EXPECT_EQ(testsupport::readFile(dir / "IMG_0001 (not used 2).JPG"), "2");
    EXPECT_EQ(testsupport::readFile(dir / "IMG_0001 (not used 3).JPG"), "3");
    testsupport::writeFile(dir / "noext", "x");
    ASSERT_TRUE(Exporter::setAside(dir / "noext"));
    EXPECT_TRUE(fs::exists(dir / "noext (not used)"));
}

TEST(ExporterTest, ReadBackHashesEveryByteInOrder) {
    // Sizes around the read-back's 1 MiB blocks: one block is hashed on the
    // reading thread, the rest on a thread of their own.
    TempDir dir;
    constexpr std::int64_t block = 1024 * 1024;
    const std::int64_t sizes[] = {0, 1, block - 1, block, block + 1, 5 * block + 12'345};
    for (const std::int64_t size : sizes) {
        SCOPED_TRACE(size);
        std::string bytes(static_cast<std::size_t>(size), '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        const fs::path file = dir / ("copy-" + std::to_string(size));
        testsupport::writeFile(file, bytes);
        const std::string hash = Exporter::sha256Hex(bytes);
        EXPECT_EQ(Exporter::readBack(file, hash, nullptr, nullptr).kind, Exporter::ReadBack::match);
        if (size == 0) continue;
        // One byte changed anywhere, the first or the last of a block alike, is found.
        for (const std::int64_t at : {std::int64_t(0), size / 2, size - 1, std::min(size - 1, block)}) {
            std::string altered = bytes;
            altered[static_cast<std::size_t>(at)] ^= 1;
            testsupport::writeFile(file, altered);
            EXPECT_EQ(Exporter::readBack(file, hash, nullptr, nullptr).kind, Exporter::ReadBack::mismatch) << at;
        }
    }
    const auto missing = Exporter::readBack(dir / "missing", Exporter::sha256Hex(""), nullptr, nullptr);
    EXPECT_EQ(missing.kind, Exporter::ReadBack::failed);
    EXPECT_EQ(missing.code, ENOENT);
    auto cancel = std::make_shared<CancelToken>();
    cancel->cancel();
    EXPECT_EQ(Exporter::readBack(dir / "copy-1", Exporter::sha256Hex("x"), nullptr, cancel).kind,
              Exporter::ReadBack::cancelled);
}

TEST(ExporterTest, ResumeAdoptsSetsAsideAndRechecks) {
    TempDir dir;
    ExportLibrary lib(dir / "lib");
    const auto scan = lib.scan();
    auto cancel = std::make_shared<CancelToken>();
    Exporter first = testsupport::makeExporter(scan);
    first.settings.hooks.afterItem = [cancel](int i) {
        if (i == 5) cancel->cancel();
    };
    fs::create_directories(dir / "dest");
    ASSERT_EQ(first.exportTo(dir / "dest", cancel).state.kind, Kind::cancelled);
    const fs::path root = dir / "dest" / "Holiday export (incomplete)";
    const auto journal = Exporter::readJournal(root);
    ASSERT_EQ(journal.done.size(), 6u);

    // Item 0: its copy was changed in place (same size): rechecked, copied again,
    // the stale file set aside. Item 1: its copy deleted. A stranger file sits
    // where a later item wants its name.
    const std::string summer1 = "Albums/Trips/Summer/IMG_0001.JPG";
    std::string changed = testsupport::readFile(root / summer1);
    changed[10] ^= 0x55;
    fs::remove(root / summer1);
    testsupport::writeFile(root / summer1, changed);
    fs::remove(root / "Albums/Trips/Summer/IMG_0002.HEIC");
    testsupport::writeFile(root / "Hidden/Secret.jpg", "a stranger");

    const auto outcome = testsupport::makeExporter(scan).exportTo(dir / "dest");
    ASSERT_TRUE(outcome.isFinished()) << outcome.summary();
    const fs::path done = dir / "dest" / "Holiday export";
    EXPECT_EQ(testsupport::readFile(done / "Albums/Trips/Summer/IMG_0001 (not used).JPG"), changed);
    EXPECT_EQ(testsupport::sha256OfFile(done / summer1), testsupport::sha256OfFile(done / "Albums/Family/IMG_0001.JPG"));
    EXPECT_TRUE(fs::exists(done / "Albums/Trips/Summer/IMG_0002.HEIC"));
    EXPECT_EQ(testsupport::readFile(done / "Hidden/Secret.jpg"), "a stranger");
    EXPECT_TRUE(fs::exists(done / "Hidden/Secret (2).jpg"));
    EXPECT_TRUE(fs::exists(done / "Hidden/Secret (2).xmp"));
    const std::string readMe = testsupport::readFile(done / "READ ME.txt");
    EXPECT_NE(readMe.find("1 items were saved under another name than the plan's"), std::string::npos) << readMe;
    EXPECT_NE(readMe.find("1 files from the earlier, unfinished run no longer matched"), std::string::npos);
    const std::string report = testsupport::readFile(done / "Snapwarden report.csv");
    EXPECT_NE(report.find("Hidden/Secret (2).jpg"), std::string::npos);
    EXPECT_EQ(report.find("(not used)"), std::string::npos);
}

// Items before the last 32 journal lines are not read back on a resume; their
// copies' recorded modification times still catch a copy altered since.
TEST(ExporterTest, ResumeCopiesAgainAnOlderCopyThatWasAltered) {
    TempDir dir;
    ExportLibrary lib(dir / "lib", 40);
    const auto scan = lib.scan();
    auto cancel = std::make_shared<CancelToken>();
    Exporter first = testsupport::makeExporter(scan);
    first.settings.hooks.afterItem = [cancel](int i) {
        if (i == 40) cancel->cancel();
    };
    fs::create_directories(dir / "dest");
    ASSERT_EQ(first.exportTo(dir / "dest", cancel).state.kind, Kind::cancelled);
    const fs::path root = dir / "dest" / "Holiday export (incomplete)";
    const auto journal = Exporter::readJournal(root);
    ASSERT_EQ(journal.done.size(), 41u);

    // A copy outside the re-read window, changed in place with its size kept.
    const Exporter::JournalFile* old = nullptr;
    for (const auto& [key, entry] : journal.done) {
        if (journal.recheck.count(key) || entry.files.empty()) continue;
        old = &entry.files.front();
        break;
    }
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->modified);
    const std::string path = old->path;
    const std::string sha = old->sha256;
    std::string changed = testsupport::readFile(root / path);
    changed[changed.size() / 2] ^= 0x55;
    {
        std::FILE* f = std::fopen((root / path).c_str(), "r+b");
        ASSERT_TRUE(f);
        std::fwrite(changed.data(), 1, changed.size(), f);
        std::fclose(f);
    }

    const auto outcome = testsupport::makeExporter(scan).exportTo(dir / "dest");
    ASSERT_TRUE(outcome.isFinished()) << outcome.summary();
    const fs::path done = dir / "dest" / "Holiday export";
    EXPECT_EQ(testsupport::sha256OfFile(done / path), sha);
    const std::string report = testsupport::readFile(done / "Snapwarden report.csv");
    EXPECT_NE(report.find(sha), std::string::npos);
    EXPECT_EQ(report.find(testsupport::sha256OfFile(done / (fs::path(path).parent_path() /
                                                            (fs::path(path).stem().string() + " (not used)" +
                                                             fs::path(path).extension().string())))),
              std::string::npos);
}

// Entries of older runs carry no modification time and still decode.
TEST(ExporterTest, JournalEntriesWithAndWithoutModificationTime) {
    Exporter::JournalEntry entry{"k", {{"a.jpg", 3, std::string(64, 'a'), 1'700'000'000'123'456'789}}, "a.xmp"};
    EXPECT_EQ(Exporter::JournalEntry::decode(entry.encode()), entry);
    entry.files[0].modified.reset();
    EXPECT_EQ(Exporter::JournalEntry::decode(entry.encode()), entry);
    EXPECT_EQ(entry.encode().find("modified"), std::string::npos);
}

TEST(ExporterTest, ReadErrorIsTriedOnceMoreThenLeftUnfinishedAndContinued) {
    TempDir dir;
    ExportLibrary lib(dir / "lib");
    const auto scan = lib.scan();
    fs::create_directories(dir / "dest");
    Exporter exporter = testsupport::makeExporter(scan);
    std::atomic<int> faults{0};
    exporter.settings.hooks.readFault = [&faults](const std::string& path, std::int64_t) -> std::optional<std::int32_t> {
        if (path.find(testsupport::uuidFor(2)) == std::string::npos) return std::nullopt;
        ++faults;
        return EIO;
    };
    const auto outcome = exporter.exportTo(dir / "dest");
    EXPECT_EQ(outcome.state, ExportOutcome::State::someNotRead(1)) << outcome.summary();
    EXPECT_GE(faults.load(), 2);  // once in order, once more at the end
    const fs::path root = dir / "dest" / "Holiday export (incomplete)";
    EXPECT_NE(testsupport::readFile(root / "READ ME - NOT FINISHED.txt").find("is not finished: 1 items"),
              std::string::npos);
    EXPECT_NE(testsupport::readFile(root / "Snapwarden report (not finished).csv").find("Could not read the file: " +
                                                                                        std::string(strerror(EIO))),
              std::string::npos);
    EXPECT_EQ(testsupport::readFile(root / ".snapwarden/try-last.txt"), "Albums/Trips/Summer/IMG_0002.xmp\n");

    const auto resumed = testsupport::makeExporter(scan).exportTo(dir / "dest");
    ASSERT_TRUE(resumed.isFinished()) << resumed.summary();
    EXPECT_TRUE(fs::exists(dir / "dest" / "Holiday export" / "Albums/Trips/Summer/IMG_0002.HEIC"));
}

TEST(ExporterTest, EightReadErrorsInARowStopTheExportAsFailingSource) {
    TempDir dir;
    ExportLibrary lib(dir / "lib", 10);
    fs::create_directories(dir / "dest");
    Exporter exporter = testsupport::makeExporter(lib.scan());
    exporter.settings.hooks.readFault = [](const std::string&, std::int64_t) -> std::optional<std::int32_t> {
        return EIO;
    };
    const auto outcome = exporter.exportTo(dir / "dest");
    EXPECT_EQ(outcome.state.kind, Kind::sourceFailing) << outcome.summary();
    const auto tryLast = Exporter::readTryLast(dir / "dest" / "Holiday export (incomplete)" / ".snapwarden");
    EXPECT_EQ(tryLast.size(), 8u);
}

TEST(ExporterTest, NamesTheDiskRefusesFallBackToPlainNames) {
    TempDir dir;
    ExportLibrary lib(dir / "lib");
    fs::create_directories(dir / "dest");
    const std::string longName(300, 'x');  // more than any Linux file system takes
    Exporter exporter = testsupport::makeExporter(lib.scan());
    exporter.settings.hooks.rewritePlan = [longName](ExportPlan plan) {
        auto rename = [&](std::string& path) {
            if (path.rfind("Albums/Family/", 0) == 0) path = "Albums/" + longName + path.substr(13);
            if (path == "Hidden/Secret.jpg") path = "Hidden/" + longName + ".jpg";
            if (path == "Hidden/Secret.xmp") path = "Hidden/" + longName + ".xmp";
        };
        for (auto& folder : plan.folders)
            if (folder == "Albums/Family") folder = "Albums/" + longName;
        for (auto& item : plan.items) {
            rename(item.sidecarRelativePath);
            for (auto& file : item.files) rename(file.relativePath);
        }
        return plan;
    };
    const auto outcome = exporter.exportTo(dir / "dest");
    ASSERT_TRUE(outcome.isFinished()) << outcome.summary();
    const fs::path root = dir / "dest" / "Holiday export";
    EXPECT_TRUE(fs::exists(root / "Folders with names this disk refused/Folder 1/IMG_0001.JPG"));
    EXPECT_TRUE(fs::exists(root / "Folders with names this disk refused/Folder 1/Clip.MOV"));
    const std::string uuid = testsupport::uuidFor(4);
    EXPECT_TRUE(fs::exists(root / "Hidden" / (uuid + ".jpg")));
    EXPECT_TRUE(fs::exists(root / "Hidden" / (uuid + ".xmp")));
    const std::string readMe = testsupport::readFile(root / "READ ME.txt");
    EXPECT_NE(readMe.find("1 album folders had names this disk refuses."), std::string::npos) << readMe;
    // The hidden photo and the two in the replaced folder.
    EXPECT_NE(readMe.find("3 items were saved under another name than the plan's"), std::string::npos) << readMe;
}

TEST(ExporterTest, WriteErrorClassification) {
    TempDir dir;
    const VolumeWatch here(dir.path());
    const VolumeWatch gone(dir / "never-there");
    const auto tuning = testsupport::fastTuning();
    EXPECT_EQ(Exporter::classifyWriteError(ENOSPC, gone, nullptr, tuning), ExportOutcome::State::of(Kind::destinationFull));
    EXPECT_EQ(Exporter::classifyWriteError(EDQUOT, gone, nullptr, tuning), ExportOutcome::State::of(Kind::destinationFull));
    EXPECT_EQ(Exporter::classifyWriteError(EIO, gone, nullptr, tuning), ExportOutcome::State::of(Kind::destinationGone));
    EXPECT_EQ(Exporter::classifyWriteError(EIO, here, nullptr, tuning),
              ExportOutcome::State::failed(std::string("writing failed: ") + std::strerror(EIO)));
}

TEST(ExporterTest, StopBeforeAnythingAndInsideACopy) {
    TempDir dir;
    ExportLibrary lib(dir / "lib");
    const auto scan = lib.scan();
    {
        TempDir dest;
        auto cancel = std::make_shared<CancelToken>();
        cancel->cancel();
        const auto outcome = testsupport::makeExporter(scan).exportTo(dest.path(), cancel);
        EXPECT_EQ(outcome.state.kind, Kind::cancelled);
        EXPECT_EQ(outcome.exportedItems, 0);
        EXPECT_TRUE(fs::exists(dest / "Holiday export (incomplete)" / "READ ME - NOT FINISHED.txt"));
        EXPECT_TRUE(testsupport::makeExporter(scan).exportTo(dest.path()).isFinished());
    }
    {
        TempDir dest;
        auto cancel = std::make_shared<CancelToken>();
        Exporter exporter = testsupport::makeExporter(scan);
        exporter.settings.hooks.afterChunk = [cancel](std::int64_t written) {
            if (written >= 1'048'576) cancel->cancel();  // inside the first copy of more than a chunk
        };
        const auto outcome = exporter.exportTo(dest.path(), cancel);
        EXPECT_EQ(outcome.state.kind, Kind::cancelled);
        const fs::path root = dest / "Holiday export (incomplete)";
        EXPECT_TRUE(fs::is_empty(root / ".snapwarden" / "tmp"));  // the unfinished copy is gone
        EXPECT_TRUE(fs::exists(root / "Snapwarden report (not finished).csv"));
        EXPECT_TRUE(testsupport::makeExporter(scan).exportTo(dest.path()).isFinished());
    }
}

TEST(ExporterTest, NeverWritesThroughALinkInTheExportFolder) {
    TempDir dir;
    ExportLibrary lib(dir / "lib");
    const auto scan = lib.scan();
    auto cancel = std::make_shared<CancelToken>();
    Exporter first = testsupport::makeExporter(scan);
    first.settings.hooks.afterItem = [cancel](int) { cancel->cancel(); };
    fs::create_directories(dir / "dest");
    ASSERT_EQ(first.exportTo(dir / "dest", cancel).state.kind, Kind::cancelled);
    const fs::path root = dir / "dest" / "Holiday export (incomplete)";

    // Someone replaced an album folder with a link to a folder elsewhere.
    fs::create_directories(dir / "elsewhere");
    fs::remove_all(root / "Albums/Trips");
    fs::create_directory_symlink(dir / "elsewhere", root / "Albums/Trips");
    const auto outcome = testsupport::makeExporter(scan).exportTo(dir / "dest");
    EXPECT_EQ(outcome.state, ExportOutcome::State::cannotStart(
                                 "\"Holiday export (incomplete)\" holds a link where a folder should be, so "
                                 "Snapwarden does not write through it. Choose another folder"));
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// On a shared destination another user can make an unfinished export of the
// same plan (its identifier is computed from the library alone), with links
// inside. It is never continued: the run starts a folder of its own, and
// nothing outside that folder is written or removed.
TEST(ExporterTest, AForeignUnfinishedFolderIsNeverContinued) {
    TempDir dir;
    ExportLibrary lib(dir / "lib");
    const auto scan = lib.scan();
    auto cancel = std::make_shared<CancelToken>();
    Exporter first = testsupport::makeExporter(scan);
    first.settings.hooks.afterItem = [cancel](int) { cancel->cancel(); };
    fs::create_directories(dir / "dest");
    ASSERT_EQ(first.exportTo(dir / "dest", cancel).state.kind, Kind::cancelled);
    const fs::path foreign = dir / "dest" / "Holiday export (incomplete)";

    // The victim's folders: an album folder and the hidden temporary folder
    // of the planted export lead there.
    fs::create_directories(dir / "victim" / "autostart");
    testsupport::writeFile(dir / "victim" / "keep.txt", "mine");
    fs::remove_all(foreign / "Albums/Trips");
    fs::create_directory_symlink(dir / "victim" / "autostart", foreign / "Albums/Trips");
    fs::remove_all(foreign / ".snapwarden/tmp");
    fs::create_directory_symlink(dir / "victim", foreign / ".snapwarden/tmp");
    const auto victimBefore = testsupport::treeContents(dir / "victim", true);

    struct Case {
        const char* why;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"writable by others", [&] { fs::permissions(foreign, fs::perms::all); }},
        {"another user's", [&] {
             fs::permissions(foreign, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
             if (::geteuid() == 0) {
                 ASSERT_EQ(::lchown(foreign.c_str(), testsupport::unprivilegedUid(), testsupport::unprivilegedGid()),
                           0);
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        if (std::string(c.why) == "another user's" && ::geteuid() != 0) continue;  // only root can give it away
        c.make();
        EXPECT_FALSE(Exporter::isOursToContinue(foreign, false));
        EXPECT_FALSE(Exporter::isOursToContinue(foreign, true));  // a link is no folder, whoever owns it
        const auto outcome = testsupport::makeExporter(scan).exportTo(dir / "dest");
        ASSERT_TRUE(outcome.isFinished()) << outcome.summary();
        EXPECT_EQ(outcome.folder, dir / "dest" / "Holiday export 2");
        EXPECT_EQ(testsupport::treeContents(dir / "victim", true), victimBefore);
        fs::remove_all(dir / "dest" / "Holiday export 2");
    }
}

// Links put into the library between the scan and the export: the library
// folder itself swapped for a link stops the start; a folder inside it
// swapped for a link to files elsewhere is never followed.
TEST(ExporterTest, LinksSwappedIntoTheLibraryAfterTheScanAreNeverFollowed) {
    TempDir dir;
    ExportLibrary lib(dir / "lib");
    const auto scan = lib.scan();
    ASSERT_TRUE(scan.libraryFolder);
    const fs::path library = lib.path();

    // Elsewhere: files with the names of the library's originals.
    const fs::path elsewhere = dir / "elsewhere";
    for (const auto& entry : fs::recursive_directory_iterator(library / "originals")) {
        const fs::path relative = fs::relative(entry.path(), library / "originals");
        if (entry.is_directory()) {
            fs::create_directories(elsewhere / relative);
        } else {
            testsupport::writeFile(elsewhere / relative, "not from the library");
        }
    }

    // The whole library folder swapped for a link to a look-alike.
    const fs::path lookAlike = dir / "look-alike.photoslibrary";
    testsupport::copyTree(library, lookAlike);
    fs::remove_all(lookAlike / "originals");
    testsupport::copyTree(elsewhere, lookAlike / "originals");
    fs::rename(library, dir / "moved.photoslibrary");
    fs::create_directory_symlink(lookAlike, library);
    fs::create_directories(dir / "dest");
    auto outcome = testsupport::makeExporter(scan).exportTo(dir / "dest");
    EXPECT_EQ(outcome.state, ExportOutcome::State::cannotStart("the library's folder is no longer the one that was "
                                                               "scanned. Scan the library again first"));
    EXPECT_TRUE(fs::is_empty(dir / "dest"));
    fs::remove(library);
    fs::rename(dir / "moved.photoslibrary", library);

    // A folder of originals swapped for a link to the files elsewhere.
    std::string swapped;
    for (const auto& entry : fs::directory_iterator(library / "originals")) {
        if (!entry.is_directory()) continue;
        swapped = entry.path().filename().string();
        fs::rename(entry.path(), dir / "kept-aside");
        fs::create_directory_symlink(elsewhere / swapped, entry.path());
        break;
    }
    ASSERT_FALSE(swapped.empty());
    outcome = testsupport::makeExporter(scan).exportTo(dir / "dest");
    ASSERT_TRUE(outcome.folder);
    for (const auto& entry : fs::recursive_directory_iterator(*outcome.folder)) {
        if (entry.is_regular_file()) {
            EXPECT_NE(testsupport::readFile(entry.path()), "not from the library") << entry.path();
        }
    }
    EXPECT_GT(outcome.skipped.size(), 0u);
}

// A folder of the export swapped for a link while the run goes on: nothing is
// placed through it.
TEST(ExporterTest, AFolderSwappedForALinkDuringTheRunIsNeverWrittenThrough) {
    TempDir dir;
    ExportLibrary lib(dir / "lib", 6);
    const auto scan = lib.scan();
    fs::create_directories(dir / "dest");
    fs::create_directories(dir / "victim");
    testsupport::writeFile(dir / "victim" / "keep.txt", "mine");
    const fs::path root = dir / "dest" / "Holiday export (incomplete)";
    Exporter exporter = testsupport::makeExporter(scan);
    bool swapped = false;
    exporter.settings.hooks.afterItem = [&](int) {
        if (swapped || !fs::is_directory(root / "Albums/Family")) return;
        fs::rename(root / "Albums/Family", dir / "family-aside");
        fs::create_directory_symlink(dir / "victim", root / "Albums/Family");
        swapped = true;
    };
    const auto outcome = exporter.exportTo(dir / "dest");
    ASSERT_TRUE(swapped);
    EXPECT_FALSE(outcome.isFinished()) << outcome.summary();
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "victim")) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"keep.txt"});
    EXPECT_EQ(testsupport::readFile(dir / "victim" / "keep.txt"), "mine");
}

TEST(ExporterTest, ASilentFileIsTriedOnceMoreThenLeftOut) {
    TempDir dir;
    ExportLibrary lib(dir / "lib");
    fs::create_directories(dir / "dest");
    Exporter exporter = testsupport::makeExporter(lib.scan());
    exporter.tuning.copyLimit = 0.2;
    const std::string silent = testsupport::uuidFor(6);  // the video
    exporter.settings.hooks.readFault = [silent](const std::string& path, std::int64_t) -> std::optional<std::int32_t> {
        if (path.find(silent) != std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(600));
        return std::nullopt;
    };
    const auto outcome = exporter.exportTo(dir / "dest");
    EXPECT_EQ(outcome.state, ExportOutcome::State::someNotRead(1)) << outcome.summary();
    ASSERT_EQ(outcome.skipped.size(), 2u);  // the missing original, and the silent file
    EXPECT_EQ(outcome.skipped.front().reason,
              "The disk stopped answering on this file, also when it was tried again. Run the export again to try it");
    EXPECT_NE(std::find(outcome.notes.begin(), outcome.notes.end(),
                        "The disk stopped answering on 1 files, also when they were tried again, and the export went "
                        "on without them. The report names them. Run the export again to try them."),
              outcome.notes.end());
    EXPECT_EQ(outcome.exportedItems, 7);
}

TEST(ExporterTest, GivenUpRunKeepsItsFolderUntilItReturns) {
    TempDir dir;
    ExportLibrary lib(dir / "lib");
    const auto scan = lib.scan();
    fs::create_directories(dir / "dest");
    auto release = std::make_shared<std::atomic<bool>>(false);
    Exporter stuck = testsupport::makeExporter(scan);
    stuck.settings.stallTimeout = 0.3;
    stuck.settings.hooks.afterItem = [release](int i) {
        while (i == 1 && !release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    const auto given = stuck.exportTo(dir / "dest");
    const fs::path root = dir / "dest" / "Holiday export (incomplete)";
    EXPECT_EQ(given.state.kind, Kind::stalled);
    EXPECT_EQ(given.folder, root);

    // The abandoned run still holds its folder.
    const auto second = testsupport::makeExporter(scan).exportTo(dir / "dest");
    EXPECT_EQ(second.state.kind, Kind::stalled);
    EXPECT_EQ(second.folder, root);

    // Once it returns (writing nothing more), the folder is continued.
    release->store(true);
    for (int i = 0; i < 500 && !Exporter::holdFolder(root.string()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Exporter::releaseFolder(root.string());
    EXPECT_FALSE(fs::exists(root / "Snapwarden report (not finished).csv"));
    const auto third = testsupport::makeExporter(scan).exportTo(dir / "dest");
    EXPECT_TRUE(third.isFinished()) << third.summary();
}
