// The exhibit bundle written end to end in temporary folders, with a render
// closure that writes a small PDF and a one-sheet workbook.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include "BundleTestTools.h"
#include "exhibit-engine/bundle/BundleExport.h"
#include "exhibit-engine/bundle/ExportError.h"
#include "exhibit-engine/sqlite/Cancelled.h"
#include "platform/Text.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace courtleaf;
namespace bx = courtleaf::BundleExporter;

namespace {

// A minimal PDF with a catalog, an empty page tree and a trailer, used only as bytes to be hashed
// and found on disk.
const std::string smallPDF =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

// The render closure writes the PDF itself at context.pdfURL and reports one page; a closure that
// writes nothing makes the export fail.
bx::RenderClosure writingPDF() {
    return [](const PDFRenderContext& context) {
        testsupport::writeFile(context.pdfURL, smallPDF);
        PDFRenderOutput out;
        out.pageCount = 1;
        return out;
    };
}

// Builds one "Summary" sheet with two columns and three rows. With the header row this gives
// max_row 4, and B2 holds the PDF name.
bx::SheetsBuilder oneSheet() {
    return [](const BundleRequest& r, const std::vector<ExportedAttachment>& attachments, const PDFRenderOutput&,
              const std::string& pdfName) {
        std::vector<std::vector<XLSXCell>> rows{{XLSXCell::text("PDF"), XLSXCell::text(pdfName)},
                                                {XLSXCell::text("Attachments"),
                                                 XLSXCell::number(static_cast<double>(attachments.size()))},
                                                {XLSXCell::text("Messages"),
                                                 XLSXCell::number(static_cast<double>(r.selection.messages.size()))}};
        return std::vector<XLSXSheet>{XLSXSheet("Summary", {{"Item", 28, false}, {"Value", 110, true}}, rows)};
    };
}

// Lists a folder through readdir so names appear with their stored bytes, letting the test see
// whether a composed or decomposed é was written. A folder that cannot be opened gives an empty
// set.
std::set<std::string> rawNames(const fs::path& folder) {
    std::set<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(dir);
    return names;
}

Message message(std::string id, platform::Date date, std::vector<Attachment> attachments = {}) {
    Message m;
    m.id = std::move(id);
    m.date = date;
    m.text = "hello";
    m.sender = Participant{"+15550100", "Ann", false};
    m.attachments = std::move(attachments);
    return m;
}

// Two messages, on 1 and 9 March, carry attachments whose names differ only in case. The label has
// stray spaces, and the destination is two levels that do not exist yet.
struct Fixture {
    testsupport::TempDir dir;
    BundleRequest request;

    Fixture() {
        fs::create_directories(dir / "src");
        testsupport::writeFile(dir / "src/a.jpg", "first");
        testsupport::writeFile(dir / "src/b.jpg", "second");
        const auto d1 = bundletest::wallClock("UTC", 2024, 3, 1, 10, 15, 0);
        const auto d9 = bundletest::wallClock("UTC", 2024, 3, 9, 9, 0, 0);
        // "e" followed by a combining acute accent.
        request.selection.conversation.title = "Cafe\u0301 chat";  // decomposed
        request.selection.messages = {
            message("m1", d1, {Attachment("a", "photo.jpg", "image/jpeg", 5, dir / "src/a.jpg", true)}),
            message("m2", d9, {Attachment("b", "PHOTO.JPG", "image/jpeg", 6, dir / "src/b.jpg", true)})};
        request.options.exhibitLabel = "  Exhibit 4 ";
        request.destination = dir / "out/nested";
        request.exportDate = d9;
        request.info.scope.textAppendix = true;
        request.info.version.version = "1.2";
        request.info.version.build = "77";
    }
};

}  // namespace

TEST(BundleExport, WritesAFolderThatChecksItself) {
    Fixture f;
    // With umask 027, files are expected at 0640 and the folder at 0750.
    struct Mask {
        mode_t previous = ::umask(027);
        ~Mask() { ::umask(previous); }
    } mask;
    std::vector<std::pair<double, std::string>> progress;
    f.request.progress = [&](double v, const std::string& t) { progress.emplace_back(v, t); };
    const auto result = bx::exportBundle(f.request, writingPDF(), oneSheet());

    // The base name is built from the trimmed label, the title with é composed into a single code
    // point, and the first and last message dates.
    const std::string base = "Exhibit 4 - Caf\u00E9 chat - 2024-03-01 to 2024-03-09";
    EXPECT_EQ(result.folderURL, f.dir / "out/nested" / base);
    EXPECT_EQ(rawNames(result.folderURL),
              (std::set<std::string>{"Attachments", base + ".pdf", base + ".xlsx", "Messages as text.txt", "SHA256SUMS.txt"}));
    // The two names differ by timestamp, so neither needs a " (2)" counter despite matching
    // case-insensitively.
    EXPECT_EQ(rawNames(result.folderURL / "Attachments"),
              (std::set<std::string>{"2024-03-01 101500 photo.jpg", "2024-03-09 090000 PHOTO.JPG"}));
    EXPECT_EQ(result.pdfURL, result.folderURL / (base + ".pdf"));
    EXPECT_EQ(result.xlsxURL, result.folderURL / (base + ".xlsx"));
    ASSERT_EQ(result.fileHashes.size(), 5u);
    EXPECT_EQ(result.fileHashes[0].relativePath, "Attachments/2024-03-01 101500 photo.jpg");
    EXPECT_EQ(result.fileHashes[2].relativePath, base + ".pdf");
    EXPECT_EQ(result.fileHashes[4].relativePath, "Messages as text.txt");

    std::string expected;
    // Each line is "hash", two spaces, then the path, the format sha256sum -c reads.
    for (const auto& line : result.fileHashes) expected += line.sha256 + "  " + line.relativePath + "\n";
    EXPECT_EQ(testsupport::readFile(result.checksumsURL), expected);
    // The folder is passed as $1, with "sh" as $0, so a path containing spaces reaches cd intact.
    const auto check = bundletest::run({"sh", "-c", "cd \"$1\" && sha256sum -c SHA256SUMS.txt", "sh", result.folderURL.string()});
    EXPECT_TRUE(bundletest::succeeded(check)) << check.out << check.err;

    struct stat st {};
    for (const auto& file : {result.checksumsURL, result.folderURL / "Messages as text.txt",
                             result.folderURL / "Attachments/2024-03-01 101500 photo.jpg"}) {
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << file;
    }
    ASSERT_EQ(::stat(result.folderURL.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    // openpyxl, outside this code, reads back the sheet names, row count, cell B2 and the document
    // properties.
    const auto workbook = bundletest::python(
        "import openpyxl,sys\nwb=openpyxl.load_workbook(sys.argv[1])\nws=wb['Summary']\n"
        "print(wb.sheetnames, ws.max_row, ws['B2'].value, wb.properties.title, wb.properties.creator)",
        {result.xlsxURL.string()});
    EXPECT_TRUE(bundletest::succeeded(workbook)) << workbook.err;
    EXPECT_EQ(workbook.out, "['Summary'] 4 " + base + ".pdf Exhibit 4: Cafe\u0301 chat Courtleaf 1.2 (77)\n");  // the title as given

    // One report per stage, at fixed fractions, ending at exactly 1.0.
    std::vector<std::pair<double, std::string>> expectedProgress{{0.02, "Copying attachments"},
                                                                 {0.15, "Creating the PDF"},
                                                                 {0.88, "Creating the Excel workbook"},
                                                                 {0.97, "Computing checksums"},
                                                                 {1.0, "Export finished"}};
    EXPECT_EQ(progress, expectedProgress);

    // The same export again: a counter on the folder, not on its files.
    f.request.progress = nullptr;
    // Turning off the text appendix drops "Messages as text.txt", leaving four hashed files.
    f.request.info.scope.textAppendix = false;
    const auto second = bx::exportBundle(f.request, writingPDF(), oneSheet());
    // The existing folder is not reused; the new one takes " (2)" on the folder name.
    EXPECT_EQ(second.folderURL.filename(), base + " (2)");
    EXPECT_EQ(second.fileHashes.size(), 4u);
    EXPECT_TRUE(fs::exists(second.folderURL / (base + ".pdf")));
    EXPECT_FALSE(fs::exists(second.folderURL / "Messages as text.txt"));
}

TEST(BundleExport, FailuresLeaveNoFolder) {
    Fixture f;
    const fs::path out = f.dir / "out/nested";
    // The destination may exist after a failure, but only if it is empty.
    const auto emptyAfter = [&] { return !fs::exists(out) || fs::is_empty(out); };

    // An error thrown by the render closure propagates unchanged.
    EXPECT_THROW(bx::exportBundle(f.request, [](const PDFRenderContext&) -> PDFRenderOutput { throw std::runtime_error("no"); },
                                  oneSheet()),
                 std::runtime_error);
    EXPECT_TRUE(emptyAfter());

    try {
        // A render that writes no PDF is reported as fileNotWritten, with the PDF name in the
        // message.
        bx::exportBundle(f.request, [](const PDFRenderContext&) { return PDFRenderOutput{}; }, oneSheet());
        ADD_FAILURE() << "no error";
    } catch (const ExportError& e) {
        EXPECT_EQ(e.kind(), ExportError::Case::fileNotWritten);
        EXPECT_NE(e.message().find(".pdf"), std::string::npos);
    }
    EXPECT_TRUE(emptyAfter());

    // Cancelled during the copies: the copies made so far go with the folder.
    int calls = 0;
    // Cancelling during the first copy must also remove the folder and the copies already made.
    f.request.materialize = [&](const Attachment& a) -> std::optional<fs::path> {
        if (++calls == 1) f.request.cancellation->cancel();
        return a.localURL;
    };
    EXPECT_THROW(bx::exportBundle(f.request, writingPDF(), oneSheet()), Cancelled);
    EXPECT_TRUE(emptyAfter());

    // Cancelled before the call: nothing is created, not even the destination.
    BundleRequest before = f.request;
    before.destination = f.dir / "never";
    EXPECT_THROW(bx::exportBundle(before, writingPDF(), oneSheet()), Cancelled);
    EXPECT_FALSE(fs::exists(f.dir / "never"));

    // A destination under a regular file.
    testsupport::writeFile(f.dir / "file", "x");
    BundleRequest blocked = f.request;
    // A fresh cancellation is needed here, because f.request's was cancelled above.
    blocked.cancellation = std::make_shared<ExportCancellation>();
    blocked.destination = f.dir / "file/sub";
    EXPECT_ANY_THROW(bx::exportBundle(blocked, writingPDF(), oneSheet()));
    // A failure under a regular file must leave that file's content unchanged.
    EXPECT_EQ(testsupport::readFile(f.dir / "file"), "x");

    // The caller's own stop check, asked at the check after the PDF.
    BundleRequest stopped = f.request;
    // shouldStop turns true only once the render has run, so the stop is caught at the check after
    // the PDF, and the folder is removed.
    stopped.cancellation = std::make_shared<ExportCancellation>();
    stopped.materialize = nullptr;
    bool rendered = false;
    stopped.shouldStop = [&] { return rendered; };
    EXPECT_THROW(bx::exportBundle(stopped,
                                  [&](const PDFRenderContext& c) {
                                      rendered = true;
                                      return writingPDF()(c);
                                  },
                                  oneSheet()),
                 Cancelled);
    EXPECT_TRUE(emptyAfter());
}
