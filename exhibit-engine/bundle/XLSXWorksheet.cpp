// The lower half of the workbook writer: the text rule, XML escaping, cell
// XML and the streamed worksheet part.
#include <fmt/format.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cmath>
#include <iterator>
#include <memory>

#include "exhibit-engine/bundle/BidiOverrides.h"
#include "exhibit-engine/bundle/XLSXWriter.h"
#include "exhibit-engine/bundle/ZoneClock.h"
#include "exhibit-engine/bundle/ZipFileWriter.h"
#include "platform/Text.h"

namespace courtleaf {

namespace {

constexpr std::string_view spreadsheetNS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view relationshipsNS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Decodes one UTF-8 sequence; 0 when the bytes there are not a valid one.
int decodeUTF8(const unsigned char* p, std::size_t left, char32_t& cp) {
    // Needs at least one byte. Truncated sequences, overlong forms, surrogates and values above
    // 0x10FFFF all give 0, so any code point returned is a valid scalar.
    unsigned char b = p[0];
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    auto cont = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
    if (b >= 0xC2 && b <= 0xDF) {
        if (!cont(1)) return 0;
        cp = (char32_t(b & 0x1F) << 6) | (p[1] & 0x3F);
        return 2;
    }
    if (b >= 0xE0 && b <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        cp = (char32_t(b & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        cp = (char32_t(b & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        if (cp < 0x10000 || cp > 0x10FFFF) return 0;
        return 4;
    }
    return 0;
}

bool cellMayHold(char32_t cp) {
    // Tab, LF, CR, printable ASCII and the rest of the XML character ranges, leaving out DEL, the
    // C1 range, U+FFFE and U+FFFF.
    return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
}

// The first `units` UTF-16 units or fewer, ending on a grapheme boundary.
std::string graphemeCut(const std::string& text, std::size_t units) {
    // One break iterator per thread, made on first use; if it cannot be made, every cut is empty.
    thread_local std::unique_ptr<icu::BreakIterator> characters = [] {
        UErrorCode status = U_ZERO_ERROR;
        return std::unique_ptr<icu::BreakIterator>(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    }();
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    std::int32_t end = 0;
    if (characters) {
        characters->setText(u);
        // Offsets are UTF-16 units, and preceding(units + 1) gives the last boundary at or before
        // units: with units 5 and a two-unit emoji at 4–5 the cut ends at 4.
        std::int32_t b = characters->preceding(static_cast<std::int32_t>(units) + 1);
        end = b == icu::BreakIterator::DONE ? 0 : b;
    }
    std::string out;
    u.tempSubString(0, end).toUTF8String(out);
    return out;
}

// The cell text rule. Returns `text` itself when nothing changes (the common
// case, with no copy), else the rebuilt text in `scratch`.
std::string_view cellTextView(std::string_view text, std::string& scratch) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    // Text of 32768 bytes or more always takes the rebuild, where its UTF-16 length is counted.
    bool clean = text.size() < 32768;  // bytes bound UTF-16 units from above
    for (std::size_t i = 0; clean && i < text.size();) {
        // Printable ASCII is stepped over undecoded; an invalid sequence, a code point outside
        // cellMayHold, or U+202D or U+202E sends the text to the rebuild.
        if (p[i] >= 0x20 && p[i] < 0x7F) {
            ++i;
            continue;
        }
        char32_t cp = 0;
        int n = decodeUTF8(p + i, text.size() - i, cp);
        if (n == 0 || !cellMayHold(cp) || cp == 0x202D || cp == 0x202E) clean = false;
        i += n ? static_cast<std::size_t>(n) : 1;
    }
    if (clean) return text;

    // Repair and sanitizeBidiOverrides run first; then only code points a cell may hold are
    // copied, counting two units for each above 0xFFFF.
    std::string sanitized = sanitizeBidiOverrides(platform::text::repairUTF8(text));
    scratch.clear();
    scratch.reserve(sanitized.size());
    std::size_t units = 0;
    const auto* q = reinterpret_cast<const unsigned char*>(sanitized.data());
    for (std::size_t i = 0; i < sanitized.size();) {
        char32_t cp = 0;
        int n = decodeUTF8(q + i, sanitized.size() - i, cp);
        if (n == 0) {  // cannot happen after the repair; skip a byte to be safe
            ++i;
            continue;
        }
        if (cellMayHold(cp)) {
            scratch.append(sanitized, i, static_cast<std::size_t>(n));
            units += cp >= 0x10000 ? 2 : 1;
        }
        i += static_cast<std::size_t>(n);
    }
    // Overlong text is cut on a grapheme boundary leaving room for the marker, then the marker is
    // appended. The returned view may point into scratch, which must outlive it.
    if (units > XLSXWriter::maxCellLength) {
        scratch = graphemeCut(scratch, XLSXWriter::maxCellLength - XLSXWriter::truncationMarker.size());
        scratch += XLSXWriter::truncationMarker;
    }
    return scratch;
}

void appendNumber(double value, std::string& to) {
    // 3.0 gives "3" and -0.0 gives "0".
    if (value == std::nearbyint(value) && std::fabs(value) < 1e15) {
        fmt::format_to(std::back_inserter(to), "{}", static_cast<long long>(value));  // -0 gives 0
        return;
    }
    // The shortest text that reads back as the same double.
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), "{}", value);
    std::string_view shortest(text.data(), text.size());
    // A point, an exponent, or inf or nan means the printed text is used as is, e.g. "0.1".
    if (shortest.find_first_of(".eEni") != std::string_view::npos) {
        to += shortest;
        return;
    }
    // A large whole number came out in plain digits: write it with an
    // exponent, so that it never reads as an integer (1e15 gives 1e+15).
    bool negative = shortest.front() == '-';
    std::string_view digits = negative ? shortest.substr(1) : shortest;
    // "1234500000000000" gives exponent 15 and mantissa "12345", written "1.2345e+15"; only
    // trailing zeros are dropped.
    std::size_t exponent = digits.size() - 1;
    std::string_view mantissa = digits.substr(0, digits.find_last_not_of('0') + 1);
    if (negative) to += '-';
    to += mantissa.front();
    if (mantissa.size() > 1) {
        to += '.';
        to += mantissa.substr(1);
    }
    fmt::format_to(std::back_inserter(to), "e+{}", exponent);
}

void appendInlineString(std::string_view reference, std::string_view text, int style, std::string& to) {
    to += "<c r=\"";
    to += reference;
    to += "\" t=\"inlineStr\"";
    // The style is one digit, so only 0–9 fit; 0 omits the attribute. xml:space="preserve" keeps
    // edge spaces.
    if (style > 0) {
        to += " s=\"";
        to += static_cast<char>('0' + style);
        to += '"';
    }
    to += "><is><t xml:space=\"preserve\">";
    XLSXWriter::escapeXML(text, to);
    to += "</t></is></c>";
}

}  // namespace

std::string XLSXWriter::cellText(std::string_view text) {
    std::string scratch;
    std::string_view out = cellTextView(text, scratch);
    // Only a rebuilt text lives in scratch; it is moved out, while an unchanged text is copied
    // from the input.
    return out.data() == scratch.data() ? std::move(scratch) : std::string(out);
}

void XLSXWriter::escapeXML(std::string_view text, std::string& into) {
    // Text with none of these characters is appended whole, skipping the per-character pass.
    if (text.find_first_of("\r\"&'<>") == std::string_view::npos) {
        into += text;
        return;
    }
    for (char c : text) {
        switch (c) {
            // A literal CR would become LF when an XML reader normalizes line ends, so it is
            // written as a character reference.
            case '\r': into += "&#13;"; break;
            case '"': into += "&quot;"; break;
            case '&': into += "&amp;"; break;
            case '\'': into += "&apos;"; break;
            case '<': into += "&lt;"; break;
            case '>': into += "&gt;"; break;
            default: into += c;
        }
    }
}

// Bijective base 26 from 0: 0 gives "A", 25 "Z", 26 "AA", 702 "AAA"; a negative index gives "".
std::string XLSXWriter::columnLetters(std::int64_t index) {
    std::string letters;
    if (index < 0) return letters;
    std::int64_t n = index + 1;
    while (n > 0) {
        n -= 1;
        letters.insert(letters.begin(), static_cast<char>('A' + n % 26));
        n /= 26;
    }
    return letters;
}

std::string XLSXWriter::rangeReference(const XLSXSheet& sheet, bool absolute) {
    // The title row plus every data row: 3 columns and 10 rows give "A1:C11", or "$A$1:$C$11". No
    // columns still spans column A.
    std::string column = sheet.columns.empty() ? "A" : columnLetters(static_cast<std::int64_t>(sheet.columns.size()) - 1);
    std::string row = std::to_string(sheet.rowCount() + 1);
    return absolute ? "$A$1:$" + column + "$" + row : "A1:" + column + row;
}

std::string XLSXWriter::numberText(double value) {
    std::string out;
    appendNumber(value, out);
    return out;
}

namespace {
constexpr double secondsTo1970 = 25569.0 * 86400.0;  // 1900 date system day 25,569 is 1 January 1970
}

double XLSXWriter::serialDate(platform::Date instant) const {
    // (whole seconds + offset) / 86,400 + 25,569, with one rounding only.
    double local = std::floor(instant.unixSeconds()) + ZoneClock::offsetSeconds(instant, timeZone);
    return (local + secondsTo1970) / 86400.0;
}

void XLSXWriter::appendCell(const XLSXCell& cell, std::string_view reference, bool wrap, std::string& to) const {
    double v = 0;
    int style = 0;
    switch (cell.kind) {
        case XLSXCell::Kind::empty: return;
        case XLSXCell::Kind::text: {
            std::string scratch;
            std::string_view text = cellTextView(cell.string, scratch);
            // A text empty after cleaning writes no cell; wrapped columns use style 6.
            if (!text.empty()) appendInlineString(reference, text, wrap ? 6 : 0, to);
            return;
        }
        case XLSXCell::Kind::number:
            // Non-finite numbers are left out; plain numbers carry no style.
            if (!std::isfinite(cell.value)) return;
            to += "<c r=\"";
            to += reference;
            to += "\"><v>";
            appendNumber(cell.value, to);
            to += "</v></c>";
            return;
        case XLSXCell::Kind::date: v = serialDate(platform::Date{cell.value}); style = 2; break;
        case XLSXCell::Kind::time: {
            // The fraction of the serial day, taken from the whole seconds of
            // the local day: subtracting the whole days from the serial would
            // keep its rounding error (03:30:00 showing as 03:29:59).
            double local = std::floor(platform::Date{cell.value}.unixSeconds()) +
                           ZoneClock::offsetSeconds(platform::Date{cell.value}, timeZone);
            // The floor division keeps the second of day within 0–86399 even before 1970: local
            // -3600 gives 82800, so 0.9583.
            double secondOfDay = local - std::floor(local / 86400.0) * 86400.0;
            v = secondOfDay / 86400.0;
            style = 3;
            break;
        }
        case XLSXCell::Kind::dateTime: v = serialDate(platform::Date{cell.value}); style = 4; break;
        // Seconds to days with negatives clamped to zero: 5400 gives 0.0625.
        case XLSXCell::Kind::duration: v = (cell.value < 0 ? 0.0 : cell.value) / 86400.0; style = 5; break;
    }
    if (!std::isfinite(v)) return;
    to += "<c r=\"";
    to += reference;
    to += "\" s=\"";
    to += static_cast<char>('0' + style);
    to += "\"><v>";
    appendNumber(v, to);
    to += "</v></c>";
}

void XLSXWriter::writeSheet(const XLSXSheet& sheet, std::size_t index, ZipFileWriter& zip) const {
    const std::size_t columnCount = sheet.columns.size();
    // At least one column letter is prepared, so a sheet without columns still writes each row's
    // first cell, in column A.
    const std::size_t c1 = columnCount == 0 ? 1 : columnCount;
    const std::size_t rowCount = sheet.rowCount();
    std::vector<std::string> letters;
    letters.reserve(c1);
    for (std::size_t j = 0; j < c1; ++j) letters.push_back(columnLetters(static_cast<std::int64_t>(j)));

    std::string buffer;
    // zip.write receives the buffer, which is then emptied but keeps its capacity for the next
    // slice.
    auto flush = [&] {
        zip.write(buffer);
        buffer.clear();
    };
    buffer += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"";
    buffer += spreadsheetNS;
    buffer += "\" xmlns:r=\"";
    buffer += relationshipsNS;
    buffer += "\"><dimension ref=\"";
    buffer += rangeReference(sheet, false);
    buffer += "\"/><sheetViews><sheetView workbookViewId=\"0\"";
    // Only the first sheet is the selected tab; the frozen pane keeps row 1 in view.
    if (index == 0) buffer += " tabSelected=\"1\"";
    buffer +=
        "><pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"
        "<selection pane=\"bottomLeft\" activeCell=\"A2\" sqref=\"A2\"/></sheetView></sheetViews>"
        "<sheetFormatPr defaultRowHeight=\"15\"/>";
    if (columnCount > 0) {
        buffer += "<cols>";
        for (std::size_t i = 0; i < columnCount; ++i) {
            fmt::format_to(std::back_inserter(buffer), "<col min=\"{}\" max=\"{}\" width=\"", i + 1, i + 1);
            appendNumber(sheet.columns[i].width, buffer);
            buffer += "\" customWidth=\"1\"/>";
        }
        buffer += "</cols>";
    }
    buffer += "<sheetData><row r=\"1\">";
    std::string reference;
    std::string scratch;
    // Titles fill row 1 with style 1, and empty titles leave their cell out. The header is flushed
    // before any data row is built.
    for (std::size_t j = 0; j < columnCount; ++j) {
        std::string_view title = cellTextView(sheet.columns[j].title, scratch);
        if (title.empty()) continue;
        reference = letters[j];
        reference += '1';
        appendInlineString(reference, title, 1, buffer);
    }
    buffer += "</row>";
    flush();

    // About 48 bytes per cell of a slice.
    buffer.reserve(c1 * rowsPerSlice * 48);
    std::vector<XLSXCell> provided;
    for (std::size_t r = 0; r < rowCount; ++r) {
        const std::vector<XLSXCell>* cells = nullptr;
        // A provider builds each row on demand into the reused vector; otherwise rows must hold
        // rowCount entries.
        if (sheet.provider) {
            provided = sheet.provider(r);
            cells = &provided;
        } else {
            cells = &sheet.rows[r];
        }
        // Data rows start at 2, below the titles.
        fmt::format_int rowNumber(r + 2);
        buffer += "<row r=\"";
        buffer.append(rowNumber.data(), rowNumber.size());
        buffer += "\">";
        // Cells beyond the column count, or beyond one when there are no columns, are dropped;
        // wrap applies only to declared columns.
        std::size_t n = std::min(cells->size(), c1);
        for (std::size_t j = 0; j < n; ++j) {
            const XLSXCell& cell = (*cells)[j];
            if (cell.kind == XLSXCell::Kind::empty) continue;
            reference = letters[j];
            reference.append(rowNumber.data(), rowNumber.size());
            appendCell(cell, reference, j < columnCount && sheet.columns[j].wrap, buffer);
        }
        buffer += "</row>";
        // Every rowsPerSlice rows the cancellation check runs and the slice goes to the zip, so
        // the buffer stays about one slice long however many rows there are.
        if ((r + 1) % rowsPerSlice == 0) {
            if (cancellation) cancellation->check();
            flush();
        }
    }
    // The filter spans the same range as the dimension, title row included.
    buffer += "</sheetData><autoFilter ref=\"";
    buffer += rangeReference(sheet, false);
    buffer +=
        "\"/><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>"
        "</worksheet>";
    flush();
}

}  // namespace courtleaf
