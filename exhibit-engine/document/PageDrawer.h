#pragma once

#include <cairo.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "exhibit-engine/document/ImageDecoding.h"
#include "exhibit-engine/document/PageModel.h"
#include "exhibit-engine/document/ParallelFor.h"
#include "exhibit-engine/document/TextLayout.h"

typedef struct _PangoLayout PangoLayout;

namespace courtleaf {

// One line of a text op made ready to draw (a pango layout of the line's range,
// its paragraph's direction kept).
using PreparedLine = std::shared_ptr<PangoLayout>;

struct PreparedPage {
    Page page;
    std::vector<std::vector<std::vector<PreparedLine>>> lines;       // per row, per op, per line spec
    std::vector<std::vector<ImageDecoding::Surface>> images;          // per row, per op (null: not an image or undecodable)
    // The footer's page number and Bates label, when made ready with the page.
    struct Footer {
        int pageNumber = 0, pageCount = 0;
        std::optional<std::string> batesLabel;
        PreparedLine page, bates;
        double pageWidth = 0, batesWidth = 0;
    };
    std::optional<Footer> footer;
};

// Draws finished pages into a cairo PDF context: bubbles, redaction bars, the
// rows' operations, header, footer with page number and Bates label, and the
// watermark. prepare() typesets and decodes a batch of pages in parallel;
// drawPage() runs on one thread at a time. prefetch() and prepare() may run
// on another thread than drawPage(), and one prepare() at a time may overlap
// with the drawing of an earlier batch when each is given a pango context
// generation of its own (see pango_text::ContextGeneration): the lines of a
// batch are laid out with the workers' font maps of that generation.
class PageDrawer {
public:
    PageDrawer(cairo_t* context, PageGeometry geometry, Fonts fonts, std::string headerTitle,
               std::optional<std::string> exhibitLabel, std::optional<std::string> footerLeft,
               std::optional<std::string> watermark);

    // Starts decoding the page's pictures in the background, for the prepare() to come.
    void prefetch(const Page& page);
    std::vector<PreparedPage> prepare(const std::vector<Page>& batch, int contextGeneration = 0);
    // Makes the footer's texts of a prepared page ready (any thread, in the
    // page's context generation); drawPage() makes them when they are not.
    void prepareFooter(PreparedPage& page, int pageNumber, int pageCount, const std::optional<std::string>& batesLabel) const;
    void drawPage(const PreparedPage& page, int pageNumber, int pageCount, const std::optional<std::string>& batesLabel);

    std::set<std::string> failedImages;
    int embeddedImages = 0;
    // Texts whose lines were made ready in a batch before, kept while they reach the batch's last page.
    std::size_t keptTexts() const { return typesetters.size(); }
    int pageIndex = 0;

private:
    struct Typesetter;
    void drawBubbles(const Page& page);
    void drawHeader();
    void drawFooter(const PreparedPage& prepared, int pageNumber, int pageCount,
                    const std::optional<std::string>& batesLabel);
    // The texts that are the same on every page, made on the drawing thread once.
    struct FixedLine {
        PreparedLine line;
        double width = 0, ascent = 0, descent = 0;
    };
    std::optional<FixedLine> exhibitLabelLine, headerTitleLine, footerLeftLine, watermarkLine;
    void drawWatermark(const std::string& text);
    void drawMissingImageBox(const std::string& message, const Rect& rect);

    cairo_t* cr;
    PageGeometry geometry;
    Fonts fonts;
    std::string headerTitle;
    std::optional<std::string> exhibitLabel, footerLeft, watermark;
    std::unordered_map<const AttributedText*, std::shared_ptr<Typesetter>> typesetters;

    // Decoded pictures by size and file, oldest dropped first beyond the budget.
    struct KeptImage {
        ImageDecoding::Surface surface;  // null: the file could not be decoded
        std::size_t bytes = 0;
    };
    void keepImage(const std::string& key, const ImageDecoding::Surface& surface);
    static int imageSide(const Rect& rect);
    static std::string imageKey(const std::filesystem::path& url, int side);
    struct PendingImage {
        std::shared_ptr<ImageDecoding::Surface> surface;
        std::unique_ptr<BackgroundWork> work;
    };
    std::mutex imageLock;  // prefetch() and prepare() may run on two threads
    std::unordered_map<std::string, PendingImage> pendingImages;
    static constexpr std::size_t imageBudget = 16u << 20;
    std::unordered_map<std::string, KeptImage> images;
    std::deque<std::string> imageOrder;
    std::size_t imageBytes = 0;
};

// Image probing and decoding for the document.
std::optional<ImageDecoding::PixelSize> imagePixelSize(const std::filesystem::path& path);
ImageDecoding::Surface thumbnail(const std::filesystem::path& path, int maxPixelSize);

}  // namespace courtleaf
