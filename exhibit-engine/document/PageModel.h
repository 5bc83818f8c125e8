#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "exhibit-engine/document/AttributedText.h"

namespace courtleaf {

// Layout coordinates are PDF points, top-down: y grows downwards from the top
// edge of the page (or of the row). Only the page drawer converts.

struct Size {
    double width = 0, height = 0;
};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};

struct PageGeometry {
    Size size{595.28, 841.89};  // A4; US Letter is 612 x 792
    double marginX = 54;
    double contentTop = 74;
    double headerBaseline = 42;
    double headerRule = 50;

    static constexpr double bottomReserve = 62;  // room under the content for the footer
    static PageGeometry a4() { return {}; }
    static PageGeometry letter() { return PageGeometry{{612, 792}}; }

    double contentWidth() const { return size.width - 2 * marginX; }
    double contentBottom() const { return size.height - bottomReserve; }
    double usableHeight() const { return size.height - bottomReserve - contentTop; }
};

// A line placed in a row: its UTF-16 range of the op's text, the page x of its
// origin and its baseline below the row's top.
struct LineSpec {
    UnitRange range;
    double x = 0;
    double baseline = 0;
};

// The drawing operations of a row. y values are relative to the row's top; x
// values are page x.
struct TextOp {
    std::shared_ptr<const AttributedText> text;  // shared by ops that show parts of one text
    std::vector<LineSpec> lines;
};
struct FillOp {
    Rect rect;
    Color color;
};
struct StrokeOp {
    Rect rect;  // drawn inset by 0.5, 1.0 wide
    Color color;
};
struct ImageOp {
    std::filesystem::path url;
    Rect rect;
    std::string attachmentID;  // reported when the picture cannot be decoded
};
using DrawOp = std::variant<TextOp, FillOp, StrokeOp, ImageOp>;

struct Row;

// A row repeated at the top of a page when the content above the break continues there.
struct ContinuationRow {
    std::shared_ptr<const Row> row;
};

// The rounded background shared by the rows of one message.
struct Bubble {
    int id = 0;
    double x = 0;
    double width = 0;
    Color color;
    std::shared_ptr<const ContinuationRow> continuation;
};

// One horizontal strip that is never split across pages.
struct Row {
    double height = 0;
    std::vector<DrawOp> ops;
    bool keepWithNext = false;
    bool isSpacer = false;
    std::optional<Bubble> bubble;
    std::optional<int> anchorMessage;
    std::shared_ptr<const ContinuationRow> continuation;
};

struct PlacedRow {
    Row row;
    double y = 0;
};

struct Page {
    std::vector<PlacedRow> rows;
    bool showsHeader = true;
};

struct Section {
    std::vector<Row> rows;
    bool startsNewPage = false;
    bool showsHeader = true;
};

// Cuts rows into pages. Rows are appended to `pending` and placed by
// flush(false); finish() ends the stream. One thread at a time.
class PageStream {
public:
    using PageHandler = std::function<void(const Page&, int)>;  // may throw: the error ends pagination
    using AnchorHandler = std::function<void(int anchor, int pageIndex)>;

    PageStream(PageGeometry geometry, PageHandler onPage);

    PageGeometry geometry;
    PageHandler onPage;
    AnchorHandler onAnchor;
    int pageCount = 0;
    std::optional<Page> current;
    double y = 0;
    std::vector<Row> pending;
    bool showsHeader = true;
    std::optional<Bubble> continuationFor;

    void flush(bool final);
    void startPage();
    void place(const Row& row, double needed);
    // Places what is pending, emits the last page (an empty one when none was
    // emitted at all) and returns the page count.
    int finish();
    // Feeds a section: on a new page when it asks for one or none is open.
    void feed(const Section& section);

    // A page collector: an onPage handler that appends each page to `pages`.
    static PageHandler collector(std::shared_ptr<std::vector<Page>> pages);
};

}  // namespace courtleaf
