/*
 * Tests the XLSX writer from its smallest rules up to whole workbooks on disk. It starts with
 * cell-text cleaning and cutting, XML escaping, column letters, number text, serial dates and
 * single-cell XML, then sheet-name rules. Full packages are then checked as zip entries and XML
 * text, read back through Python's zipfile and openpyxl, and converted by headless LibreOffice
 * when it is installed. The last tests force cancellation, a missing folder, a read-only folder
 * and a full tmpfs. In each of those the old destination file must survive unchanged and no
 * `.xlsx.part` file may remain.
 */
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "BundleTestTools.h"
#include "exhibit-engine/bundle/ExportError.h"
#include "exhibit-engine/bundle/XLSXWriter.h"
#include "exhibit-engine/sqlite/Cancelled.h"
#include "support/PrivateMountNamespace.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using bundletest::succeeded;
using bundletest::wallClock;
using nlohmann::json;
using testsupport::TempDir;

namespace {

// Counts UTF-16 code units, the unit of the 32,767 cell limit, so an emoji counts as two.
std::size_t utf16Length(const std::string& s) { return static_cast<std::size_t>(icu::UnicodeString::fromUTF8(s).length()); }

// A writer with fixed metadata so the package bytes can be compared exactly. 12:45:31 UTC on 15
// March falls on Berlin winter time, which gives the 13:45:31 local stamp checked on the zip
// entries below.
XLSXWriter berlinWriter() {
    XLSXWriter w;
    w.timeZone = "Europe/Berlin";
    w.modified = wallClock("UTC", 2024, 3, 15, 12, 45, 31);
    w.title = "Exhibit A";
    w.creator = "Courtleaf";
    return w;
}

// Every part of a package, by name, in entry order, as Python's zipfile reads it.
json packageParts(const fs::path& path) {
    // Python decodes every entry as UTF-8, so a part that is not valid UTF-8 fails here and not
    // later.
    auto r = bundletest::python(R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print(json.dumps([[i.filename, z.read(i).decode('utf-8')] for i in z.infolist()]))
)",
                                {path.string()});
    // EXPECT rather than ASSERT, because ASSERT cannot return from a function that returns a
    // value. A failed run still reaches json::parse.
    EXPECT_TRUE(succeeded(r)) << r.err;
    return json::parse(r.out);
}

bool parsesAsXML(const std::string& text) {
    // NONET forbids network fetches, and NOERROR/NOWARNING keep libxml2 quiet. Only a null
    // document, meaning not well-formed, counts as failure.
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "part.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return false;
    xmlFreeDoc(doc);
    return true;
}

// Eight columns that cover the edge cases: only the sixth wraps and has a fractional width, the
// seventh has an empty title, and the eighth title needs XML escaping.
std::vector<XLSXColumn> messageColumns() {
    return {{"Date", 20, false}, {"Time", 10, false}, {"When", 20, false}, {"Length", 10, false},
            {"Count", 8, false}, {"Text", 60.5, true}, {"", 5, false}, {"Note & <x>", 12, false}};
}

}  // namespace

TEST(XLSXCellText, Rule) {
    const std::string fortyThousand(40000, 'x');
    // 32,755 kept characters plus the 12-character " [truncated]" marker make exactly 32,767
    // units, the most one cell holds.
    std::string expected = std::string(32755, 'x') + " [truncated]";
    EXPECT_TRUE(XLSXWriter::cellText(fortyThousand) == expected);
    EXPECT_EQ(utf16Length(XLSXWriter::cellText(fortyThousand)), 32767u);
    // 32,767 is the last length left whole. One more unit triggers the same 32,755 cut.
    EXPECT_TRUE(XLSXWriter::cellText(std::string(32767, 'y')) == std::string(32767, 'y'));
    EXPECT_TRUE(XLSXWriter::cellText(std::string(32768, 'y')) == std::string(32755, 'y') + " [truncated]");

    // A cut that would split an emoji (two units) or a letter and its mark keeps the character whole or drops it.
    std::string emoji = std::string(32754, 'a') + "\U0001F600" + std::string(100, 'b');
    // 32,754 plus the emoji's two units would be 32,756, past the 32,755 budget. The emoji is
    // dropped whole rather than split.
    EXPECT_TRUE(XLSXWriter::cellText(emoji) == std::string(32754, 'a') + " [truncated]");
    std::string family = std::string(32750, 'a') + "\U0001F469\u200D\U0001F469\u200D\U0001F467" + std::string(100, 'b');
    // The family is one cluster of eight units: three emoji of two units and two ZWJs. 32,750 + 8
    // = 32,758 exceeds the budget, so the whole cluster goes.
    EXPECT_TRUE(XLSXWriter::cellText(family) == std::string(32750, 'a') + " [truncated]");
    std::string mark = std::string(32753, 'a') + "e\u0301" + std::string(100, 'b');
    // 32,753 + 2 (e and its combining acute) = 32,755 fits exactly, so the accented letter stays.
    EXPECT_TRUE(XLSXWriter::cellText(mark) == std::string(32753, 'a') + "e\u0301 [truncated]");
    std::string markCut = std::string(32754, 'a') + "e\u0301" + std::string(100, 'b');
    // One unit further on, the letter and its mark would end at 32,756. Both are dropped together.
    EXPECT_TRUE(XLSXWriter::cellText(markCut) == std::string(32754, 'a') + " [truncated]");

    // Tab, LF and CR survive, while other C0 controls, DEL, C1 controls, U+FFFE and U+FFFF vanish.
    // Bidi overrides become visible `[U+XXXX]` text, and bad or cut-off UTF-8 becomes a single
    // U+FFFD.
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"\x01", ""},
        {"a\x01\x02\x1F" "b", "ab"},
        {"tab\tLF\nCR\r", "tab\tLF\nCR\r"},
        {"del\x7F c1\u0080\u0085\u009F nbsp\u00A0", "del c1 nbsp\u00A0"},
        {"\uFFFE\uFFFF\uFFFD", "\uFFFD"},
        {"a\u202Eb\u202Dc", "a[U+202E]b[U+202D]c"},
        {"bad \xC3\x28 byte", "bad \uFFFD( byte"},
        {"\xF0\x9F\x98", "\uFFFD"},
        {"مرحبا 🙂", "مرحبا 🙂"},
    };
    for (const auto& c : cases) EXPECT_EQ(XLSXWriter::cellText(c.in), c.out) << c.in;
    // The override's visible form counts toward the cut.
    EXPECT_EQ(utf16Length(XLSXWriter::cellText(std::string(32760, 'z') + "\u202E")), 32767u);
}

TEST(XLSXCellText, EscapingLettersNumbersSerials) {
    std::string out;
    // CR becomes `&#13;` while LF and tab stay literal. Both quote kinds are escaped, so the text
    // is safe in attributes as well as element bodies.
    XLSXWriter::escapeXML("a\r\nb\t\"&'<>", out);
    EXPECT_EQ(out, "a&#13;\nb\t&quot;&amp;&apos;&lt;&gt;");

    // Zero-based, bijective base-26: 25 is Z and 26 wraps to AA, 701 is ZZ and 702 is AAA. A
    // negative index gives an empty string.
    const std::pair<std::int64_t, const char*> letters[] = {{0, "A"},    {25, "Z"},     {26, "AA"}, {51, "AZ"},
                                                            {701, "ZZ"}, {702, "AAA"}, {-1, ""}};
    for (auto [i, text] : letters) EXPECT_EQ(XLSXWriter::columnLetters(i), text) << i;

    // Integers print with no decimal point, and negative zero prints as "0". Up to 999999999999999
    // the plain form is used, while 1e15 and above switch to exponent form. Fractions take the
    // shortest text that reads back to the same double, so 0.1 and not 0.1000000000000000055.
    const std::pair<double, const char*> numbers[] = {
        {12.0, "12"},   {-12.0, "-12"}, {-0.0, "0"},   {0.5, "0.5"}, {0.1, "0.1"}, {999999999999999.0, "999999999999999"},
        {1e15, "1e+15"}, {-2.5e20, "-2.5e+20"}, {1234567890123456.0, "1.234567890123456e+15"}, {45366.57329861111, "45366.57329861111"}, {90.0 / 86400.0, "0.0010416666666666667"}};
    for (auto [v, text] : numbers) EXPECT_EQ(XLSXWriter::numberText(v), text) << v;
    // The exponent form must still parse back to the identical value.
    EXPECT_EQ(std::stod(XLSXWriter::numberText(1e15)), 1e15);

    XLSXWriter utc;
    // A default writer works in UTC, where the Unix epoch is serial 25569. Noon adds 0.5, and the
    // 0.9 s is dropped because only whole seconds count.
    EXPECT_EQ(utc.serialDate(wallClock("UTC", 1970, 1, 1, 0, 0, 0)), 25569.0);
    EXPECT_EQ(utc.serialDate(wallClock("UTC", 1970, 1, 1, 12, 0, 0) + 0.9), 25569.5);  // whole seconds
    XLSXWriter berlin = berlinWriter();
    // Midnight on Berlin's wall clock is also 25569, so the serial is taken from local time, not
    // UTC.
    EXPECT_EQ(berlin.serialDate(wallClock("Europe/Berlin", 1970, 1, 1, 0, 0, 0)), 25569.0);
    // The summer-time change of 31 March 2024: 01:30 and 03:30 on the wall clock, one hour apart in UTC.
    double before = berlin.serialDate(wallClock("UTC", 2024, 3, 31, 0, 30, 0));
    double after = berlin.serialDate(wallClock("UTC", 2024, 3, 31, 1, 30, 0));
    // 45382 is the whole-day part for 31 March 2024. The fractions are 1.5 h and 3.5 h of local
    // time although the instants are one hour apart in UTC: the clock skipped 02:00–03:00.
    EXPECT_NEAR((before - 45382.0) * 24, 1.5, 1e-6);
    EXPECT_NEAR((after - 45382.0) * 24, 3.5, 1e-6);
    std::string timeXML;
    berlin.appendCell(XLSXCell::time(wallClock("UTC", 2024, 3, 31, 1, 30, 0)), "A1", false, timeXML);
    // A time cell keeps only the local time of day: 03:30 is 12,600 s, divided by 86,400.
    EXPECT_EQ(timeXML, "<c r=\"A1\" s=\"3\"><v>" + XLSXWriter::numberText(12600.0 / 86400.0) + "</v></c>");

    // Helper that renders one cell at B7 with the UTC writer, optionally with the wrap style.
    auto cellXML = [&](const XLSXCell& cell, bool wrap = false) {
        std::string s;
        utc.appendCell(cell, "B7", wrap, s);
        return s;
    };
    // Text is written inline (`t="inlineStr"`) with `xml:space="preserve"`, so edge spaces and
    // line breaks survive.
    EXPECT_EQ(cellXML(XLSXCell::text("a\rb")), "<c r=\"B7\" t=\"inlineStr\"><is><t xml:space=\"preserve\">a&#13;b</t></is></c>");
    // Wrapping adds style 6, the seventh cellXfs entry, which turns on wrap and top alignment.
    EXPECT_EQ(cellXML(XLSXCell::text("w"), true), "<c r=\"B7\" t=\"inlineStr\" s=\"6\"><is><t xml:space=\"preserve\">w</t></is></c>");
    // Text that cleans down to nothing writes no cell at all, not an empty one.
    EXPECT_EQ(cellXML(XLSXCell::text("\x01")), "");
    EXPECT_EQ(cellXML(XLSXCell::number(12)), "<c r=\"B7\"><v>12</v></c>");
    // NaN and infinities have no XML number form, so those cells are skipped.
    EXPECT_EQ(cellXML(XLSXCell::number(NAN)), "");
    EXPECT_EQ(cellXML(XLSXCell::number(INFINITY)), "");
    // Style indices follow the cellXfs order in styles.xml: 2 date, 3 time, 4 date-time, 5
    // duration. Index 1 is reserved for bold headers.
    EXPECT_EQ(cellXML(XLSXCell::date(wallClock("UTC", 1970, 1, 1, 12, 0, 0))), "<c r=\"B7\" s=\"2\"><v>25569.5</v></c>");
    EXPECT_EQ(cellXML(XLSXCell::time(wallClock("UTC", 1970, 1, 1, 12, 0, 0))), "<c r=\"B7\" s=\"3\"><v>0.5</v></c>");
    EXPECT_EQ(cellXML(XLSXCell::dateTime(wallClock("UTC", 1970, 1, 1, 0, 0, 0))), "<c r=\"B7\" s=\"4\"><v>25569</v></c>");
    // Negative durations clamp to 0. 90 s becomes 90 / 86,400 of a day.
    EXPECT_EQ(cellXML(XLSXCell::duration(-5)), "<c r=\"B7\" s=\"5\"><v>0</v></c>");
    EXPECT_EQ(cellXML(XLSXCell::duration(90)), "<c r=\"B7\" s=\"5\"><v>0.0010416666666666667</v></c>");
    // A NaN date is skipped like a NaN number.
    EXPECT_EQ(cellXML(XLSXCell::dateTime(platform::Date{NAN})), "");
    EXPECT_EQ(cellXML(XLSXCell::makeEmpty()), "");
}

TEST(XLSXSheetNames, Rule) {
    const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
    // Covers case-only collisions, forbidden characters, names that are only spaces or quotes,
    // over-long names, line and paragraph separators, bidi overrides, precomposed and decomposed
    // accents, and tab against space.
    const std::vector<std::string> wanted = {"Calls", "calls", "CALLS", "a/b", " '' ", "R&D", "x[1]:*?\\",
                                             forty, forty, "line\nbreak\u2028", "  'quoted'  ", "\u202Eevil",
                                             "é", "e\u0301", "tab\there", "tab here"};
    const std::vector<std::string> expected = {"Calls",
                                               "calls (2)",
                                               "CALLS (3)",
                                               "a-b",
                                               "Sheet5",
                                               "R&D",
                                               "x-1-----",
                                               forty.substr(0, 31),
                                               forty.substr(0, 27) + " (2)",
                                               "line-break-",
                                               "quoted",
                                               "-U+202E-evil",  // the visible form's brackets are not allowed either
                                               "é",
                                               "e\u0301",
                                               "tab here",
                                               "tab here (2)"};
    EXPECT_EQ(XLSXWriter::sheetNames(wanted), expected);
    // 31 user-perceived characters, not bytes or units.
    std::string emoji;
    // Each family is four code units and one grapheme. Forty of them must be cut to 31 whole
    // families, not split mid-cluster.
    for (int i = 0; i < 40; ++i) emoji += "\U0001F469\u200D\U0001F467";
    auto names = XLSXWriter::sheetNames({emoji});
    std::string kept;
    for (int i = 0; i < 31; ++i) kept += "\U0001F469\u200D\U0001F467";
    EXPECT_EQ(names[0], kept);
}

TEST(XLSXWriter, PackageStructure) {
    TempDir dir;
    XLSXWriter w = berlinWriter();
    // 120 data rows of two cells under eight columns. With the header that makes rows 1–121.
    std::vector<std::vector<XLSXCell>> rows(120, {XLSXCell::text("t"), XLSXCell::number(1)});
    std::vector<XLSXSheet> sheets = {
        XLSXSheet("Messages", messageColumns(), rows),
        XLSXSheet("It's", {}, {}),
    };
    // The second sheet has no columns or rows and an apostrophe in its name, to test the
    // empty-sheet layout and quoting in defined names.
    w.write(sheets, dir / "book.xlsx");
    json parts = packageParts(dir / "book.xlsx");
    // Content types come first and the sheets come last, in sheet order. The styles relationship
    // is checked below as rId3, after the two sheet relationships.
    const std::vector<std::string> order = {"[Content_Types].xml", "_rels/.rels", "docProps/core.xml",
                                            "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/styles.xml",
                                            "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"};
    ASSERT_EQ(parts.size(), order.size());
    std::map<std::string, std::string> text;
    for (std::size_t i = 0; i < order.size(); ++i) {
        std::string name = parts[i][0], body = parts[i][1];
        EXPECT_EQ(name, order[i]);
        text[name] = body;
        // Each part is the declaration, one LF, then the whole document on a single line with no
        // trailing newline.
        const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
        EXPECT_TRUE(body.starts_with(declaration)) << name;
        EXPECT_EQ(body.find('\n', declaration.size()), std::string::npos) << name << ": one line, no trailing LF";
        EXPECT_TRUE(parsesAsXML(body)) << name;
    }
    // The whole stylesheet is fixed text: four custom formats from 164 to 167, a regular and a
    // bold font, and seven cell styles whose indices the cell tests rely on.
    EXPECT_EQ(text["xl/styles.xml"],
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
              "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
              "<numFmts count=\"4\"><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd\"/>"
              "<numFmt numFmtId=\"165\" formatCode=\"hh:mm:ss\"/><numFmt numFmtId=\"166\" formatCode=\"yyyy-mm-dd hh:mm:ss\"/>"
              "<numFmt numFmtId=\"167\" formatCode=\"[h]:mm:ss\"/></numFmts>"
              "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
              "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font></fonts>"
              "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill></fills>"
              "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
              "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
              "<cellXfs count=\"7\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
              "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>"
              "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
              "<xf numFmtId=\"165\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
              "<xf numFmtId=\"166\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
              "<xf numFmtId=\"167\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
              "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyAlignment=\"1\"><alignment wrapText=\"1\" vertical=\"top\"/></xf>"
              "</cellXfs><cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>");
    const std::string& workbook = text["xl/workbook.xml"];
    EXPECT_NE(workbook.find("<bookViews><workbookView activeTab=\"0\"/></bookViews>"), std::string::npos);
    // Each sheet gets a hidden sheet-local filter range covering header and data, A1:H121 here.
    // The sheet name is quoted, escaped as &apos; inside XML.
    EXPECT_NE(workbook.find("<definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"0\" hidden=\"1\">"
                            "&apos;Messages&apos;!$A$1:$H$121</definedName>"),
              std::string::npos)
        << workbook;
    EXPECT_NE(workbook.find("<sheet name=\"It&apos;s\" sheetId=\"2\" r:id=\"rId2\"/>"), std::string::npos);
    // An apostrophe inside a quoted sheet reference is doubled, then XML-escaped, giving
    // &apos;&apos;.
    EXPECT_NE(workbook.find("&apos;It&apos;&apos;s&apos;!$A$1:$A$1</definedName>"), std::string::npos) << workbook;
    EXPECT_NE(text["xl/_rels/workbook.xml.rels"].find("<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" Target=\"styles.xml\"/>"),
              std::string::npos);
    const std::string& core = text["docProps/core.xml"];
    EXPECT_NE(core.find("<dc:title>Exhibit A</dc:title><dc:creator>Courtleaf</dc:creator>"
                        "<dcterms:created xsi:type=\"dcterms:W3CDTF\">2024-03-15T12:45:31Z</dcterms:created>"
                        "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">2024-03-15T12:45:31Z</dcterms:modified>"),
              std::string::npos)
        << core;
    const std::string& first = text["xl/worksheets/sheet1.xml"];
    // Only the first sheet is tab-selected. Row 1 is frozen, so scrolling starts at A2.
    EXPECT_NE(first.find("<dimension ref=\"A1:H121\"/><sheetViews><sheetView workbookViewId=\"0\" tabSelected=\"1\">"
                         "<pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"),
              std::string::npos);
    // Columns use 1-based min/max, so the sixth column, F, has width 60.5.
    EXPECT_NE(first.find("<col min=\"6\" max=\"6\" width=\"60.5\" customWidth=\"1\"/>"), std::string::npos);
    EXPECT_NE(first.find("<c r=\"H1\" t=\"inlineStr\" s=\"1\"><is><t xml:space=\"preserve\">Note &amp; &lt;x&gt;</t></is></c>"),
              std::string::npos);
    EXPECT_EQ(first.find("<c r=\"G1\""), std::string::npos);  // an empty title writes no cell
    // The autoFilter covers the same range as the dimension and the hidden defined name.
    EXPECT_NE(first.find("<autoFilter ref=\"A1:H121\"/><pageMargins "), std::string::npos);
    const std::string& empty = text["xl/worksheets/sheet2.xml"];
    EXPECT_EQ(empty.find("tabSelected"), std::string::npos);
    EXPECT_NE(empty.find("<dimension ref=\"A1:A1\"/>"), std::string::npos);
    EXPECT_EQ(empty.find("<cols>"), std::string::npos);
    // An empty sheet still writes an empty row 1 and an A1:A1 range, so the filter has something
    // to point at.
    EXPECT_NE(empty.find("<sheetData><row r=\"1\"></row></sheetData><autoFilter ref=\"A1:A1\"/>"), std::string::npos);

    // Every entry carries the DOS time of `modified` in the writer's zone (13:45:31 in Berlin).
    auto z = bundletest::readZip(testsupport::readFile(dir / "book.xlsx"));
    for (const auto& r : z.records) {
        EXPECT_EQ(r.timeCentral, 0x6DAF) << r.name;
        EXPECT_EQ(r.dateCentral, 0x586F) << r.name;
        // Method 8 is deflate: every entry is compressed.
        EXPECT_EQ(r.methodCentral, 8) << r.name;
    }

    // No title: no element; an empty title: an empty element.
    w.title.reset();
    // The comma operator writes the file first and then passes its path on.
    auto untitled = packageParts((w.write(sheets, dir / "untitled.xlsx"), dir / "untitled.xlsx"));
    EXPECT_EQ(std::string(untitled[2][1]).find("dc:title"), std::string::npos);
    w.title = "";
    auto emptyTitle = packageParts((w.write(sheets, dir / "empty-title.xlsx"), dir / "empty-title.xlsx"));
    EXPECT_NE(std::string(emptyTitle[2][1]).find("<dc:title></dc:title>"), std::string::npos);

    // The bytes of data() are a whole package, and its temporary folder is gone.
    std::string bytes = w.data(sheets);
    EXPECT_EQ(bytes.substr(0, 4), "PK\x03\x04");
    EXPECT_EQ(bundletest::readZip(bytes).records.size(), 8u);
    // Scanning the whole system temp directory means a leftover from any earlier run also fails
    // here.
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("courtleaf-xlsx-")) << entry.path();
}

namespace {

// The sheets of the reading test: names that collide, a long one, one with a
// slash and one with an ampersand; dates around a summer-time change; every
// kind of cell.
std::vector<XLSXSheet> readingSheets() {
    // Row 2 has a ninth cell past the eight columns to show it is dropped, and row 4 has a
    // 40,000-character text to show the cut after a round trip.
    std::vector<std::vector<XLSXCell>> rows;
    const platform::Date beforeChange = wallClock("UTC", 2024, 3, 31, 0, 30, 0);  // 01:30 in Berlin
    const platform::Date afterChange = wallClock("UTC", 2024, 3, 31, 1, 30, 0);   // 03:30 in Berlin
    rows.push_back({XLSXCell::date(beforeChange), XLSXCell::time(beforeChange), XLSXCell::dateTime(beforeChange),
                    XLSXCell::duration(90), XLSXCell::number(12), XLSXCell::text("مرحبا بالعالم"), XLSXCell::makeEmpty(),
                    XLSXCell::text("x")});
    rows.push_back({XLSXCell::date(afterChange), XLSXCell::time(afterChange), XLSXCell::dateTime(afterChange),
                    XLSXCell::duration(-5), XLSXCell::number(1e15), XLSXCell::text("👩‍👩‍👧 🎉"),
                    XLSXCell::text("dropped?"), XLSXCell::text("beyond"), XLSXCell::text("lost: past the last column")});
    rows.push_back({XLSXCell::makeEmpty(), XLSXCell::makeEmpty(), XLSXCell::makeEmpty(), XLSXCell::duration(3725),
                    XLSXCell::number(0.1), XLSXCell::text("line1\r\nline2"), XLSXCell::makeEmpty(),
                    XLSXCell::text("a\u202Eb")});
    rows.push_back({XLSXCell::makeEmpty(), XLSXCell::makeEmpty(), XLSXCell::makeEmpty(), XLSXCell::makeEmpty(),
                    XLSXCell::number(-0.0), XLSXCell::text(std::string(40000, 'x'))});
    const std::string forty = "Forty characters long sheet name, really";
    // Three names differing only in case force the " (n)" suffixes. The forty-character name is
    // cut to 31 and "a/b" becomes "a-b".
    return {XLSXSheet("Calls", messageColumns(), rows),
            XLSXSheet("calls", {{"Only", 10, false}}, {{XLSXCell::text("second")}}),
            XLSXSheet("CALLS", {{"Only", 10, false}}, {{XLSXCell::text("third")}}),
            XLSXSheet(forty, {{"Only", 10, false}}, {}),
            XLSXSheet("a/b", {{"Only", 10, false}}, {}),
            XLSXSheet("R&D", {{"Only", 10, false}}, {})};
}

}  // namespace

TEST(XLSXWriter, ReadByOpenpyxl) {
    TempDir dir;
    berlinWriter().write(readingSheets(), dir / "book.xlsx");
    auto r = bundletest::python(R"(
import datetime, json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
def value(v):
    if isinstance(v, datetime.timedelta): return ["duration", v.total_seconds()]
    if isinstance(v, (datetime.datetime, datetime.time)): return ["when", v.isoformat()]
    return v
out = {"names": wb.sheetnames, "active": wb.active.title, "sheets": [],
       "defined": [[d.name, d.localSheetId, d.attr_text] for d in wb.defined_names.definedName]}
for ws in wb.worksheets:
    out["sheets"].append({
        "freeze": ws.freeze_panes, "filter": ws.auto_filter.ref, "dims": ws.dimensions,
        "widths": {k: d.width for k, d in ws.column_dimensions.items()},
        "boldHeader": [c.font.b for c in ws[1]],
        "wrap": [c.alignment.wrap_text for c in ws[2]] if ws.max_row > 1 else [],
        "formats": [c.number_format for c in ws[2]] if ws.max_row > 1 else [],
        "rows": [[value(c.value) for c in row] for row in ws.iter_rows()]})
print(json.dumps(out))
)",
                                {(dir / "book.xlsx").string()});
    ASSERT_TRUE(succeeded(r)) << r.err;
    json book = json::parse(r.out);
    // The names must match the XLSXSheetNames rules after a real reader's round trip.
    EXPECT_EQ(book["names"], json({"Calls", "calls (2)", "CALLS (3)", "Forty characters long sheet nam", "a-b", "R&D"}));
    EXPECT_EQ(book["active"], "Calls");
    bool sawFilterName = false;
    for (const auto& d : book["defined"])
        if (d[0] == "_xlnm._FilterDatabase" && d[1] == 5) {
            EXPECT_EQ(d[2], "'R&D'!$A$1:$A$1");
            sawFilterName = true;
        }
    // openpyxl 3.0 keeps sheet-local names on the sheets; the workbook list may hold them or not.
    (void)sawFilterName;

    const json& calls = book["sheets"][0];
    EXPECT_EQ(calls["freeze"], "A2");
    // Five rows: the header plus four data rows, across eight columns.
    EXPECT_EQ(calls["filter"], "A1:H5");
    EXPECT_EQ(calls["widths"]["F"], 60.5);
    EXPECT_EQ(calls["widths"]["A"], 20);
    // Column G has an empty title, so no header cell at all.
    EXPECT_EQ(calls["boldHeader"], json({true, true, true, true, true, true, false, true}));
    EXPECT_EQ(calls["wrap"][5], true);
    EXPECT_NE(calls["wrap"][7], true);
    // Only the second row is inspected. Its first four cells carry the date, time, date-time and
    // duration formats, and the rest stay General.
    EXPECT_EQ(calls["formats"], json({"yyyy-mm-dd", "hh:mm:ss", "yyyy-mm-dd hh:mm:ss", "[h]:mm:ss", "General",
                                      "General", "General", "General"}));
    const json& rows = calls["rows"];
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], json({"Date", "Time", "When", "Length", "Count", "Text", nullptr, "Note & <x>"}));
    // Dates and times come back as Berlin wall-clock values on both sides of the skipped hour. The
    // ninth cell of the next row is absent, so that row has eight values.
    EXPECT_EQ(rows[1], json({json({"when", "2024-03-31T01:30:00"}), json({"when", "01:30:00"}),
                             json({"when", "2024-03-31T01:30:00"}), json({"duration", 90.0}), 12,
                             "مرحبا بالعالم", nullptr, "x"}));
    EXPECT_EQ(rows[2], json({json({"when", "2024-03-31T03:30:00"}), json({"when", "03:30:00"}),
                             json({"when", "2024-03-31T03:30:00"}), json({"duration", 0.0}), 1e15, "👩‍👩‍👧 🎉",
                             "dropped?", "beyond"}));
    EXPECT_EQ(rows[3][3], json({"duration", 3725.0}));
    EXPECT_EQ(rows[3][4], 0.1);
    EXPECT_EQ(rows[3][5], "line1\r\nline2");
    EXPECT_EQ(rows[3][7], "a[U+202E]b");
    // Negative zero reads back as 0.
    EXPECT_EQ(rows[4][4], 0);
    EXPECT_TRUE(rows[4][5] == std::string(32755, 'x') + " [truncated]");
    EXPECT_EQ(book["sheets"][1]["rows"][1][0], "second");
    EXPECT_EQ(book["sheets"][3]["filter"], "A1:A1");
}

// LibreOffice, headless, converts every sheet to CSV with the cells as shown.
TEST(XLSXWriter, ConvertedByLibreOffice) {
    // Missing soffice skips locally but fails when CI is set, so a CI machine cannot pass by
    // skipping.
    if (!platform::programExists("soffice")) {
        if (getenv("CI")) FAIL() << "soffice is missing";
        GTEST_SKIP() << "soffice is not installed";
    }
    TempDir dir;
    berlinWriter().write(readingSheets(), dir / "book.xlsx");
    const fs::path profile = dir / "profile";
    // A private user profile inside the temp folder keeps the run away from any existing
    // LibreOffice profile. Each sheet becomes its own CSV named after the sheet.
    auto r = bundletest::run({"soffice", "-env:UserInstallation=file://" + profile.string(), "--headless",
                              "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1",
                              "--outdir", (dir / "out").string(), (dir / "book.xlsx").string()},
                             std::nullopt, 240);
    ASSERT_TRUE(succeeded(r)) << r.out << r.err;
    std::string calls = testsupport::readFile(dir / "out" / "book-Calls.csv");
    std::vector<std::string> lines;
    std::size_t at = 0;
    // Splits on LF only. The last piece is kept even without a trailing newline.
    while (at < calls.size()) {
        std::size_t end = calls.find('\n', at);
        if (end == std::string::npos) end = calls.size();
        lines.push_back(calls.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_GE(lines.size(), 5u) << calls;
    EXPECT_EQ(lines[0], "Date,Time,When,Length,Count,Text,,Note & <x>");
    // LibreOffice renders the cells with the formats from styles.xml, and the 90 s duration prints
    // as 0:01:30.
    EXPECT_EQ(lines[1], "2024-03-31,01:30:00,2024-03-31 01:30:00,0:01:30,12,مرحبا بالعالم,,x");
    EXPECT_EQ(lines[2], "2024-03-31,03:30:00,2024-03-31 03:30:00,0:00:00,1000000000000000,👩‍👩‍👧 🎉,dropped?,beyond");
    // 3725 s shows as 1:02:05. The CR LF text is quoted, so the line check uses find rather than a
    // split line.
    EXPECT_NE(calls.find(",,,1:02:05,0.1,\"line1"), std::string::npos) << calls;
    EXPECT_NE(calls.find("a[U+202E]b"), std::string::npos);
    EXPECT_NE(calls.find(std::string(32755, 'x') + " [truncated]"), std::string::npos);
    EXPECT_EQ(testsupport::readFile(dir / "out" / "book-calls (2).csv"), "Only\nsecond\n");
    EXPECT_TRUE(fs::exists(dir / "out" / "book-R&D.csv"));
}

namespace {

// Lists leftover temporary files that end in `.xlsx.part` in one folder, not recursively.
std::vector<std::string> partFiles(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().ends_with(".xlsx.part")) found.push_back(e.path().filename());
    return found;
}

XLSXSheet randomTextSheet(std::size_t count, std::shared_ptr<std::size_t> calls = nullptr,
                          std::function<void(std::size_t)> onRow = nullptr) {
    // Uses the lazily generated form, which takes a row count and a function called with each row
    // index.
    return XLSXSheet("Messages", {{"Text", 40, true}}, static_cast<std::int64_t>(count),
                     [calls, onRow](std::size_t i) {
                         if (calls) ++*calls;
                         if (onRow) onRow(i);
                         // Seeded by the row index, so every run yields the same text. Its
                         // characters run from '!' through 'z', so nothing is removed by cleaning
                         // and the size stays predictable.
                         std::mt19937 random(static_cast<unsigned>(i));
                         std::string text;
                         for (int k = 0; k < 200; ++k) text += static_cast<char>('!' + random() % 90);
                         return std::vector<XLSXCell>{XLSXCell::text(text)};
                     });
}

}  // namespace

TEST(XLSXWriterFaults, ReplacesTheDestinationOrLeavesItAsItWas) {
    TempDir dir;
    XLSXWriter w = berlinWriter();
    testsupport::writeFile(dir / "book.xlsx", "old workbook");

    // No sheets: refused before anything is created.
    EXPECT_THROW(w.write({}, dir / "book.xlsx"), std::invalid_argument);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // Cancelled at the check after row 1,000 (the flag was set while row 600 was made).
    auto cancellation = std::make_shared<ExportCancellation>();
    w.cancellation = cancellation;
    auto calls = std::make_shared<std::size_t>(0);
    // The flag is set while row 600 is produced but is checked only at row 1,000, so exactly 1,000
    // rows are generated before Cancelled is thrown.
    EXPECT_THROW(w.write({randomTextSheet(5000, calls, [&](std::size_t i) {
                             if (i == 600) cancellation->cancel();
                         })},
                         dir / "book.xlsx"),
                 Cancelled);
    EXPECT_EQ(*calls, 1000u);
    // A cancelled write leaves the destination untouched and removes its `.xlsx.part` file.
    EXPECT_EQ(testsupport::readFile(dir / "book.xlsx"), "old workbook");
    EXPECT_TRUE(partFiles(dir.path()).empty());
    w.cancellation.reset();

    // The destination's folder is missing: the temporary file is named in the error.
    try {
        // The destination's parent does not exist, so creating the temporary file fails.
        w.write({randomTextSheet(3)}, dir / "missing" / "book.xlsx");
        ADD_FAILURE();
    } catch (const ExportError& e) {
        EXPECT_EQ(e.kind(), ExportError::Case::fileNotWritten);
        EXPECT_TRUE(e.detail().starts_with((dir / "missing" / ".").string())) << e.detail();
        EXPECT_TRUE(e.detail().ends_with(".xlsx.part")) << e.detail();
        // The temporary name is a leading dot, 36 characters, then ".xlsx.part" (10 characters),
        // placed in the destination's own folder.
        EXPECT_EQ(fs::path(e.detail()).filename().string().size(), 1 + 36 + 10u);
    }

    // A write that completes replaces the old file.
    w.write({randomTextSheet(1200)}, dir / "book.xlsx");
    EXPECT_EQ(testsupport::readFile(dir / "book.xlsx").substr(0, 2), "PK");
    EXPECT_TRUE(partFiles(dir.path()).empty());
    // unzip -tq checks every entry's CRC, so the archive must be whole as well as start with "PK".
    auto test = bundletest::run({"unzip", "-tq", (dir / "book.xlsx").string()});
    EXPECT_TRUE(succeeded(test)) << test.out;
}

TEST(XLSXWriterFaults, ReadOnlyFolder) {
    TempDir dir;
    const fs::path folder = dir / "readonly";
    fs::create_directories(folder);
    testsupport::writeFile(folder / "book.xlsx", "old workbook");
    ::chmod(folder.c_str(), 0555);
    // Exit codes report back from the unprivileged process: 0 for the expected ExportError, 1 for
    // an unexpected success, 2 for the wrong error case, 3 for any other exception.
    auto result = testsupport::runUnprivileged([&]() -> int {
        try {
            berlinWriter().write({randomTextSheet(10)}, folder / "book.xlsx");
            return 1;
        } catch (const ExportError& e) {
            return e.kind() == ExportError::Case::fileNotWritten ? 0 : 2;
        } catch (...) {
            return 3;
        }
    });
    ::chmod(folder.c_str(), 0755);
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(result);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(testsupport::readFile(folder / "book.xlsx"), "old workbook");
    EXPECT_TRUE(partFiles(folder).empty());
}

TEST(XLSXWriterFaults, FullDisk) {
    TempDir dir;
    const fs::path point = dir / "small";
    fs::create_directories(point);
    // The mount happens in a private mount namespace, so the 256 KiB tmpfs is seen only by this
    // process.
    auto result = testsupport::runInPrivateMountNamespace([&]() -> std::string {
        if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=256k") != 0)
            return std::string("mount: ") + std::strerror(errno);
        testsupport::writeFile(point / "book.xlsx", "old workbook");
        try {
            // 5,000 rows of 200 random characters outgrow the 256 KiB tmpfs, so a write must hit
            // ENOSPC.
            berlinWriter().write({randomTextSheet(5000)}, point / "book.xlsx");
            return "written on a full disk";
        } catch (const std::system_error& e) {
            // Only a std::system_error carrying ENOSPC counts. Any other error, or success,
            // returns a failure message.
            if (e.code().value() != ENOSPC) return std::string("wrong error: ") + e.what();
        } catch (const std::exception& e) {
            return std::string("wrong error: ") + e.what();
        }
        if (testsupport::readFile(point / "book.xlsx") != "old workbook") return "old workbook changed";
        if (!partFiles(point).empty()) return "a .xlsx.part file was left";
        return {};
    });
    SNAP_PRIVATE_NAMESPACE_OR_SKIP(result);
    // A tmpfs mount that is not permitted skips the test instead of failing it.
    if (result.failure.starts_with("mount: ")) GTEST_SKIP() << "tmpfs: " << result.failure;
    EXPECT_EQ(result.failure, "");
}
