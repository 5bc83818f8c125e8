#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "exhibit-engine/bundle/ExportCancellation.h"
#include "exhibit-engine/bundle/ZipRecords.h"
#include "platform/Date.h"

namespace courtleaf {

class ZipFileWriter;

// One cell of a worksheet.
struct XLSXCell {
    enum class Kind { empty, text, number, date, time, dateTime, duration };
    Kind kind = Kind::empty;
    std::string string{};  // text
    double value = 0;      // number; seconds for duration; Date seconds (since 2001) for the date kinds

    static XLSXCell makeEmpty() { return {}; }
    static XLSXCell text(std::string s) { return {Kind::text, std::move(s), 0}; }
    static XLSXCell number(double v) { return {Kind::number, {}, v}; }
    static XLSXCell date(platform::Date d) { return {Kind::date, {}, d.seconds}; }
    static XLSXCell time(platform::Date d) { return {Kind::time, {}, d.seconds}; }
    static XLSXCell dateTime(platform::Date d) { return {Kind::dateTime, {}, d.seconds}; }
    static XLSXCell duration(double seconds) { return {Kind::duration, {}, seconds}; }

    friend bool operator==(const XLSXCell&, const XLSXCell&) = default;
};

struct XLSXColumn {
    std::string title;   // the header cell
    double width = 10;   // in the spreadsheet's character units, written as given
    bool wrap = false;   // text cells wrap and align to the top

    friend bool operator==(const XLSXColumn&, const XLSXColumn&) = default;
};

struct XLSXSheet {
    using Provider = std::function<std::vector<XLSXCell>(std::size_t)>;

    std::string name;
    std::vector<XLSXColumn> columns;
    std::vector<std::vector<XLSXCell>> rows;
    std::optional<std::size_t> providedCount;
    Provider provider;

    XLSXSheet(std::string name, std::vector<XLSXColumn> columns, std::vector<std::vector<XLSXCell>> rows);
    // Rows produced on demand, one at a time, in order. A negative count is 0.
    XLSXSheet(std::string name, std::vector<XLSXColumn> columns, std::int64_t count, Provider provider);

    std::size_t rowCount() const;
    std::vector<XLSXCell> row(std::size_t index) const;
};

// Writes sheets as an Office Open XML workbook (XLSX), streamed: each
// worksheet reaches the compressor in slices of 500 rows, so a sheet of any
// length needs memory for a few hundred rows. The file appears at its
// destination only when complete.
struct XLSXWriter {
    std::string timeZone = "UTC";  // of the entries' DOS times and of date and time cells
    platform::Date modified{};     // entry times and the document's created and modified dates
    std::optional<std::string> title{};  // none: no title element; empty: an empty one
    std::string creator{};
    std::shared_ptr<ExportCancellation> cancellation{};  // polled every 500 rows
    ZipLimits limits{};  // the archive's limits (tests lower them)

    static constexpr std::size_t maxCellLength = 32767;  // UTF-16 units
    static constexpr std::string_view truncationMarker = " [truncated]";
    static constexpr std::size_t rowsPerSlice = 500;

    // Writes the workbook to `destination`, replacing a file there with one
    // rename of the finished, flushed temporary file ".<UUID>.xlsx.part" beside
    // it. On any failure the temporary file is removed and the destination is
    // left as it was. Throws std::invalid_argument for an empty list (before
    // anything is created), ExportError, courtleaf::Cancelled, or
    // std::system_error for a failed write, flush or rename.
    void write(const std::vector<XLSXSheet>& sheets, const std::filesystem::path& destination) const;
    // The package's bytes (written through a temporary folder).
    std::string data(const std::vector<XLSXSheet>& sheets) const;

    // The valid, unique sheet names, in order.
    static std::vector<std::string> sheetNames(const std::vector<std::string>& wanted);
    static std::string sheetName(std::string_view wanted, std::size_t index, std::unordered_set<std::string>& used);

    // The text rule every text of the package passes: direction overrides made
    // visible, characters a cell cannot hold removed, cut to 32,767 UTF-16
    // units with " [truncated]" when it is longer. Invalid UTF-8 is repaired first.
    static std::string cellText(std::string_view text);
    static void escapeXML(std::string_view text, std::string& into);
    static std::string columnLetters(std::int64_t index);
    static std::string rangeReference(const XLSXSheet& sheet, bool absolute);
    static std::string numberText(double value);

    // The spreadsheet serial day number of the instant in `timeZone`.
    double serialDate(platform::Date instant) const;
    void appendCell(const XLSXCell& cell, std::string_view reference, bool wrap, std::string& to) const;
    // Writes one worksheet into the open entry of `zip`.
    void writeSheet(const XLSXSheet& sheet, std::size_t index, ZipFileWriter& zip) const;
};

}  // namespace courtleaf
