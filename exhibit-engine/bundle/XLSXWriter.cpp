// The upper half of the workbook writer: the package parts, sheet names and
// the atomic write.
#include "exhibit-engine/bundle/XLSXWriter.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "exhibit-engine/bundle/ExportError.h"
#include "exhibit-engine/bundle/ZipFileWriter.h"
#include "platform/Text.h"
#include "platform/UUID.h"

namespace courtleaf {

namespace {

// The XML declaration every part begins with. The namespace constants below are the fixed URIs
// that the Office Open XML parts declare as their xmlns values.
constexpr std::string_view declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view contentTypesNS = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr std::string_view packageRelationshipsNS = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view corePropertiesNS = "http://schemas.openxmlformats.org/package/2006/metadata/core-properties";
constexpr std::string_view dublinCoreNS = "http://purl.org/dc/elements/1.1/";
constexpr std::string_view dublinCoreTermsNS = "http://purl.org/dc/terms/";
constexpr std::string_view schemaInstanceNS = "http://www.w3.org/2001/XMLSchema-instance";
constexpr std::string_view spreadsheetNS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view officeRelationshipsNS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Returns an XML-escaped copy of the text. It serves both element content and attribute values,
// such as sheet names, the title and the creator.
std::string escaped(std::string_view text) {
    std::string out;
    XLSXWriter::escapeXML(text, out);
    return out;
}

// Builds [Content_Types].xml. The rels and xml extensions get default types, and each fixed part
// gets an override. Worksheets are numbered from 1, so a sheetCount of 3 lists sheet1.xml to
// sheet3.xml, the same names write gives the worksheet entries.
std::string contentTypes(std::size_t sheetCount) {
    std::string s(declaration);
    s += fmt::format("<Types xmlns=\"{}\">", contentTypesNS);
    s += "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/xl/workbook.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
         "<Override PartName=\"/docProps/core.xml\" "
         "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
         "<Override PartName=\"/xl/styles.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
    for (std::size_t n = 1; n <= sheetCount; ++n)
        s += fmt::format(
            "<Override PartName=\"/xl/worksheets/sheet{}.xml\" "
            "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>",
            n);
    s += "</Types>";
    return s;
}

// Package relationships: rId1 points to the workbook and rId2 to the core properties. Nothing here
// depends on the writer, so a function-local static builds the text once and reuses it.
const std::string& packageRelationships() {
    static const std::string text = std::string(declaration) +
                                    fmt::format("<Relationships xmlns=\"{}\">", packageRelationshipsNS) +
                                    fmt::format("<Relationship Id=\"rId1\" Type=\"{}/officeDocument\" "
                                                "Target=\"xl/workbook.xml\"/>",
                                                officeRelationshipsNS) +
                                    fmt::format("<Relationship Id=\"rId2\" Type=\"{}/metadata/core-properties\" "
                                                "Target=\"docProps/core.xml\"/>",
                                                packageRelationshipsNS) +
                                    "</Relationships>";
    return text;
}

// An ISO 8601 internet date and time in UTC, whole seconds, with "Z".
std::string w3cdtf(platform::Date instant) {
    // Floors to whole seconds before breaking the time down, so 59.9 seconds past a minute writes
    // :59 and -0.5 becomes the last second of the day before.
    double unixTime = std::floor(instant.unixSeconds());
    // A NaN, an infinity or any value beyond ±2.5e11 seconds falls back to 0, which writes
    // 1970-01-01T00:00:00Z.
    if (!std::isfinite(unixTime) || std::fabs(unixTime) > 2.5e11) unixTime = 0;
    std::time_t t = static_cast<std::time_t>(unixTime);
    std::tm tm{};
    // Breaks the time down in UTC whatever the writer's timeZone is, which is why the text ends in
    // Z.
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Core properties. The title element appears only when title holds a value, while creator is
// always written. Both go through cellText before escaping, so they follow the same character and
// length rules as cell text.
std::string coreProperties(const XLSXWriter& writer) {
    std::string s(declaration);
    s += fmt::format("<cp:coreProperties xmlns:cp=\"{}\" xmlns:dc=\"{}\" xmlns:dcterms=\"{}\" xmlns:xsi=\"{}\">",
                     corePropertiesNS, dublinCoreNS, dublinCoreTermsNS, schemaInstanceNS);
    if (writer.title) s += "<dc:title>" + escaped(XLSXWriter::cellText(*writer.title)) + "</dc:title>";
    s += "<dc:creator>" + escaped(XLSXWriter::cellText(writer.creator)) + "</dc:creator>";
    // One formatted timestamp serves both elements, so created always equals modified.
    std::string d = w3cdtf(writer.modified);
    s += "<dcterms:created xsi:type=\"dcterms:W3CDTF\">" + d + "</dcterms:created>";
    s += "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + d + "</dcterms:modified>";
    s += "</cp:coreProperties>";
    return s;
}

// Builds workbook.xml. Each name gets a sheet element whose sheetId and r:id are both k+1,
// matching the rId numbering in workbookRelationships and the sheetN.xml entries. activeTab 0
// opens the first sheet. Each sheet also gets a hidden _xlnm._FilterDatabase defined name over its
// range.
std::string workbook(const std::vector<XLSXSheet>& sheets, const std::vector<std::string>& names) {
    std::string s(declaration);
    s += fmt::format("<workbook xmlns=\"{}\" xmlns:r=\"{}\">", spreadsheetNS, officeRelationshipsNS);
    s += "<bookViews><workbookView activeTab=\"0\"/></bookViews><sheets>";
    for (std::size_t k = 0; k < names.size(); ++k)
        s += fmt::format("<sheet name=\"{}\" sheetId=\"{}\" r:id=\"rId{}\"/>", escaped(names[k]), k + 1, k + 1);
    s += "</sheets><definedNames>";
    for (std::size_t k = 0; k < names.size(); ++k) {
        // Quotes the name for a formula reference by wrapping it in apostrophes and doubling each
        // inner one, so O'Neil becomes 'O''Neil'.
        std::string quoted = "'";
        for (char c : names[k]) {
            quoted += c;
            if (c == '\'') quoted += '\'';
        }
        quoted += "'";
        // localSheetId is the zero-based position, one less than the sheetId written above for the
        // same sheet.
        s += fmt::format("<definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"{}\" hidden=\"1\">", k);
        // The quoted name, "!" and the absolute range from rangeReference form the reference. The
        // quoted name is escaped because a name may contain characters such as & or <.
        s += escaped(quoted) + "!" + XLSXWriter::rangeReference(sheets[k], true);
        s += "</definedName>";
    }
    s += "</definedNames></workbook>";
    return s;
}

// Workbook relationships: rId1 to rIdN point to the worksheets in order, and styles take rId(N+1).
// With two sheets the styles are rId3, so the ids never clash with the sheet ids used in
// workbook.xml.
std::string workbookRelationships(std::size_t sheetCount) {
    std::string s(declaration);
    s += fmt::format("<Relationships xmlns=\"{}\">", packageRelationshipsNS);
    for (std::size_t n = 1; n <= sheetCount; ++n)
        s += fmt::format("<Relationship Id=\"rId{}\" Type=\"{}/worksheet\" Target=\"worksheets/sheet{}.xml\"/>", n,
                         officeRelationshipsNS, n);
    s += fmt::format("<Relationship Id=\"rId{}\" Type=\"{}/styles\" Target=\"styles.xml\"/>", sheetCount + 1,
                     officeRelationshipsNS);
    s += "</Relationships>";
    return s;
}

// A fixed stylesheet, built once. In SpreadsheetML, a cell's style index is the position of its xf
// in cellXfs: here 0 is the default, 1 is bold, 2 to 5 use the date, time, date-time and [h]:mm:ss
// formats, and 6 wraps and aligns to the top. Each count attribute must match its number of
// children.
const std::string& styleSheet() {
    static const std::string text =
        std::string(declaration) + fmt::format("<styleSheet xmlns=\"{}\">", spreadsheetNS) +
        "<numFmts count=\"4\">"
        "<numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd\"/>"
        "<numFmt numFmtId=\"165\" formatCode=\"hh:mm:ss\"/>"
        "<numFmt numFmtId=\"166\" formatCode=\"yyyy-mm-dd hh:mm:ss\"/>"
        "<numFmt numFmtId=\"167\" formatCode=\"[h]:mm:ss\"/>"
        "</numFmts>"
        "<fonts count=\"2\">"
        "<font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
        "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
        "</fonts>"
        "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
        "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
        "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
        "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
        "<cellXfs count=\"7\">"
        "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
        "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>"
        "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
        "<xf numFmtId=\"165\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
        "<xf numFmtId=\"166\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
        "<xf numFmtId=\"167\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
        "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyAlignment=\"1\">"
        "<alignment wrapText=\"1\" vertical=\"top\"/></xf>"
        "</cellXfs>"
        "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
        "</styleSheet>";
    return text;
}

// The grapheme clusters of a text, as UTF-8 pieces.
std::vector<std::string> graphemes(const std::string& text) {
    // One ICU character break iterator per thread, made once for the root locale. Each thread has
    // its own, so no two threads drive the same iterator. If ICU fails to create it, the pointer
    // stays null.
    thread_local std::unique_ptr<icu::BreakIterator> characters = [] {
        UErrorCode status = U_ZERO_ERROR;
        return std::unique_ptr<icu::BreakIterator>(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    }();
    // Converts to UTF-16 first, because the iterator's boundaries are UTF-16 offsets into u.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    std::vector<std::string> pieces;
    // Without an iterator the whole text is one piece, so the 31-piece cut in sheetName keeps the
    // name whole.
    if (!characters) return {text};
    characters->setText(u);
    // Each piece runs from one boundary to the next. For empty text, next() returns DONE at once
    // and the result has no pieces.
    std::int32_t start = characters->first();
    for (std::int32_t end = characters->next(); end != icu::BreakIterator::DONE; start = end, end = characters->next()) {
        std::string piece;
        u.tempSubString(start, end - start).toUTF8String(piece);
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

// Joins at most count leading pieces; with fewer pieces than count the whole text comes back.
std::string firstGraphemes(const std::vector<std::string>& pieces, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size() && i < count; ++i) out += pieces[i];
    return out;
}

// Syncs the folder so a completed rename survives a crash. An empty parent path means a relative
// destination in the current folder, hence ".". If the folder cannot be opened, the function
// returns without syncing.
void fsyncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

// Rows held in memory. providedCount stays empty, so rowCount falls back to rows.size().
XLSXSheet::XLSXSheet(std::string name_, std::vector<XLSXColumn> columns_, std::vector<std::vector<XLSXCell>> rows_)
    : name(std::move(name_)), columns(std::move(columns_)), rows(std::move(rows_)) {}

// Rows come from the provider, and rows stays empty. A count of -5 is stored as 0.
XLSXSheet::XLSXSheet(std::string name_, std::vector<XLSXColumn> columns_, std::int64_t count, Provider provider_)
    : name(std::move(name_)),
      columns(std::move(columns_)),
      providedCount(count < 0 ? 0 : static_cast<std::size_t>(count)),
      provider(std::move(provider_)) {}

// A set providedCount wins even when it is 0, because the optional tests for presence, not value.
std::size_t XLSXSheet::rowCount() const { return providedCount ? *providedCount : rows.size(); }

// Without a provider, rows.at throws std::out_of_range for an index past the end.
std::vector<XLSXCell> XLSXSheet::row(std::size_t index) const { return provider ? provider(index) : rows.at(index); }

// Turns the wanted text into a legal, unique name and records its lowercased form in used. The
// wanted text first goes through cellText, and index only matters for the fallback name.
std::string XLSXWriter::sheetName(std::string_view wanted, std::size_t index, std::unordered_set<std::string>& used) {
    std::string text = cellText(wanted);
    std::string replaced;
    replaced.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '[' || c == ']' || c == ':' || c == '*' || c == '?' || c == '/' || c == '\\' ||
            (c >= 0x0A && c <= 0x0D)) {
            replaced += '-';
        } else if (c == '\t') {
            // A tab in the workbook's name attribute reads back as a space
            // (attribute normalisation): decide uniqueness on what readers see.
            replaced += ' ';
        } else if (text.compare(i, 2, "\xC2\x85") == 0) {
            // Each matched multi-byte sequence becomes a single '-', and i skips the sequence's
            // remaining bytes so no stray continuation byte is copied.
            replaced += '-';
            i += 1;
        } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
            replaced += '-';
            i += 2;
        } else {
            replaced += c;
        }
    }
    // Trims apostrophes and spaces from both ends. A name made only of them, such as "' '",
    // becomes empty.
    std::size_t first = replaced.find_first_not_of("' ");
    std::string name = first == std::string::npos ? std::string()
                                                  : replaced.substr(first, replaced.find_last_not_of("' ") - first + 1);
    // An empty name falls back to Sheet plus the one-based position, so index 2 gives Sheet3.
    if (name.empty()) name = "Sheet" + std::to_string(index + 1);
    std::vector<std::string> pieces = graphemes(name);
    // Cuts by grapheme clusters, so a character made of several code points is never split.
    name = firstGraphemes(pieces, 31);
    std::string lower = platform::text::lowercased(name);
    // Uniqueness is judged on lowercased text, so Data and data clash.
    if (used.count(lower)) {
        for (std::size_t n = 2;; ++n) {
            std::string suffix = " (" + std::to_string(n) + ")";
            // The suffix takes its length from the grapheme budget. " (2)" is 4 bytes, so the base
            // keeps 27 graphemes, and a second Data becomes "Data (2)". n climbs until a candidate
            // is free.
            std::string candidate = firstGraphemes(pieces, 31 - suffix.size()) + suffix;
            std::string candidateLower = platform::text::lowercased(candidate);
            if (!used.count(candidateLower)) {
                name = std::move(candidate);
                lower = std::move(candidateLower);
                break;
            }
        }
    }
    // Records the chosen name so later calls that share used avoid it.
    used.insert(lower);
    return name;
}

// A single used set spans every call, so each name is checked against all the names before it. The
// result has the same count and order as the input.
std::vector<std::string> XLSXWriter::sheetNames(const std::vector<std::string>& wanted) {
    std::unordered_set<std::string> used;
    std::vector<std::string> names;
    names.reserve(wanted.size());
    for (std::size_t k = 0; k < wanted.size(); ++k) names.push_back(sheetName(wanted[k], k, used));
    return names;
}

void XLSXWriter::write(const std::vector<XLSXSheet>& sheets, const std::filesystem::path& destination) const {
    // Checked before the temporary name is built, so an empty list creates nothing.
    if (sheets.empty()) throw std::invalid_argument("A workbook needs at least one sheet.");
    // The temporary file sits in the destination's folder, so the rename stays within one
    // filesystem. The UUID keeps concurrent writes apart.
    const std::filesystem::path temporary =
        destination.parent_path() / ("." + platform::newUUIDString() + ".xlsx.part");
    try {
        // Creating zip opens the temporary file. Locals of the try block are destroyed before the
        // handler runs, so the file is closed before it is unlinked.
        ZipFileWriter zip(temporary, timeZone, limits);
        std::vector<std::string> wanted;
        wanted.reserve(sheets.size());
        for (const auto& sheet : sheets) wanted.push_back(sheet.name);
        // Names are resolved across all sheets together, so duplicates receive " (n)" suffixes.
        std::vector<std::string> names = sheetNames(wanted);

        // Writes one fixed part as a complete entry stamped with modified.
        auto part = [&](const char* name, const std::string& text) {
            zip.beginEntry(name, modified);
            zip.write(text);
            zip.finishEntry();
        };
        // The parts go in a fixed order, and the worksheets follow as sheet1 to sheetN, the same
        // numbering the content types and relationships use.
        part("[Content_Types].xml", contentTypes(sheets.size()));
        part("_rels/.rels", packageRelationships());
        part("docProps/core.xml", coreProperties(*this));
        part("xl/workbook.xml", workbook(sheets, names));
        part("xl/_rels/workbook.xml.rels", workbookRelationships(sheets.size()));
        part("xl/styles.xml", styleSheet());
        for (std::size_t k = 0; k < sheets.size(); ++k) {
            zip.beginEntry("xl/worksheets/sheet" + std::to_string(k + 1) + ".xml", modified);
            // writeSheet streams each worksheet straight into the open entry.
            writeSheet(sheets[k], k, zip);
            zip.finishEntry();
        }
        // Writes the central directory, flushes and closes the file. This must happen before the
        // rename so that only a complete file ever takes the destination's name.
        zip.finish();
        // One atomic step over the old file: it stays whole until the new one is complete.
        if (::rename(temporary.c_str(), destination.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot move the workbook to " + destination.string());
    } catch (...) {
        ::unlink(temporary.c_str());
        // Rethrows the original exception once the temporary file has been unlinked; the unlink's
        // own result is ignored.
        throw;
    }
    // Runs only after a successful rename. A failed folder sync is not reported.
    fsyncFolder(destination.parent_path());
}

// Writes book.xlsx into a fresh folder under the system temporary directory and reads its bytes
// back. Cleanup removes the folder whether data returns or throws.
std::string XLSXWriter::data(const std::vector<XLSXSheet>& sheets) const {
    if (sheets.empty()) throw std::invalid_argument("A workbook needs at least one sheet.");
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("courtleaf-xlsx-" + platform::newUUIDString());
    std::filesystem::create_directories(folder);
    // remove_all takes an error_code here, so cleanup never throws while the stack unwinds.
    struct Cleanup {
        std::filesystem::path folder;
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } cleanup{folder};
    const std::filesystem::path book = folder / "book.xlsx";
    write(sheets, book);
    std::ifstream in(book, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + book.string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Moves the buffered bytes out of the stream rather than copying them.
    return std::move(bytes).str();
}

}  // namespace courtleaf
