#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "exhibit-engine/document/PageModel.h"

using namespace courtleaf;

namespace {

// A4 usable height is 705.89: content from 74 to 779.89.
Row row(double height, int anchor = -1) {
    Row r;
    r.height = height;
    if (anchor >= 0) r.anchorMessage = anchor;
    return r;
}
Row spacer(double height) {
    Row r;
    r.height = height;
    r.isSpacer = true;
    return r;
}
Row keep(Row r) {
    r.keepWithNext = true;
    return r;
}
Row inBubble(Row r, int id, std::shared_ptr<const ContinuationRow> cont = nullptr) {
    Bubble b;
    b.id = id;
    b.continuation = std::move(cont);
    r.bubble = b;
    return r;
}
std::shared_ptr<const ContinuationRow> continuationOf(double height, int marker) {
    Row r;
    r.height = height;
    r.anchorMessage = marker;  // a marker to recognise it by; a continuation never reports it
    return std::make_shared<ContinuationRow>(ContinuationRow{std::make_shared<Row>(r)});
}

struct Run {
    std::vector<Page> pages;
    std::vector<std::pair<int, int>> anchors;
    int count = 0;
};

Run paginate(const std::vector<Row>& rows) {
    Run run;
    auto pages = std::make_shared<std::vector<Page>>();
    PageStream stream(PageGeometry::a4(), PageStream::collector(pages));
    stream.onAnchor = [&](int a, int p) { run.anchors.push_back({a, p}); };
    stream.flush(true);
    stream.startPage();
    stream.pending = rows;
    stream.flush(false);
    run.count = stream.finish();
    run.pages = *pages;
    return run;
}

std::vector<double> heightsOn(const Page& page) {
    std::vector<double> h;
    for (const auto& placed : page.rows) h.push_back(placed.row.height);
    return h;
}

}  // namespace

TEST(PageStream, Cases) {
    const double usable = PageGeometry::a4().usableHeight();
    EXPECT_NEAR(usable, 705.89, 1e-9);
    EXPECT_NEAR(PageGeometry::letter().usableHeight(), 656, 1e-9);

    // An empty stream still yields one page, empty, header shown.
    {
        auto pages = std::make_shared<std::vector<Page>>();
        PageStream stream(PageGeometry::a4(), PageStream::collector(pages));
        EXPECT_EQ(stream.finish(), 1);
        ASSERT_EQ(pages->size(), 1u);
        EXPECT_TRUE((*pages)[0].rows.empty());
        EXPECT_TRUE((*pages)[0].showsHeader);
    }
    // 0.01 over the remaining space still fits; 0.02 does not.
    {
        auto fits = paginate({row(500), row(usable - 500 + 0.01)});
        EXPECT_EQ(fits.count, 1);
        auto over = paginate({row(500), row(usable - 500 + 0.02)});
        EXPECT_EQ(over.count, 2);
    }
    // A spacer at the top of a page, or one that does not fit, is dropped.
    {
        auto r = paginate({spacer(10), row(700), spacer(10), row(20)});
        ASSERT_EQ(r.count, 2);
        EXPECT_EQ(heightsOn(r.pages[0]), std::vector<double>({700}));
        EXPECT_EQ(heightsOn(r.pages[1]), std::vector<double>({20}));
    }
    // A row taller than the page stands alone and runs past the bottom.
    {
        auto r = paginate({row(100), row(900), row(10)});
        ASSERT_EQ(r.count, 3);
        EXPECT_EQ(heightsOn(r.pages[1]), std::vector<double>({900}));
        EXPECT_DOUBLE_EQ(r.pages[1].rows[0].y, 74);
    }
    // A keep-with-next chain moves together when it fits; one taller than a
    // page asks for the usable height, starts a fresh page and breaks inside.
    {
        auto r = paginate({row(600), keep(row(50)), keep(row(50)), row(50)});
        ASSERT_EQ(r.count, 2);
        EXPECT_EQ(heightsOn(r.pages[1]), std::vector<double>({50, 50, 50}));
        std::vector<Row> tall = {row(100)};
        for (int i = 0; i < 9; ++i) tall.push_back(keep(row(100)));
        tall.push_back(row(100));
        // Each row of the chain looks ahead from itself: while what follows
        // it is taller than a page it asks for a whole one.
        auto t = paginate(tall);
        ASSERT_EQ(t.count, 5);
        for (int p = 0; p < 4; ++p) EXPECT_EQ(t.pages[p].rows.size(), 1u) << p;
        EXPECT_EQ(t.pages[4].rows.size(), 7u);
    }
    // Anchors report 0-based page indexes.
    {
        auto r = paginate({row(700, 0), row(10, 1), row(10, 2)});
        EXPECT_EQ(r.anchors, (std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 1}}));
    }
    // The same bubble across a break: its continuation row is repeated, not the row's own.
    {
        auto bubbleCont = continuationOf(12, 900);
        auto ownCont = continuationOf(14, 901);
        Row a = inBubble(row(700), 7, bubbleCont);
        Row b = inBubble(row(30), 7, bubbleCont);
        b.continuation = ownCont;
        auto r = paginate({a, b});
        ASSERT_EQ(r.count, 2);
        EXPECT_EQ(heightsOn(r.pages[1]), std::vector<double>({12, 30}));
        EXPECT_DOUBLE_EQ(r.pages[1].rows[1].y, 74 + 12);
        EXPECT_TRUE(r.anchors.empty());  // a continuation never reports its anchor
        // Another bubble after the break: the row's own continuation.
        Row c = inBubble(row(30), 8, continuationOf(12, 902));
        c.continuation = ownCont;
        auto other = paginate({a, c});
        EXPECT_EQ(heightsOn(other.pages[1]), std::vector<double>({14, 30}));
        // A spacer between them does not hide the bubble (the last non-spacer row counts),
        // and a spacer that fits keeps the pending continuation.
        auto withSpacer = paginate({inBubble(row(690), 7, bubbleCont), spacer(5), b});
        EXPECT_EQ(heightsOn(withSpacer.pages[1]), std::vector<double>({12, 30}));
    }
    // With final false, an unfinished chain stays pending; final true places it.
    {
        auto pages = std::make_shared<std::vector<Page>>();
        PageStream stream(PageGeometry::a4(), PageStream::collector(pages));
        stream.startPage();
        stream.pending = {row(10), keep(row(10)), keep(row(10))};
        stream.flush(false);
        EXPECT_EQ(stream.pending.size(), 2u);
        EXPECT_EQ(stream.current->rows.size(), 1u);
        stream.flush(true);
        EXPECT_TRUE(stream.pending.empty());
        EXPECT_EQ(stream.current->rows.size(), 3u);
    }
    // A failing page handler stops pagination and leaves pending as it was.
    {
        PageStream stream(PageGeometry::a4(), [](const Page&, int) { throw std::runtime_error("cancelled"); });
        stream.startPage();
        stream.pending = {row(700), row(700)};
        EXPECT_THROW(stream.flush(false), std::runtime_error);
        EXPECT_EQ(stream.pending.size(), 2u);
    }
    // A section that starts a new page without a header.
    {
        auto pages = std::make_shared<std::vector<Page>>();
        PageStream stream(PageGeometry::a4(), PageStream::collector(pages));
        stream.feed(Section{{row(10)}, true, false});
        stream.showsHeader = true;
        stream.feed(Section{{row(10)}, true, true});
        stream.finish();
        ASSERT_EQ(pages->size(), 2u);
        EXPECT_FALSE((*pages)[0].showsHeader);
        EXPECT_TRUE((*pages)[1].showsHeader);
    }
}

TEST(PageStream, RandomRowsAreEachPlacedOnceInOrder) {
    std::mt19937 random(42);
    const double usable = PageGeometry::a4().usableHeight();
    for (int round = 0; round < 300; ++round) {
        std::vector<Row> rows;
        int count = 1 + static_cast<int>(random() % 120);
        for (int i = 0; i < count; ++i) {
            Row r = random() % 5 == 0 ? spacer(1 + random() % 30) : row(1 + random() % (random() % 10 == 0 ? 900 : 120));
            r.anchorMessage = i;
            r.keepWithNext = random() % 4 == 0;
            rows.push_back(r);
        }
        auto run = paginate(rows);
        std::vector<int> seen;
        for (std::size_t p = 0; p < run.pages.size(); ++p) {
            const auto& page = run.pages[p];
            if (!page.rows.empty()) {
                EXPECT_FALSE(page.rows.front().row.isSpacer) << "round " << round << " page " << p;
            }
            for (const auto& placed : page.rows) seen.push_back(*placed.row.anchorMessage);
        }
        // In order, each at most once; every non-spacer row placed.
        for (std::size_t k = 1; k < seen.size(); ++k) ASSERT_LT(seen[k - 1], seen[k]) << "round " << round;
        for (int i = 0; i < count; ++i) {
            if (rows[static_cast<std::size_t>(i)].isSpacer) continue;
            ASSERT_NE(std::find(seen.begin(), seen.end(), i), seen.end()) << "round " << round << " row " << i;
        }
        // A chain that fits on a page is not split.
        for (int i = 0; i < count; ++i) {
            if (!rows[static_cast<std::size_t>(i)].keepWithNext || (i > 0 && rows[static_cast<std::size_t>(i - 1)].keepWithNext)) continue;
            double sum = 0;
            int j = i;
            for (; j < count; ++j) {
                sum += rows[static_cast<std::size_t>(j)].height;
                if (j > i && !rows[static_cast<std::size_t>(j)].keepWithNext) break;
            }
            if (j >= count || sum > usable) continue;
            std::set<int> pagesOfChain;
            for (std::size_t p = 0; p < run.pages.size(); ++p)
                for (const auto& placed : run.pages[p].rows)
                    if (*placed.row.anchorMessage >= i && *placed.row.anchorMessage <= j && !placed.row.isSpacer)
                        pagesOfChain.insert(static_cast<int>(p));
            EXPECT_LE(pagesOfChain.size(), 1u) << "round " << round << " chain " << i << "-" << j;
        }
    }
}
