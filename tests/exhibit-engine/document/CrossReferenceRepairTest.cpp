/*
 * Checks repairCrossReference, which rewrites in-use cross-reference entries pointing at offset 0
 * into free entries with generation 00001, and returns how many it changed. A table of hand-built
 * files covers subsections, CRLF line ends, a trailer right after the table, and inputs it must
 * leave alone. A Cairo-generated PDF checks that real output passes through unchanged and still
 * satisfies qpdf --check.
 */
#include <cairo-pdf.h>
#include <gtest/gtest.h>

#include <string>

#include "exhibit-engine/document/CrossReferenceRepair.h"
#include "platform/ChildProcess.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using courtleaf::repairCrossReference;
using testsupport::TempDir;

namespace {

// A file: filler, then the table at a known offset, then the trailer.
std::string fileWith(const std::string& table, const std::string& tail = "trailer\n<<>>\n", std::size_t filler = 100,
                     long pointerAdjust = 0) {
    // With the default filler the head is 9 + 100 + 1 = 110 bytes, so startxref names 110 plus
    // pointerAdjust; a large adjustment sends the pointer past the end of the file.
    std::string head = "%PDF-1.4\n" + std::string(filler, '%') + "\n";
    std::size_t offset = head.size();
    return head + table + tail + "startxref\n" + std::to_string(long(offset) + pointerAdjust) + "\n%%EOF\n";
}

}  // namespace

// A repaired entry keeps its offset field and its line end and only changes generation and type,
// so each entry stays 20 bytes and the file length never changes.
TEST(CrossReferenceRepair, Fixtures) {
    const std::string free0 = "0000000000 65535 f \n";
    const std::string used = "0000000017 00000 n \n";
    const std::string zeroUsed = "0000000000 00000 n \n";
    const std::string repaired = "0000000000 00001 f \n";
    const struct {
        const char* name;
        std::string before;
        int changed;
        std::string after;  // empty: unchanged
    } cases[] = {
        {"object 5 at offset 0", fileWith("xref\n0 6\n" + free0 + used + used + used + used + zeroUsed), 1,
         fileWith("xref\n0 6\n" + free0 + used + used + used + used + repaired)},
        {"object 0 never changes", fileWith("xref\n0 2\n" + zeroUsed + zeroUsed), 1,
         fileWith("xref\n0 2\n" + zeroUsed + repaired)},
        {"two subsections numbered from their own first object",
         fileWith("xref\n0 3\n" + free0 + zeroUsed + used + "7 2\n" + used + zeroUsed), 2,
         fileWith("xref\n0 3\n" + free0 + repaired + used + "7 2\n" + used + repaired)},
        {"CRLF entries keep their line ends", fileWith("xref\r\n0 2\r\n0000000000 65535 f\r\n0000000000 00003 n\r\n"), 1,
         fileWith("xref\r\n0 2\r\n0000000000 65535 f\r\n0000000000 00001 f\r\n")},
        {"trailer right after the table", fileWith("xref\n0 2\n" + free0 + zeroUsed, "trailer<<>>\n"), 1,
         fileWith("xref\n0 2\n" + free0 + repaired, "trailer<<>>\n")},
        {"free and non-zero entries untouched", fileWith("xref\n0 3\n" + free0 + "0000000000 00000 f \n" + used), 0, ""},
        {"offset past the end", fileWith("xref\n0 2\n" + free0 + zeroUsed, "trailer\n", 100, 100000), 0, ""},
        {"a cross-reference stream", fileWith("12 0 obj\n<< /Type /XRef >>\nstream\n"), 0, ""},
        {"a count promising too much", fileWith("xref\n0 9\n" + free0 + zeroUsed, ""), 0, ""},
        {"a header without a count", fileWith("xref\n0 \n" + free0 + zeroUsed), 0, ""},
        {"no startxref in the last 1024 bytes", fileWith("xref\n0 2\n" + free0 + zeroUsed) + std::string(1100, ' '), 0, ""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "f.pdf";
        testsupport::writeFile(path, c.before);
        EXPECT_LT(c.before.size(), 1024u + 1200u);
        // The return value is the number of entries rewritten.
        EXPECT_EQ(repairCrossReference(path), c.changed);
        EXPECT_EQ(testsupport::readFile(path), c.after.empty() ? c.before : c.after);
    }
    // Large files: only the last 1024 bytes are searched.
    const std::string big = std::string(5000, '%') + "\n" + fileWith("xref\n0 2\n" + free0 + zeroUsed);
    testsupport::writeFile(dir / "big.pdf", big);
    EXPECT_EQ(repairCrossReference(dir / "big.pdf"), 0);  // the pointer is relative to a shorter head
    // A missing file and a symbolic link both raise std::system_error instead of returning 0.
    EXPECT_THROW(repairCrossReference(dir / "missing.pdf"), std::system_error);
    fs::create_symlink(dir / "big.pdf", dir / "link.pdf");
    EXPECT_THROW(repairCrossReference(dir / "link.pdf"), std::system_error);
}

// Draws one filled rectangle on an A4-sized page, measured in points, so Cairo writes a small
// complete PDF to run through the repair.
TEST(CrossReferenceRepair, CairoPDFNeedsNoChange) {
    TempDir dir;
    const fs::path path = dir / "cairo.pdf";
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595.28, 841.89);
    cairo_t* cr = cairo_create(surface);
    cairo_rectangle(cr, 50, 50, 100, 100);
    cairo_fill(cr);
    cairo_show_page(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    const std::string before = testsupport::readFile(path);
    EXPECT_EQ(repairCrossReference(path), 0);
    EXPECT_EQ(testsupport::readFile(path), before);
    // qpdf is looked up on PATH, and exit status 0 means its structural check found no errors.
    platform::RunOptions qpdf;
    qpdf.argv = {"qpdf", "--check", path.string()};
    qpdf.searchPath = true;
    auto r = platform::runProgram(qpdf);
    EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.out;
}
