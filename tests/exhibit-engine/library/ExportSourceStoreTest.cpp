/*
 * Checks ExportSourceStore's bookkeeping with a fake export that counts its close calls. Inserting
 * an entry whose entryID is already stored replaces it in the old entry's position and closes the
 * old one. Removing an unknown ID changes nothing, and removing a known one closes it. closeAll
 * empties the store and closes only what is still inside it.
 */
#include <gtest/gtest.h>

#include "exhibit-engine/library/WhatsAppExportStore.h"

using namespace courtleaf;

namespace {
// Supplies the entryID and close members the store calls on its entries; closes counts calls so
// the test can see which entries were closed and how often.
struct FakeExport {
    std::string id;
    int closes = 0;
    const std::string& entryID() const { return id; }
    void close() { ++closes; }
};
std::shared_ptr<FakeExport> make(std::string id) { return std::make_shared<FakeExport>(FakeExport{std::move(id)}); }
}  // namespace

TEST(ExportSourceStore, ReplacesInPlaceAndClosesWhatLeaves) {
    ExportSourceStore<FakeExport> store;
    auto a = make("wa-a"), b = make("wa-b"), a2 = make("wa-a");
    store.insert(a);
    store.insert(b);
    store.insert(a2);
    EXPECT_EQ(a->closes, 1);
    // a2 takes over a's first slot rather than going after b, so replacement keeps order.
    EXPECT_EQ(store.all(), (std::vector<std::shared_ptr<FakeExport>>{a2, b}));
    EXPECT_EQ(store.lookup("wa-a"), a2);
    store.remove("none");
    EXPECT_EQ(store.all().size(), 2u);
    EXPECT_EQ(b->closes, 0);
    store.remove("wa-b");
    EXPECT_EQ(b->closes, 1);
    EXPECT_EQ(store.lookup("wa-b"), nullptr);
    store.closeAll();
    EXPECT_TRUE(store.all().empty());
    EXPECT_EQ(a2->closes, 1);
    // a was closed once when a2 replaced it and not again by closeAll, since it had already left
    // the store.
    EXPECT_EQ(a->closes, 1);
}
