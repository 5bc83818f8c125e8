/*
 * Exercises the CSV export report. Report::field escapes each value, and write lays out a header
 * plus one line per copied file or skipped photo. The result is read back by Python's csv module
 * through runProgram, to show that a strict reader accepts it. Every write stages through the
 * .snapwarden/tmp folder, which must be empty afterwards, and a failed write leaves any earlier
 * report untouched. Failures surface as Report::WriteError with an errno code, or 0 when a
 * given-up Heartbeat stops the writing.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "photo-engine/export/ExportReport.h"
#include "photo-engine/export/XMPWriter.h"
#include "platform/ChildProcess.h"
#include "support/ScanResultBuilder.h"
#include "support/TempDir.h"

using namespace snapwarden;
using testsupport::ScanResultBuilder;
namespace fs = std::filesystem;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Reads a CSV file back with Python's csv module, as a spreadsheet importer
// would: the byte order mark must be there once, and line ends are CR LF.
Rows readWithPython(const fs::path& file) {
    // The script checks the raw bytes first, then decodes with utf-8-sig so the mark is stripped.
    // csv.reader in strict mode rejects malformed quoting, and the rows are printed as JSON for
    // the test to parse.
    const char* script = R"PY(
import csv, json, sys
data = open(sys.argv[1], 'rb').read()
assert data.startswith(b'\xef\xbb\xbf'), 'no byte order mark'
assert not data[3:].startswith(b'\xef\xbb\xbf'), 'two byte order marks'
assert data.endswith(b'\r\n'), 'last line without CR LF'
with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:
    print(json.dumps(list(csv.reader(f, strict=True))))
)PY";
    // searchPath lets python3 be found on PATH; stderr is captured so a failed Python assertion
    // shows its message in the test output.
    platform::RunOptions options;
    options.argv = {"python3", "-c", script, file.string()};
    options.searchPath = true;
    options.captureStderr = true;
    platform::RunResult result = platform::runProgram(options);
    EXPECT_TRUE(result.started) << result.error;
    EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err;
    // On failure an empty row list is returned, so the callers' size checks fail instead of
    // parsing partial output.
    if (!result.exited || result.exitStatus != 0) return {};
    return nlohmann::json::parse(result.out).get<Rows>();
}

// Each Fixture gets its own temp folder with the staging folder created up front, since write is
// handed that path and expects it to exist.
struct Fixture {
    testsupport::TempDir dir{"report"};
    fs::path tmp = dir / ".snapwarden/tmp";
    Fixture() { fs::create_directories(tmp); }
    fs::path report() const { return dir / Report::finishedName; }
};

// The header as Python splits it: sixteen columns, indexed in the rows below as 0 status, 10
// size_bytes, 11 sha256 and 14 reason.
std::vector<std::string> header() {
    return {"status",   "file",     "album",  "original_name", "date_created", "favourite", "hidden",       "caption",
            "keywords", "people",   "size_bytes", "sha256",    "sidecar",      "details_lost", "reason", "uuid"};
}

}  // namespace

TEST(ExportReport, FieldRule) {
    struct Case {
        std::string in, out;
    };
    // A value starting with =, -, +, @, tab or CR gets a leading quote so a spreadsheet does not
    // take it as a formula. The same applies to each part after a semicolon, leading spaces
    // included, so "beach; =1+1" becomes "beach;' =1+1". Values with a semicolon, comma, quote, CR
    // or newline are wrapped in double quotes with inner quotes doubled. Bytes that are not valid
    // UTF-8 become U+FFFD.
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"", ""},
        {"=SUM(A1)", "'=SUM(A1)"},
        {"-5", "'-5"},
        {"+1", "'+1"},
        {"@cmd", "'@cmd"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"beach; =1+1", "\"beach;' =1+1\""},
        {"a;b", "\"a;b\""},
        {"=a; -b;c;  @d", "\"'=a;' -b;c;'  @d\""},
        {"a;", "\"a;\""},
        {"a, b", "\"a, b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"x=1", "x=1"},
        {std::string("bad\xff", 4), "bad\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(Report::field(c.in), c.out) << c.in;
}

TEST(ExportReport, EmptyExportWritesTheHeader) {
    Fixture f;
    ScanResultBuilder b;
    // With no rows and no skips the file holds only the byte order mark, the header and CR LF.
    Report::write(f.dir.path(), Report::finishedName, f.tmp, {}, {}, b.build().snapshot, b.build().originals, nullptr);
    EXPECT_EQ(testsupport::readFile(f.report()), "\xEF\xBB\xBF" + std::string(Report::header) + "\r\n");
    EXPECT_TRUE(fs::is_empty(f.tmp));
    Rows rows = readWithPython(f.report());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], header());
}

TEST(ExportReport, RoundTripThroughPythonsCSVReader) {
    ScanResultBuilder b;
    // The name mixes a quote, a comma and CR LF, so the original_name column must survive quoting
    // unchanged.
    Asset& live = b.livePhoto(1, "Tr\"ip, 1\r\nlive.HEIC", testsupport::utcDate(2021, 7, 4, 18, 30));
    live.timeZoneOffset = -4 * 3600;
    live.caption = "He said \"hi\", then\nleft";
    live.keywords = {"beach", "=1+1"};
    live.people = {"Ann, B", "Bo"};
    live.isFavorite = true;
    // These show up in the details_lost column as "albums; caption".
    live.lostDetails = {Asset::LostDetail::caption, Asset::LostDetail::albums};
    b.photo(2, "small.jpg");
    b.smallerCopyOnly(2);
    Asset& skipped = b.photo(3, "bad\nname,\".jpg");
    skipped.isHidden = true;
    const LibraryScanResult scan = b.build();

    PlannedItem liveItem;
    liveItem.assetPK = 1;
    liveItem.albumPath = "Travel / Trip, \"best\"";
    liveItem.sidecarRelativePath = "Albums/Travel/Trip, -best-/Tr-ip, 1 live.xmp";
    // A ReportRow holds the planned item, one hash, path and size per file, and the sidecar path;
    // the Live Photo's two files become two lines that share every other column.
    ReportRow liveRow{liveItem,
                      {std::string(64, 'a'), std::string(64, 'b')},
                      {"Albums/Travel/Trip, -best-/Tr-ip, 1 live.HEIC", "Albums/Travel/Trip, -best-/Tr-ip, 1 live.mov"},
                      {1000, 3000},
                      liveItem.sidecarRelativePath};
    PlannedItem smallItem;
    smallItem.assetPK = 2;
    smallItem.isSmallerCopy = true;
    smallItem.sizeDiffers = true;
    smallItem.sidecarRelativePath = "Not in any album/Unknown date/small (smaller copy).xmp";
    // Taken from a journal without hashes for its files.
    ReportRow smallRow{smallItem, {}, {"Not in any album/Unknown date/small (smaller copy).jpeg"}, {200},
                       smallItem.sidecarRelativePath};
    // Photo 3 is in the snapshot, so its hidden flag and uuid are filled in; 99 is not, so those
    // columns fall back to empty or "no".
    std::vector<SkippedItem> skips = {{3, "bad\nname,\".jpg", {"Travel / Trip, \"best\"", "Other"}, "Hidden, left out by your choice"},
                                      {99, "gone.jpg", {}, "Left out by your choice"}};

    Fixture f;
    Report::write(f.dir.path(), Report::finishedName, f.tmp, {liveRow, smallRow}, skips, scan.snapshot,
                  scan.originals, nullptr);
    Rows rows = readWithPython(f.report());
    ASSERT_EQ(rows.size(), 6u);  // header, two lines of the Live Photo, one smaller copy, two skipped
    EXPECT_EQ(rows[0], header());

    // The date column is the XMP timestamp with the asset's -4 hour offset, built the same way
    // here instead of being written as a literal.
    const std::string date = XMPWriter::timestamp(*scan.snapshot.assets[0].dateCreated, -4 * 3600);
    const std::string uuid1 = ScanResultBuilder::uuidFor(1);
    const std::vector<std::string> firstLive = {
        "original", liveRow.paths[0], "Travel / Trip, \"best\"", "Tr\"ip, 1\r\nlive.HEIC", date, "yes", "no",
        "He said \"hi\", then\nleft", "beach;' =1+1", "Ann, B; Bo", "1000", std::string(64, 'a'),
        liveItem.sidecarRelativePath, "albums; caption", "", uuid1};
    EXPECT_EQ(rows[1], firstLive);
    std::vector<std::string> secondLive = firstLive;
    secondLive[1] = liveRow.paths[1];
    secondLive[10] = "3000";
    secondLive[11] = std::string(64, 'b');
    EXPECT_EQ(rows[2], secondLive);

    // The status is smaller_copy and the hash is empty because none was given. The reason is the
    // originals entry's status text, and the album is empty because the item has none.
    const std::vector<std::string> small = {
        "smaller_copy", smallRow.paths[0], "", "small.jpg", "", "no", "no", "", "", "", "200", "",
        smallItem.sidecarRelativePath, "", scan.originals.entry(2)->statusText(), ScanResultBuilder::uuidFor(2)};
    EXPECT_EQ(rows[3], small);
    // Guards against the reason check passing only because both sides are empty.
    EXPECT_FALSE(scan.originals.entry(2)->statusText().empty());

    const std::vector<std::string> notSaved = {
        "not_saved", "", "Travel / Trip, \"best\"; Other", "bad\nname,\".jpg", "", "no", "yes", "", "", "", "", "", "",
        "", "Hidden, left out by your choice", ScanResultBuilder::uuidFor(3)};
    EXPECT_EQ(rows[4], notSaved);
    // A photo the snapshot does not hold: its columns are empty, "no" and "no".
    const std::vector<std::string> unknown = {"not_saved", "", "", "gone.jpg", "", "no", "no", "", "", "", "", "", "",
                                              "", "Left out by your choice", ""};
    EXPECT_EQ(rows[5], unknown);
    EXPECT_TRUE(fs::is_empty(f.tmp));
}

TEST(ExportReport, StatusOfCopiedFiles) {
    ScanResultBuilder b;
    b.photo(1, "a.jpg");
    b.photo(2, "b.jpg");
    // partnerMissing gives entry 2 a status text, which becomes the reason even for a plain
    // original.
    b.entry(2).partnerMissing = true;
    const LibraryScanResult scan = b.build();
    PlannedItem differs;
    differs.assetPK = 1;
    differs.sizeDiffers = true;
    PlannedItem plain;
    plain.assetPK = 2;
    Fixture f;
    Report::write(f.dir.path(), Report::unfinishedName, f.tmp,
                  {{differs, {}, {"x/a.jpg"}, {1}, "x/a.xmp"}, {plain, {}, {"x/b.jpg"}, {1}, "x/b.xmp"}}, {},
                  scan.snapshot, scan.originals, nullptr);
    Rows rows = readWithPython(f.dir / Report::unfinishedName);
    ASSERT_EQ(rows.size(), 3u);
    // sizeDiffers turns the status into original_size_differs, with no reason text.
    EXPECT_EQ(rows[1][0], "original_size_differs");
    EXPECT_EQ(rows[1][14], "");
    EXPECT_EQ(rows[2][0], "original");
    EXPECT_EQ(rows[2][14], scan.originals.entry(2)->statusText());  // a missing partner is named
}

TEST(ExportReport, GivenUpWatchStopsWithinAThousandLines) {
    ScanResultBuilder b;
    const LibraryScanResult scan = b.build();
    auto skipsOf = [](int n) {
        std::vector<SkippedItem> skips;
        for (int i = 0; i < n; ++i) skips.push_back({i, "x.jpg", {}, "Left out by your choice"});
        return skips;
    };
    auto beat = std::make_shared<Heartbeat>();
    // Given up before either write, so only the number of lines decides whether write notices.
    beat->giveUp();
    Fixture f;
    // 999 lines with the header: no look at the heartbeat yet.
    Report::write(f.dir.path(), Report::finishedName, f.tmp, {}, skipsOf(998), scan.snapshot, scan.originals, beat);
    EXPECT_EQ(readWithPython(f.report()).size(), 999u);
    const std::string before = testsupport::readFile(f.report());
    try {
        Report::write(f.dir.path(), Report::finishedName, f.tmp, {}, skipsOf(999), scan.snapshot, scan.originals,
                      beat);
        FAIL() << "no error";
    } catch (const Report::WriteError& e) {
        // A stop through the heartbeat reports code 0 rather than an errno.
        EXPECT_EQ(e.code(), 0);
    }
    // The partial file in tmp is removed even though the stop came part-way through.
    EXPECT_TRUE(fs::is_empty(f.tmp));
    EXPECT_EQ(testsupport::readFile(f.report()), before);  // the earlier report stays
}

TEST(ExportReport, FailuresLeaveNothingAndKeepTheirErrorNumber) {
    ScanResultBuilder b;
    const LibraryScanResult scan = b.build();
    Fixture f;
    try {
        // A staging folder that does not exist fails with ENOENT, and the message includes the
        // system's text for that error.
        Report::write(f.dir.path(), Report::finishedName, f.dir / "no such folder", {}, {}, scan.snapshot,
                      scan.originals, nullptr);
        FAIL() << "no error";
    } catch (const Report::WriteError& e) {
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_NE(e.message().find(std::strerror(ENOENT)), std::string::npos);
    }
    // Nothing is created at the final name.
    EXPECT_FALSE(fs::exists(f.report()));

    // A disk that takes no more: the file-size limit makes writes fail the
    // way a full disk does, part-way through the report.
    testsupport::writeFile(f.report(), "earlier report");
    std::vector<SkippedItem> skips;
    // 30000 lines of more than 60 bytes each go past the 1,500,000-byte limit set below, so the
    // failure comes part-way through.
    for (int i = 0; i < 30000; ++i) skips.push_back({i, std::string(60, 'n'), {}, "Left out by your choice"});
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    // SIGXFSZ is ignored so that going over the limit makes the write fail with EFBIG instead of
    // killing the test process; the old handler is kept for restoring.
    sigaction(SIGXFSZ, &ignore, &saved);
    struct rlimit oldLimit {};
    getrlimit(RLIMIT_FSIZE, &oldLimit);
    struct rlimit small = oldLimit;
    small.rlim_cur = 1'500'000;
    // Only the soft limit is lowered, so it can be raised back afterwards.
    setrlimit(RLIMIT_FSIZE, &small);
    int code = -1;
    try {
        Report::write(f.dir.path(), Report::finishedName, f.tmp, {}, skips, scan.snapshot, scan.originals, nullptr);
    } catch (const Report::WriteError& e) {
        code = e.code();
    }
    // Limit and handler are restored before any check, so later tests run with normal limits.
    setrlimit(RLIMIT_FSIZE, &oldLimit);
    sigaction(SIGXFSZ, &saved, nullptr);
    EXPECT_EQ(code, EFBIG);
    EXPECT_TRUE(fs::is_empty(f.tmp));
    // The earlier report survives: the final file is replaced only once the whole report has been
    // written.
    EXPECT_EQ(testsupport::readFile(f.report()), "earlier report");
}
