// Copies of the exported attachments: names, hashes, what is left out and
// when the copying stops.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "BundleTestTools.h"
#include "exhibit-engine/bundle/AttachmentCopy.h"
#include "exhibit-engine/bundle/ExportError.h"
#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/whatsapp/ExportHasher.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace courtleaf;
namespace bx = courtleaf::BundleExporter;

namespace {

// Builds a message with no text from a fixed sender, carrying the given attachments in order.
Message messageWith(std::string id, platform::Date date, std::vector<Attachment> attachments) {
    Message m;
    m.id = std::move(id);
    m.date = date;
    m.sender = Participant{"+15550100", "Ann", false};
    m.attachments = std::move(attachments);
    return m;
}

// Every attachment declares type image/jpeg and size 99; that 99 is the byteCount a record keeps
// when nothing is copied.
Attachment fileAttachment(std::string id, std::string name, std::optional<fs::path> file) {
    return Attachment(std::move(id), std::move(name), "image/jpeg", 99, std::move(file), true);
}

// Restores the umask when it ends.
struct Umask {
    mode_t previous;
    explicit Umask(mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }
};

}  // namespace

// The used set and the next counters persist across calls and match names case-insensitively: a
// second "photo.jpg" gets " (2)" before the extension, and "PHOTO.JPG" then takes " (3)" from the
// same counter. A name without an extension gets the suffix at its end.
TEST(AttachmentCopy, UniqueNamesIgnoreCase) {
    std::set<std::string> used;
    std::map<std::string, int> next;
    EXPECT_EQ(bx::uniqueName("2024-03-01 101500 photo.jpg", used, next), "2024-03-01 101500 photo.jpg");
    EXPECT_EQ(bx::uniqueName("2024-03-01 101500 photo.jpg", used, next), "2024-03-01 101500 photo (2).jpg");
    EXPECT_EQ(bx::uniqueName("2024-03-01 101500 PHOTO.JPG", used, next), "2024-03-01 101500 PHOTO (3).JPG");
    EXPECT_EQ(bx::uniqueName("note", used, next), "note");
    EXPECT_EQ(bx::uniqueName("NOTE", used, next), "NOTE (2)");
}

TEST(AttachmentCopy, CopiesHashesAndLeavesOutWhatCannotBeCopied) {
    testsupport::TempDir dir;
    // With umask 027 the copied file is expected to end up 0640.
    Umask mask(027);
    fs::create_directories(dir / "src");
    testsupport::writeFile(dir / "src/photo.jpg", "jpeg bytes");
    testsupport::writeFile(dir / "src/other.jpg", "other bytes");
    testsupport::writeFile(dir / "src/hidden.jpg", "secret");
    // The symlink, directory, FIFO, missing file and file-less attachment each stand for a source
    // that must be left out rather than copied.
    fs::create_symlink(dir / "src/photo.jpg", dir / "src/link.jpg");
    fs::create_directories(dir / "src/folder.jpg");
    ASSERT_EQ(::mkfifo((dir / "src/fifo.jpg").c_str(), 0644), 0);

    const auto at = bundletest::wallClock("Europe/Berlin", 2024, 3, 1, 10, 15, 0);
    BundleRequest request;
    request.options.timeZone = ZoneRef::named("Europe/Berlin");
    request.selection.messages = {
        messageWith("m1", at,
                    {fileAttachment("a1", "photo.jpg", dir / "src/photo.jpg"),
                     fileAttachment("a2", "PHOTO.JPG", dir / "src/other.jpg"),
                     fileAttachment("a3", "link.jpg", dir / "src/link.jpg"),
                     fileAttachment("a4", "folder.jpg", dir / "src/folder.jpg"),
                     fileAttachment("a5", "gone.jpg", dir / "src/gone.jpg"),
                     fileAttachment("a6", "../x/report?.pdf", std::nullopt)}),
        messageWith("m2", at, {fileAttachment("h1", "hidden.jpg", dir / "src/hidden.jpg")}),
    };
    // This redaction hides the whole of m2, so none of its attachments may appear in the records.
    request.redactions = {Redaction("m2", {}, false, true)};
    // The FIFO comes through the caller's own file function: no hang.
    request.materialize = [&](const Attachment& a) -> std::optional<fs::path> {
        if (a.id == "a6") return dir / "src/fifo.jpg";
        if (a.id == "a5") throw std::runtime_error("not extracted");
        return a.localURL;
    };
    fs::create_directories(dir / "out/Chat - 2024-03-01");
    const auto records = bx::copyAttachments(request, dir / "out/Chat - 2024-03-01");

    // Six records, one for each of m1's attachments, whether or not a copy was made.
    ASSERT_EQ(records.size(), 6u);  // nothing of the hidden message
    for (const auto& r : records) EXPECT_NE(r.messageID, "m2");
    // A copy's name is the message time in the request's zone, 10:15 Berlin as "2024-03-01
    // 101500", then the display name.
    EXPECT_EQ(records[0].relativePath, "Attachments/2024-03-01 101500 photo.jpg");
    EXPECT_EQ(records[0].sha256, ExportHasher::sha256Data(std::string_view("jpeg bytes")));
    EXPECT_EQ(records[0].byteCount, 10);
    EXPECT_EQ(records[1].relativePath, "Attachments/2024-03-01 101500 PHOTO (2).JPG");
    EXPECT_EQ(records[1].displayName, "PHOTO.JPG");
    // The symlink, directory, throwing and FIFO cases all come back with no path and no hash.
    for (std::size_t i = 2; i < records.size(); ++i) {
        EXPECT_FALSE(records[i].relativePath) << i;
        EXPECT_FALSE(records[i].sha256) << i;
        EXPECT_EQ(records[i].byteCount, 99) << i;  // the source's own size
    }
    const fs::path copies = dir / "out/Chat - 2024-03-01/Attachments";
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(copies)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"2024-03-01 101500 photo.jpg", "2024-03-01 101500 PHOTO (2).JPG"}));
    struct stat st {};
    ASSERT_EQ(::stat((copies / "2024-03-01 101500 photo.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(testsupport::readFile(copies / "2024-03-01 101500 PHOTO (2).JPG"), "other bytes");

    // Without any file there is no folder at all.
    request.selection.messages = {messageWith("m1", at, {fileAttachment("a5", "gone.jpg", dir / "src/gone.jpg")})};
    request.materialize = nullptr;
    fs::create_directories(dir / "empty");
    EXPECT_EQ(bx::copyAttachments(request, dir / "empty").size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "empty/Attachments"));
}

// Runs the copier with a 100-character folder name and display names that are empty after cleaning
// or very long.
TEST(AttachmentCopy, NamesUnderALongFolderAndDisplayNamesThatCleanToNothing) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "f", "x");
    const auto at = bundletest::wallClock("UTC", 2024, 3, 1, 10, 15, 0);
    BundleRequest request;
    const std::string longName = std::string(300, 'n') + ".jpeg";
    request.selection.messages = {messageWith(
        "m", at, {fileAttachment("a", "???", dir / "f"), fileAttachment("b", longName, dir / "f")})};
    const fs::path folder = dir / std::string(100, 'F');
    fs::create_directories(folder);
    const auto records = bx::copyAttachments(request, folder);
    ASSERT_EQ(records.size(), 2u);
    // A name that cleans to nothing falls back to "attachment" after the timestamp.
    EXPECT_EQ(records[0].relativePath, "Attachments/2024-03-01 101500 attachment");
    // 119 - 100 is below the floor of 24 units.
    EXPECT_EQ(records[1].relativePath, "Attachments/2024-03-01 101500 " + std::string(19, 'n') + ".jpeg");
}

// Five hidden and twenty shown attachments make 25 in all. Hidden ones are skipped for copying but
// still count toward progress.
TEST(AttachmentCopy, ProgressCountsHiddenAttachments) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "f", "x");
    const auto at = bundletest::wallClock("UTC", 2024, 3, 1, 10, 15, 0);
    BundleRequest request;
    std::vector<Attachment> hidden, shown;
    for (int i = 0; i < 5; ++i) hidden.push_back(fileAttachment("h" + std::to_string(i), "h.jpg", dir / "f"));
    for (int i = 0; i < 20; ++i) shown.push_back(fileAttachment("s" + std::to_string(i), "s.jpg", dir / "f"));
    request.selection.messages = {messageWith("hidden", at, hidden), messageWith("shown", at, shown)};
    request.redactions = {Redaction("hidden", {}, false, true)};
    std::vector<double> reports;
    // Every report must carry the copying stage's text.
    request.progress = [&](double f, const std::string& text) {
        EXPECT_EQ(text, "Copying attachments");
        reports.push_back(f);
    };
    fs::create_directories(dir / "out");
    // Only the 20 shown attachments yield records.
    EXPECT_EQ(bx::copyAttachments(request, dir / "out").size(), 20u);
    ASSERT_EQ(reports.size(), 2u);
    // The copying stage spans 0.02 to 0.15. After 10 of 25 this gives 0.02 + 0.13 × 0.4 = 0.072.
    // The two reports come at 10 and 20, and none at 25.
    EXPECT_DOUBLE_EQ(reports[0], 0.02 + 0.13 * 10 / 25);
    EXPECT_DOUBLE_EQ(reports[1], 0.02 + 0.13 * 20 / 25);
}

TEST(AttachmentCopy, CancellationBeforeAnAttachmentAndInsideALargeCopy) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "f", "x");
    const auto at = bundletest::wallClock("UTC", 2024, 3, 1, 10, 15, 0);
    BundleRequest request;
    request.selection.messages = {messageWith("m", at, {fileAttachment("a", "a.jpg", dir / "f"), fileAttachment("b", "b.jpg", dir / "f")})};
    int copies = 0;
    request.materialize = [&](const Attachment& a) -> std::optional<fs::path> {
        // The first materialize cancels through request.cancellation; the copier must check
        // cancellation before starting each attachment.
        if (++copies == 1) request.cancellation->cancel();
        return a.localURL;
    };
    fs::create_directories(dir / "out");
    EXPECT_THROW(bx::copyAttachments(request, dir / "out"), Cancelled);
    EXPECT_EQ(copies, 1);  // the second attachment was never started

    // 65 MiB: the stop is seen after the 64th chunk, not before, not at the end.
    {
        std::ofstream big(dir / "big", std::ios::binary);
        const std::string mib(1048576, 'b');
        for (int i = 0; i < 65; ++i) big << mib;
    }
    BundleRequest large;
    int asked = 0;
    // shouldStop answers true from its first call, so the count shows how often it is consulted.
    large.shouldStop = [&] { return ++asked >= 1; };
    EXPECT_THROW(bx::copyAndHash(dir / "big", dir / "copy", large), Cancelled);
    EXPECT_EQ(asked, 1);
    // The 64 full chunks, 64 × 1048576 = 67108864 bytes, stay in the destination after Cancelled
    // is thrown.
    EXPECT_EQ(fs::file_size(dir / "copy"), 64u * 1048576u);

    // The destination is never replaced.
    EXPECT_THROW(bx::copyAndHash(dir / "f", dir / "copy", BundleRequest{}), ExportError);
    // A missing source yields a false result instead of a throw, and leaves no destination behind.
    EXPECT_FALSE(bx::copyAndHash(dir / "missing", dir / "copy2", BundleRequest{}));
    EXPECT_FALSE(fs::exists(dir / "copy2"));
}
