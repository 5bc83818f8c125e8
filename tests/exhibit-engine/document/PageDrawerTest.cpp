/*
 * Draws exhibit pages with PageDrawer onto a cairo PDF surface and checks the file with external
 * readers: qpdf for structure, pdfinfo for page size, pdffonts for embedding, pdftotext and mutool
 * for text, pdfimages for embedded pictures, and pdftoppm rasters at 72 dpi read back through
 * libpng for colour checks. Rows are built by hand with textRow and placed at explicit y
 * positions, then each test calls prepare on a batch of pages before calling drawPage for each
 * page in order, and finishes the surface only after the last page. Tests cover a mixed exhibit,
 * letter size with a text kept across prepare batches, watermark scaling and bubble spacers, and
 * single embedding of a repeated picture.
 */
#include <cairo-pdf.h>
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstring>
#include <set>
#include <regex>
#include <sstream>

#include "PictureFixtures.h"
#include "exhibit-engine/document/PageDrawer.h"
#include "support/TempDir.h"

using namespace courtleaf;
namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// One font set shared by every drawer in the file.
const Fonts fonts;

// Same setup as the shared client runner, with a 120-second timeout.
platform::RunResult run(std::vector<std::string> argv) {
    platform::RunOptions options;
    options.argv = std::move(argv);
    options.searchPath = true;
    options.captureStderr = true;
    options.timeout = std::chrono::seconds(120);
    return platform::runProgram(options);
}

// A row of text broken at `width`, its lines at x, one under the other.
Row textRow(const std::shared_ptr<AttributedText>& text, double x, double width, double gap = 2) {
    Row row;
    TextOp op;
    op.text = text;
    double y = 0;
    for (const auto& line : breakLines(text, BreakMode::word, width)) {
        op.lines.push_back({line.range, x, y + line.ascent});
        y += line.ascent + line.descent + gap;
    }
    row.height = y;
    row.ops.push_back(std::move(op));
    return row;
}

// Builds a new text from the first part and appends the others to it; the list must hold at least
// one part, since the first element is dereferenced.
std::shared_ptr<AttributedText> joined(std::initializer_list<std::shared_ptr<AttributedText>> parts) {
    auto out = std::make_shared<AttributedText>(*parts.begin()->get());
    for (auto it = parts.begin() + 1; it != parts.end(); ++it) out->append(**it);
    return out;
}

// Row-major RGB, 3 bytes per pixel, with no bounds checks in at(). Example: width 595 and pixel
// (2, 1) starts at byte (595 + 2) × 3 = 1791.
struct Bitmap {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    std::array<int, 3> at(int x, int y) const {
        const std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
        return {p[0], p[1], p[2]};
    }
};

// Uses libpng's simplified API; if the file cannot be opened the bitmap stays 0 × 0. The RGB
// format is set before PNG_IMAGE_SIZE so the buffer fits 3 bytes per pixel, and a row stride of 0
// means tightly packed rows.
Bitmap readPNG(const fs::path& path) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    Bitmap b;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return b;
    image.format = PNG_FORMAT_RGB;
    b.width = static_cast<int>(image.width);
    b.height = static_cast<int>(image.height);
    b.rgb.resize(PNG_IMAGE_SIZE(image));
    png_image_finish_read(&image, nullptr, b.rgb.data(), 0, nullptr);
    return b;
}

// Spaces and newlines are dropped so that -layout spacing and line breaks do not affect substring
// checks; all other bytes, including multi-byte characters, are copied unchanged.
std::string withoutSpaces(std::string s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == ' ' || s[i] == '\n') continue;
        // Drop U+202B and U+202C, which pdftotext wraps right-to-left lines in.
        if (s.compare(i, 3, "\u202B") == 0 || s.compare(i, 3, "\u202C") == 0) {
            // Those marks are 3 bytes in UTF-8: skipping 2 here plus the loop's increment moves
            // past all three.
            i += 2;
            continue;
        }
        out += s[i];
    }
    return out;
}

// `embedded` and `failed` are copied from the drawer after drawing; only the x and y of the rects
// are used, as probe points.
struct Drawn {
    fs::path pdf;
    int embedded = 0;
    std::set<std::string> failed;
    // Where things were put, for the pixel checks (top-down points).
    Rect redactedLTR, missingBox, bubbleProbe;
};

// Two pages: a message page (header shown) and a page without header.
Drawn drawExhibit(const fs::path& dir, PageGeometry geometry) {
    using namespace picturetest;
    // Fixture pictures: a JPEG with an orientation tag, a PNG whose upper half is opaque and lower
    // half transparent, WebP and HEIC pictures, a JPEG cut to its first 30 bytes, a file that is
    // not a picture, and missing.jpg, which is never written.
    testsupport::writeFile(dir / "rotated.jpg", withOrientation(jpeg(quarterPicture(60, 120), 60, 120), 6, false));
    std::vector<std::uint8_t> half(40 * 40 * 4, 0);
    // Every fourth byte from the start is red, with alpha 255 three bytes later, over the first
    // half of the buffer: 3,200 bytes, 800 pixels or 20 of the 40 rows; the rest stays transparent
    // zeros.
    for (std::size_t i = 0; i < half.size() / 2; i += 4) half[i] = 200, half[i + 3] = 255;
    testsupport::writeFile(dir / "transparent.png", png(half, 40, 40));
    testsupport::writeFile(dir / "picture.webp", webp(quarterPicture(300, 200), 300, 200));
    // When heic() returns no bytes, the empty file is written anyway and its failure is removed
    // from the result below, so the checks do not depend on HEIC support.
    std::string heicBytes = heic(dir, quarterPicture(128, 64), 128, 64);
    testsupport::writeFile(dir / "picture.heic", heicBytes);
    std::string whole = jpeg(quarterPicture(200, 200), 200, 200);
    testsupport::writeFile(dir / "truncated.jpg", whole.substr(0, 30));
    testsupport::writeFile(dir / "raw.dng", "II*\0not a picture we can read");

    Drawn drawn;
    drawn.pdf = dir / "exhibit.pdf";
    cairo_surface_t* surface = cairo_pdf_surface_create(drawn.pdf.c_str(), geometry.size.width, geometry.size.height);
    cairo_t* cr = cairo_create(surface);
    // A title long enough to be cut, a label longer than 30 percent of the width, a case name and
    // a watermark, so the header and footer code is exercised.
    PageDrawer drawer(cr, geometry, fonts,
                      "Conversation with Alice Example and a title long enough to need cutting at the end of the header line",
                      "EXHIBIT A-12 (a label much longer than thirty percent of the width)", "Smith v. Jones",
                      "CONFIDENTIAL");

    const double x = geometry.marginX + 10;
    Page first;
    double y = geometry.contentTop;
    // Appends the row at the current y and advances y by its height; y is shared, so it is reset
    // before the cover page is filled.
    auto place = [&](Page& page, Row row) {
        page.rows.push_back({row, y});
        y += row.height;
    };
    // A bubble split over two rows.
    Bubble own;
    own.id = 1;
    own.x = geometry.marginX;
    own.width = 300;
    own.color = colors::ownBubble;
    Row greeting = textRow(styledText("Hello from the exhibit. This bubble is split over two rows.", fonts.body, colors::ink), x, 280);
    greeting.bubble = own;
    place(first, greeting);
    Row second = textRow(styledText("Second row of the same bubble.", fonts.body, colors::ink), x, 280);
    second.bubble = own;
    place(first, second);
    // A probe 4 points inside the bubble's left edge at the top of its first row, where only the
    // bubble fill is expected.
    drawn.bubbleProbe = {geometry.marginX + 4, first.rows[0].y, 2, 2};
    y += 14;
    // Redaction marks in a left-to-right and a right-to-left run.
    auto ltr = joined({styledText("Meet at ", fonts.body, colors::ink), redactionMark("[Redacted]", fonts.body),
                       styledText(" tomorrow", fonts.body, colors::ink)});
    Row ltrRow = textRow(ltr, x, 400);
    place(first, ltrRow);
    {
        const auto& line = std::get<TextOp>(ltrRow.ops[0]).lines[0];
        // x at the row start and y 3 points above the first baseline; the pixel check scans 8 rows
        // up from here and 200 points to the right for the dark bar.
        drawn.redactedLTR = {x, first.rows.back().y + line.baseline - 3, 0, 0};
    }
    auto rtl = joined({styledText("שלום ", fonts.body, colors::ink), redactionMark("[Redacted]", fonts.body),
                       styledText(" עולם", fonts.body, colors::ink)});
    place(first, textRow(rtl, x, 400));
    y += 8;
    place(first, textRow(styledText("مرحبا بالعالم", fonts.body, colors::ink), x, 400));
    place(first, textRow(styledText("נפגש מחר בבוקר", fonts.body, colors::ink), x, 400));
    place(first, textRow(styledText("Party 🎉 family 👩‍👩‍👧 done", fonts.body, colors::ink), x, 400));
    // A 60-point width is narrower than the word, so it must be broken inside the word; the test
    // then checks that no hyphen was added.
    place(first, textRow(styledText("Supercalifragilisticexpialidociously", fonts.body, colors::ink), x, 60));
    y += 8;
    // Every kind of picture, and two that cannot be read.
    Row pictures;
    pictures.height = 90;
    const char* files[] = {"rotated.jpg", "transparent.png", "picture.webp", "picture.heic", "truncated.jpg", "raw.dng", "missing.jpg"};
    // Pictures 60 × 80 points placed at 66-point steps from the left margin, at the top of the
    // row.
    double px = geometry.marginX;
    for (const char* f : files) {
        pictures.ops.push_back(ImageOp{dir / f, Rect{px, 0, 60, 80}, std::string("att-") + f});
        px += 66;
    }
    pictures.ops.push_back(ImageOp{dir / "raw.dng", Rect{px, 0, 20, 20}, "att-raw.dng"});  // the same ID again
    place(first, pictures);
    // Probe 3 points inside the sixth slot, which holds raw.dng and should show the grey box drawn
    // for an unreadable picture.
    drawn.missingBox = {geometry.marginX + 5 * 66 + 3, first.rows.back().y + 3, 0, 0};

    Page cover;
    cover.showsHeader = false;
    y = geometry.contentTop;
    place(cover, textRow(styledText("Cover page without a header", fonts.title, colors::ink), x, 400));

    // Both pages are prepared in one batch before either is drawn; drawPage takes the page number,
    // the page count and an optional footer identifier.
    auto prepared = drawer.prepare({first, cover});
    drawer.drawPage(prepared[0], 1, 2, std::string("SMITH000001"));
    drawer.drawPage(prepared[1], 2, 2, std::string("SMITH000002"));
    // The context is destroyed and the surface finished before the readers run, so the PDF is
    // complete on disk; the counters are read afterwards.
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    drawn.embedded = drawer.embeddedImages;
    drawn.failed = drawer.failedImages;
    if (heicBytes.empty()) drawn.failed.erase("att-picture.heic");
    return drawn;
}

}  // namespace

TEST(PageDrawer, DrawnPDFReadByRealClients) {
    TempDir dir;
    Drawn drawn = drawExhibit(dir.path(), PageGeometry::a4());
    // When the environment variable is set, the PDF is copied there for inspection.
    if (getenv("SNAPWARDEN_KEEP_PDF")) fs::copy_file(drawn.pdf, getenv("SNAPWARDEN_KEEP_PDF"), fs::copy_options::overwrite_existing);

    auto check = run({"qpdf", "--check", drawn.pdf.string()});
    EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;

    auto info = run({"pdfinfo", drawn.pdf.string()});
    // Two pages, each A4 (595.28 × 841.89 points).
    EXPECT_TRUE(std::regex_search(info.out, std::regex("Pages: +2\n"))) << info.out;
    EXPECT_NE(info.out.find("595.28 x 841.89 pts (A4)"), std::string::npos) << info.out;

    auto fontsList = run({"pdffonts", drawn.pdf.string()});
    std::istringstream rows(fontsList.out);
    std::string line;
    int fontRows = 0;
    bool sawSymbola = false;
    // Header and separator lines are skipped; every other line lists one font and must contain "
    // yes " in its embedded column.
    while (std::getline(rows, line)) {
        if (line.starts_with("name") || line.starts_with("----")) continue;
        ++fontRows;
        sawSymbola = sawSymbola || line.find("Symbola") != std::string::npos;
        EXPECT_NE(line.find(" yes "), std::string::npos) << "not embedded: " << line;
    }
    EXPECT_GT(fontRows, 2);
    // The font named Symbola must be among the embedded fonts, alongside at least two others.
    EXPECT_TRUE(sawSymbola) << fontsList.out;

    auto text = run({"pdftotext", "-layout", drawn.pdf.string(), "-"});
    // Spaces are stripped from both the output and each expected string, so -layout spacing and
    // the split of text across lines do not matter.
    const std::string flat = withoutSpaces(text.out);
    for (const char* expected : {"Hellofromtheexhibit", "Meetat[Redacted]tomorrow", "Page1of2", "Page2of2", "SMITH000001",
                                 "Coverpagewithoutaheader", "Smithv.Jones", "Attachmentcouldnotbereadfromtheexportcopy",
                                 "Supercalifr", "agilisticexp", "🎉", "👩", "👧"}) {
        EXPECT_NE(flat.find(withoutSpaces(expected)), std::string::npos) << expected << "\n" << text.out;
    }
    // Right-to-left words: pdftotext may split them at glyph gaps; mutool keeps them whole.
    EXPECT_NE(flat.find(withoutSpaces("مرحبا")), std::string::npos) << text.out;
    EXPECT_NE(flat.find("עולם"), std::string::npos) << text.out;
    auto mu = run({"mutool", "draw", "-F", "txt", "-o", "-", drawn.pdf.string()});
    EXPECT_NE(mu.out.find("مرحبا"), std::string::npos) << mu.out;
    EXPECT_NE(mu.out.find("נפגש"), std::string::npos) << mu.out;
    // No hyphen was inserted into the broken word.
    EXPECT_EQ(text.out.find("Supercalifragilisticexpialidociously-"), std::string::npos);
    for (const char* piece : {"Supercal-", "fragil-"}) EXPECT_EQ(text.out.find(piece), std::string::npos);

    // Pictures: one JPEG per drawn picture, never larger than twice the drawn size.
    auto images = run({"pdfimages", "-list", drawn.pdf.string()});
    std::istringstream listing(images.out);
    int listed = 0;
    while (std::getline(listing, line)) {
        if (line.starts_with("page") || line.starts_with("----") || line.empty()) continue;
        ++listed;
        std::istringstream fields(line);
        std::string page, num, type, width, height, color, comp, bpc, enc;
        fields >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc;
        EXPECT_EQ(enc, "jpeg") << line;
        EXPECT_LE(std::stoi(width), 160) << line;
        EXPECT_LE(std::stoi(height), 160) << line;
    }
    // One listing line per picture the drawer counts as embedded; at least three of the readable
    // fixtures must have made it.
    EXPECT_EQ(listed, drawn.embedded) << images.out;
    EXPECT_GE(drawn.embedded, 3);
    EXPECT_TRUE(drawn.failed.count("att-raw.dng"));
    EXPECT_TRUE(drawn.failed.count("att-missing.jpg"));
    EXPECT_FALSE(drawn.failed.count("att-rotated.jpg"));
    EXPECT_FALSE(drawn.failed.count("att-transparent.png"));
    EXPECT_FALSE(drawn.failed.count("att-picture.webp"));

    // Pixels at 72 dpi: one pixel per point.
    auto raster = run({"pdftoppm", "-r", "72", "-png", drawn.pdf.string(), (dir / "page").string()});
    ASSERT_EQ(raster.exitStatus, 0) << raster.err;
    Bitmap first = readPNG(dir / "page-1.png"), second = readPNG(dir / "page-2.png");
    ASSERT_GE(first.width, 595);
    // The bar under a redaction mark: black (the white text on it is thin).
    {
        // Scans 8 rows above the probe and 200 pixels to the right, counting near-black pixels per
        // row and keeping the best row.
        int dark = 0;
        for (int dy = 0; dy < 8; ++dy) {
            int inRow = 0;
            for (int dx = 0; dx < 200; ++dx) {
                auto c = first.at(int(drawn.redactedLTR.x) + dx, int(drawn.redactedLTR.y) - dy);
                if (c[0] < 40 && c[1] < 40 && c[2] < 40) ++inRow;
            }
            dark = std::max(dark, inRow);
        }
        EXPECT_GT(dark, 45);  // a bar about 60 points wide under the mark
    }
    // The own bubble's colour (0.84, 0.91, 1.0).
    {
        // 0.84 × 255 ≈ 214 and 0.91 × 255 ≈ 232; the tolerance of 6 allows for rasteriser
        // rounding.
        auto c = first.at(int(drawn.bubbleProbe.x), int(drawn.bubbleProbe.y));
        EXPECT_NEAR(c[0], 214, 6);
        EXPECT_NEAR(c[1], 232, 6);
        EXPECT_NEAR(c[2], 255, 6);
    }
    // The grey box (0.925) of a picture that cannot be read.
    {
        // 0.925 × 255 ≈ 236; only red and blue are checked, a few points inside the box.
        auto c = first.at(int(drawn.missingBox.x) + 4, int(drawn.missingBox.y) + 6);
        EXPECT_NEAR(c[0], 236, 6);
        EXPECT_NEAR(c[2], 236, 6);
    }
    // The watermark's tint: somewhere near the page centre a light grey, never dark.
    {
        // A 300 × 120 window around (297, 420), about the centre of an A4 page, counting neutral
        // grey pixels between 201 and 249; the cover page is used so no body text overlaps the
        // watermark.
        int tinted = 0;
        for (int dy = -60; dy < 60; ++dy)
            for (int dx = -150; dx < 150; ++dx) {
                auto c = second.at(297 + dx, 420 + dy);
                if (c[0] > 200 && c[0] < 250 && c[0] == c[1] && c[1] == c[2]) ++tinted;
            }
        EXPECT_GT(tinted, 200);
    }
    // No header rule on the page without a header; the footer rule is there.
    {
        // For the five rows around y, counts pixels from x 60 to 529 whose red channel is below
        // 245 and returns the best row; a rule across the page gives over 400.
        auto rule = [&](const Bitmap& b, int y) {
            int most = 0;
            for (int row = y - 2; row <= y + 2; ++row) {
                int grey = 0;
                for (int x = 60; x < 530; ++x) {
                    auto c = b.at(x, row);
                    if (c[0] < 245) ++grey;
                }
                most = std::max(most, grey);
            }
            return most;
        };
        // The header rule sits near y 49 on the page with a header, is missing on the cover page,
        // and the footer rule sits 45 points above the bottom edge.
        EXPECT_GT(rule(first, 49), 400);
        EXPECT_LT(rule(second, 49), 20);
        EXPECT_GT(rule(second, 841 - 45), 400);
    }
}

TEST(PageDrawer, LetterSizeAndKeptTypesetters) {
    TempDir dir;
    const PageGeometry letter = PageGeometry::letter();
    const fs::path pdf = dir / "letter.pdf";
    cairo_surface_t* surface = cairo_pdf_surface_create(pdf.c_str(), letter.size.width, letter.size.height);
    cairo_t* cr = cairo_create(surface);
    PageDrawer drawer(cr, letter, fonts, "Title", std::nullopt, std::nullopt, std::nullopt);
    // One long text shown over three pages: the batch that ends inside it keeps its typesetter.
    std::string body;
    // Under 4,096 units, so that every line refers to this one text (longer
    // texts are broken in windows, whose lines refer to the window copies).
    for (int i = 0; i < 110; ++i) body += "Line of a long message number " + std::to_string(i) + ".\n";
    auto text = styledText(body, fonts.body, colors::ink);
    auto lines = breakLines(text, BreakMode::word, 400);
    std::vector<Page> pages(3);
    // Rounded-up third: with 110 lines this is 112 / 3 = 37, giving pages of 37, 37 and 36 lines.
    const std::size_t perPage = (lines.size() + 2) / 3;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        Page& page = pages[k / perPage];
        Row row;
        row.height = 9;
        row.ops.push_back(TextOp{text, {{lines[k].range, 60, 8}}});
        // Rows are placed 9 points apart starting at y 74, with the baseline 8 points into the
        // row.
        page.rows.push_back({row, 74 + 9.0 * double(page.rows.size())});
    }
    auto firstBatch = drawer.prepare({pages[0], pages[1]});
    // The text continues on page 3, outside this batch, so the drawer keeps its typesetter for the
    // next prepare.
    EXPECT_EQ(drawer.keptTexts(), 1u);
    for (std::size_t i = 0; i < firstBatch.size(); ++i) drawer.drawPage(firstBatch[i], int(i) + 1, 3, std::nullopt);
    auto secondBatch = drawer.prepare({pages[2]});
    drawer.drawPage(secondBatch[0], 3, 3, std::nullopt);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    if (getenv("SNAPWARDEN_KEEP_PDF")) fs::copy_file(pdf, std::string(getenv("SNAPWARDEN_KEEP_PDF")) + ".letter.pdf", fs::copy_options::overwrite_existing);
    auto info = run({"pdfinfo", pdf.string()});
    EXPECT_NE(info.out.find("612 x 792 pts (letter)"), std::string::npos) << info.out;
    EXPECT_EQ(run({"qpdf", "--check", pdf.string()}).exitStatus, 0);
    auto txt = run({"pdftotext", pdf.string(), "-"});
    // The last line and the page-3 footer show that the second batch drew with the kept text.
    EXPECT_NE(txt.out.find("message number 109."), std::string::npos);
    EXPECT_NE(txt.out.find("Page 3 of 3"), std::string::npos);
}

// Watermarks are scaled down to fit, never enlarged; a bubble's spacer rows do
// not extend its background.
TEST(PageDrawer, WatermarkScaleAndBubbleRuns) {
    TempDir dir;
    const PageGeometry a4 = PageGeometry::a4();
    // Draws one page with a bubble (a 20-point body row at y 100 and a 60-point spacer row below
    // it) and the given watermark, rasterises it, and returns the bounding box of mid-grey pixels.
    // The bubble area and the bottom 60 rows are excluded so only the watermark is measured.
    auto tintedBox = [&](const std::string& mark, const std::string& name) {
        const fs::path pdf = dir / (name + ".pdf");
        cairo_surface_t* surface = cairo_pdf_surface_create(pdf.c_str(), a4.size.width, a4.size.height);
        cairo_t* cr = cairo_create(surface);
        PageDrawer drawer(cr, a4, fonts, "", std::nullopt, std::nullopt, mark);
        Page page;
        page.showsHeader = false;
        Bubble bubble;
        bubble.id = 3;
        bubble.x = 100;
        bubble.width = 200;
        bubble.color = colors::otherBubble;
        Row body;
        body.height = 20;
        body.bubble = bubble;
        Row gap;
        gap.height = 60;
        gap.isSpacer = true;
        gap.bubble = bubble;
        page.rows = {{body, 100}, {gap, 120}};
        auto prepared = drawer.prepare({page});
        drawer.drawPage(prepared[0], 1, 1, std::nullopt);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        run({"pdftoppm", "-r", "72", "-png", pdf.string(), (dir / name).string()});
        Bitmap b = readPNG(dir / (name + "-1.png"));
        int minX = b.width, maxX = 0, minY = b.height, maxY = 0;
        for (int y = 0; y < b.height - 60; ++y)
            for (int x = 0; x < b.width; ++x) {
                auto c = b.at(x, y);
                // Red between 151 and 249 with red equal to blue picks out the watermark's grey
                // and the bubble grey; the excluded rectangle covers the bubble with a few points
                // of margin.
                if (c[0] < 250 && c[0] > 150 && c[0] == c[2] && !(x >= 100 && x < 300 && y >= 90 && y < 130)) {
                    minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
                }
            }
        // The bubble: grey from 94 to 126 (20 points and 6 above and below), white in the spacer below.
        auto inside = b.at(200, 110), spacer = b.at(200, 150);
        EXPECT_NEAR(inside[0], 236, 6) << name;
        EXPECT_GT(spacer[0], 250) << name;
        return std::array<int, 4>{minX, minY, maxX, maxY};
    };
    auto shortBox = tintedBox("A", "short");
    // A one-letter mark stays at its own size instead of being scaled up to the page width.
    EXPECT_LT(shortBox[2] - shortBox[0], 80);  // 64 points, not blown up to the page
    auto longBox = tintedBox("CONFIDENTIAL EXHIBIT PREPARED FOR COURT USE ONLY, DO NOT COPY", "long");
    // A long mark is scaled down to fit within 36-point margins on every side, with 2 points of
    // slack for anti-aliasing, and still spans more than 400 points.
    EXPECT_GE(longBox[0], 36 - 2);
    EXPECT_LE(longBox[2], 595 - 36 + 2);
    EXPECT_GE(longBox[1], 36 - 2);
    EXPECT_GT(longBox[2] - longBox[0], 400);
}

// A picture shown again at the same size is decoded once and embedded once,
// whether its page was announced beforehand or not; another size is its own.
TEST(PageDrawer, PictureShownAgainIsEmbeddedOnce) {
    TempDir dir;
    using namespace picturetest;
    // One 200 × 100 JPEG, drawn four times: three times 100 × 50 and once 40 × 20.
    testsupport::writeFile(dir / "photo.jpg", jpeg(quarterPicture(200, 100), 200, 100));
    const PageGeometry a4 = PageGeometry::a4();
    const fs::path pdf = dir / "again.pdf";
    cairo_surface_t* surface = cairo_pdf_surface_create(pdf.c_str(), a4.size.width, a4.size.height);
    cairo_t* cr = cairo_create(surface);
    PageDrawer drawer(cr, a4, fonts, "Title", std::nullopt, std::nullopt, std::nullopt);
    auto pageWith = [&](double width) {
        Page page;
        Row row;
        row.height = 60;
        row.ops.push_back(ImageOp{dir / "photo.jpg", Rect{60, 0, width, width / 2}, "att-photo"});
        page.rows.push_back({row, 80});
        return page;
    };
    std::vector<Page> pages{pageWith(100), pageWith(100), pageWith(100), pageWith(40)};
    // Only the first two pages are announced; the second batch must find or decode the picture in
    // prepare.
    drawer.prefetch(pages[0]);
    drawer.prefetch(pages[1]);
    auto first = drawer.prepare({pages[0], pages[1]});
    auto second = drawer.prepare({pages[2], pages[3]});  // not announced: decoded or found in prepare
    int number = 1;
    for (auto* batch : {&first, &second})
        for (const auto& page : *batch) drawer.drawPage(page, number++, 4, std::nullopt);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    // The counter goes up once per drawn picture, so it is 4 even when placements share one image
    // object.
    EXPECT_EQ(drawer.embeddedImages, 4);
    EXPECT_TRUE(drawer.failedImages.empty());

    auto images = run({"pdfimages", "-list", pdf.string()});
    std::istringstream listing(images.out);
    std::string line;
    std::vector<std::string> objects;
    while (std::getline(listing, line)) {
        if (line.starts_with("page") || line.starts_with("----") || line.empty()) continue;
        std::istringstream fields(line);
        std::string page, num, type, width, height, color, comp, bpc, enc, interp, object;
        // The eleventh column is the object number; equal numbers mean one shared embedded image.
        fields >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc >> interp >> object;
        objects.push_back(object);
    }
    ASSERT_EQ(objects.size(), 4u) << images.out;
    // The three 100-point placements share one object, and the 40-point one has its own.
    EXPECT_EQ(objects[0], objects[1]) << images.out;
    EXPECT_EQ(objects[0], objects[2]) << images.out;
    EXPECT_NE(objects[0], objects[3]) << images.out;
}
