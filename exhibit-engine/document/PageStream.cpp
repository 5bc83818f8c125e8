/*
 * Cuts a stream of rows into pages. Rows wait in pending until flush() decides how much room each
 * needs; place() puts a row on the current page or opens the next one, and startPage() hands each
 * finished page to onPage with its zero-based index. A row that starts a keepWithNext chain is
 * measured with the whole chain, capped at one page of content, so the chain moves to a fresh page
 * together when it does not fit. When a bubble is split across a break, continuationFor makes the
 * new page start with that bubble's continuation row. finish() must come last.
 */
#include <algorithm>

#include "exhibit-engine/document/PageModel.h"

namespace courtleaf {

PageStream::PageStream(PageGeometry geometry_, PageHandler onPage_)
    : geometry(geometry_), onPage(std::move(onPage_)), y(geometry_.contentTop) {}

void PageStream::startPage() {
    if (current) {
        // The index is read before the count grows, so the first page emitted is 0; nothing is
        // emitted when no page was open.
        int index = pageCount;
        ++pageCount;
        onPage(*current, index);
    }
    current = Page{{}, showsHeader};
    y = geometry.contentTop;
}

void PageStream::flush(bool final) {
    std::size_t placed = 0;
    const double usable = geometry.usableHeight();
    for (std::size_t i = 0; i < pending.size(); ++i) {
        double needed = pending[i].height;
        if (pending[i].keepWithNext) {
            double sum = 0;
            std::size_t j = i;
            bool closed = false;
            for (; j < pending.size(); ++j) {
                sum += pending[j].height;
                if (j > i && !pending[j].keepWithNext) {
                    closed = true;
                    break;
                }
            }
            if (!closed && !final) break;  // the chain's closing row has not arrived yet
            // The chain's need is capped at the usable height, so a chain taller than a page still
            // starts at the top of a fresh page; on A4 (usable 705.89), chain rows of 500 and 400
            // need 705.89.
            needed = std::min(sum, usable);
        }
        try {
            place(pending[i], needed);
        } catch (...) {
            // Rows placed before the failure stay on their page; pending is left as it was.
            throw;
        }
        placed = i + 1;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(placed));
}

void PageStream::place(const Row& row, double needed) {
    if (!current) startPage();
    if (row.isSpacer && current->rows.empty()) return;
    const double remaining = geometry.contentBottom() - y;
    // The 0.01 tolerance keeps rounding in summed heights from pushing a row that exactly fills
    // the page onto the next one.
    const bool fits = needed <= remaining + 0.01;
    // On an empty page a too-tall row is placed anyway, so it cannot open blank page after blank
    // page.
    if (!fits && !current->rows.empty()) {
        std::optional<Bubble> lastBubble;
        for (auto it = current->rows.rbegin(); it != current->rows.rend(); ++it)
            if (!it->row.isSpacer) {
                lastBubble = it->row.bubble;
                break;
            }
        startPage();
        if (row.bubble && lastBubble && row.bubble->id == lastBubble->id) continuationFor = row.bubble;
        // A spacer is dropped both when it would open a page and when it caused the break.
        if (row.isSpacer) return;
    }
    if (!row.isSpacer) {
        if (current->rows.empty()) {
            std::shared_ptr<const ContinuationRow> repeat;
            if (continuationFor && row.bubble && continuationFor->id == row.bubble->id)
                repeat = continuationFor->continuation;
            else
                repeat = row.continuation;
            if (repeat && repeat->row) {
                current->rows.push_back(PlacedRow{*repeat->row, y});
                y += repeat->row->height;
            }
        }
        continuationFor.reset();
    }
    current->rows.push_back(PlacedRow{row, y});
    // pageCount is the index the current page will get when it is emitted.
    if (row.anchorMessage && onAnchor) onAnchor(*row.anchorMessage, pageCount);
    y += row.height;
}

int PageStream::finish() {
    flush(true);
    if (current) {
        int index = pageCount;
        ++pageCount;
        Page last = std::move(*current);
        current.reset();
        onPage(last, index);
    }
    // Nothing was ever emitted, so one empty page with a header is sent as page 0.
    if (pageCount == 0) {
        pageCount = 1;
        onPage(Page{{}, true}, 0);
    }
    return pageCount;
}

void PageStream::feed(const Section& section) {
    // Rows left from the previous section are placed before showsHeader changes, so the new value
    // only affects pages opened from here on. The flush(true) that follows also places a
    // keepWithNext chain still open at the section's end.
    flush(true);
    showsHeader = section.showsHeader;
    if (section.startsNewPage || !current) startPage();
    pending.insert(pending.end(), section.rows.begin(), section.rows.end());
    flush(false);
    flush(true);
}

PageStream::PageHandler PageStream::collector(std::shared_ptr<std::vector<Page>> pages) {
    return [pages](const Page& page, int) { pages->push_back(page); };
}

}  // namespace courtleaf
