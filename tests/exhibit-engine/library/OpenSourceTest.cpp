/*
 * Checks OpenSource, which wraps a Messages database reader with library-wide IDs and a
 * lease-and-close lifecycle, and OpenSourceStore, which keeps one source per entry ID. The fixture
 * copies the sample chat.db into a temporary home, and open() builds a fresh source over that
 * copy. The tests cover four behaviours. A lease keeps a removed source readable until the last
 * release closes it. closeAll closes sources even while they are leased. Inserting a second source
 * under an existing entry ID keeps the first and closes the newcomer. A cancelled current task
 * makes reads throw Cancelled.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "exhibit-engine/library/OpenSource.h"
#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/bundle/ExportCancellation.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace courtleaf;

namespace {

// Uses the built-in SNAPWARDEN_SHARED_DATA folder only when it really holds chat.db, and otherwise
// falls back to sharedDataDir(). An empty path means no sample anywhere, which SetUp turns into a
// skip.
fs::path messagesSample() {
    std::error_code ec;
    fs::path p = fs::path(SNAPWARDEN_SHARED_DATA) / "messages";
    // The error_code overload keeps a missing or unreadable folder from throwing; is_regular_file
    // then simply returns false.
    if (fs::is_regular_file(p / "chat.db", ec)) return p;
    const fs::path shared = testsupport::sharedDataDir();
    return shared.empty() ? fs::path() : shared / "messages";
}

// The real chat.db copied into a fake home, opened as this Mac's source.
class OpenSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path sample = messagesSample();
        if (sample.empty() || !fs::exists(sample / "chat.db")) {
            // FAIL() returns from SetUp, so under CI a missing sample is a failure and the skip
            // below is reached only outside CI.
            if (std::getenv("CI")) FAIL() << "sample data missing";
            GTEST_SKIP() << "no sample data";
        }
        // Each test gets its own copy of the database, so the private copies, closes and deletions
        // checked below never touch the shared sample.
        fs::create_directories(dir / "home/Library");
        testsupport::copyTree(sample, dir / "home/Library/Messages");
    }

    // Every call opens a new MessagesDBSource over the same file, so two calls with one entryID
    // give two distinct sources. The store test relies on that for its duplicate case. The
    // fingerprint is a fixed value.
    std::shared_ptr<OpenSource> open(std::string entryID = "mac") {
        const fs::path db = dir / "home/Library/Messages/chat.db";
        const SourceInfo info{SourceKind::macMessages, "This Mac", db.string(), std::nullopt,
                              std::nullopt, std::nullopt, std::nullopt};
        OpenSource::Fields fields;
        fields.entryID = std::move(entryID);
        fields.fingerprint = "f";
        fields.source = MessagesDBSource::open(db, info);
        return std::make_shared<OpenSource>(std::move(fields));
    }

    // The private copies the readers made under the session's storage.
    static std::size_t workingFolders(const std::shared_ptr<OpenSource>& source) {
        // Gives 0 or 1, depending on whether the source's private copy still exists on disk. After
        // a close it is expected to be gone.
        return fs::exists(source->source()->copyURL()) ? 1 : 0;
    }

    testsupport::TempDir dir{"opensource"};
};

}  // namespace

// The first colon-separated segment is replaced by the entry ID, or the entry ID is prefixed when
// there is no colon. For example, "sms:b:3" becomes "backup-0123456789ab:b:3", while "17" becomes
// "mac:17".
TEST(OpenSourceIDs, LibraryIDs) {
    EXPECT_EQ(OpenSource::libraryID("mac", "a:17"), "mac:17");
    EXPECT_EQ(OpenSource::libraryID("mac", "17"), "mac:17");
    EXPECT_EQ(OpenSource::libraryID("backup-0123456789ab", "sms:b:3"), "backup-0123456789ab:b:3");
}

TEST_F(OpenSourceTest, ContentsCarryLibraryIDs) {
    auto source = open();
    SourceLease lease(source);
    ASSERT_TRUE(lease.granted());
    const auto contents = source->contents("iMessage;-;+447775446518", std::nullopt);
    ASSERT_EQ(contents.messages.size(), 8u);
    for (const auto& m : contents.messages) {
        EXPECT_EQ(m.id.rfind("mac:", 0), 0u) << m.id;
        // The search starts after "mac:", so this checks there is no second colon and each ID here
        // is exactly entry plus one segment.
        EXPECT_EQ(m.id.find(':', 4), std::string::npos) << m.id;
        EXPECT_EQ(m.mergedIDs, std::vector<std::string>{m.id});
        if (m.guid && !m.guid->empty())
            EXPECT_EQ(m.evidenceID, "guid:" + *m.guid);
        else
            EXPECT_EQ(m.evidenceID, "id:" + m.id);
        for (const auto& a : m.attachments) EXPECT_EQ(a.sourceEntryID, "mac");
    }
    EXPECT_TRUE(source->warningTexts().empty());
}

// The order of inserts matters. first and other are new, so insert returns them. second repeats
// "mac", so insert returns first, closes second and deletes its copy. all() keeps insertion order.
TEST_F(OpenSourceTest, StoreKeepsTheFirstAndClosesTheNewcomer) {
    OpenSourceStore store;
    auto first = open("mac");
    auto second = open("mac");
    auto other = open("backup-0123456789ab");
    // The path is taken while second is still open, so that afterwards it can be checked that
    // closing deleted it.
    const fs::path secondCopy = second->source()->copyURL();
    EXPECT_EQ(store.insert(first), first);
    EXPECT_EQ(store.insert(other), other);
    EXPECT_EQ(store.insert(second), first);
    EXPECT_TRUE(second->isClosed());
    EXPECT_FALSE(fs::exists(secondCopy));
    EXPECT_FALSE(second->acquireLease());
    const auto all = store.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], first);
    EXPECT_EQ(all[1], other);
    EXPECT_EQ(store.lookup("mac"), first);
    EXPECT_EQ(store.lookup("none"), nullptr);
}

// remove only retires a leased source, taking it out of the store while leaving it open. It closes
// an idle source at once and ignores an unknown ID.
TEST_F(OpenSourceTest, RemoveRetiresLeasedSourcesAndClosesOthers) {
    OpenSourceStore store;
    auto leased = store.insert(open("mac"));
    auto idle = store.insert(open("backup-0123456789ab"));
    ASSERT_TRUE(leased->acquireLease());
    store.remove("mac");
    store.remove("backup-0123456789ab");
    store.remove("nothing");
    EXPECT_TRUE(idle->isClosed());
    EXPECT_FALSE(leased->isClosed());
    EXPECT_TRUE(leased->isRetired());
    EXPECT_EQ(store.all().size(), 0u);
    // The leased read still works, and may even take a further lease.
    EXPECT_EQ(leased->contents("iMessage;-;+447775446518", std::nullopt).messages.size(), 8u);
    ASSERT_TRUE(leased->acquireLease());
    // One of the two leases is still held here, so the retired source stays open.
    leased->releaseLease();
    EXPECT_FALSE(leased->isClosed());
    leased->releaseLease();
    // Releasing the last lease of a retired source closes it, and the read after that throws
    // LibraryError.
    EXPECT_TRUE(leased->isClosed());
    leased->close();  // a second close does nothing
    EXPECT_THROW(leased->contents("iMessage;-;+447775446518", std::nullopt), LibraryError);
}

// Unlike remove, closeAll closes a source even while it is leased.
TEST_F(OpenSourceTest, CloseAllIgnoresLeases) {
    OpenSourceStore store;
    auto source = store.insert(open());
    ASSERT_TRUE(source->acquireLease());
    store.closeAll();
    EXPECT_TRUE(source->isClosed());
    EXPECT_TRUE(store.all().empty());
    source->releaseLease();  // finds the source closed and does nothing more
    EXPECT_TRUE(source->isClosed());
    EXPECT_EQ(workingFolders(source), 0u);
}

// A read held midway while another thread removes or closes everything: it
// either finishes with the messages or fails with a LibraryError, never reads
// freed memory (run under the sanitizer build too).
TEST_F(OpenSourceTest, ReadHeldMidwayWhileTheStoreLetsGo) {
    // The scenario runs twice. With remove the paused read finishes with all 8 messages. With
    // closeAll the source is closed under the read, which then fails with sourceNotFound.
    for (const bool closeAll : {false, true}) {
        OpenSourceStore store;
        auto source = store.insert(open());
        std::promise<void> reached, go;
        auto goFuture = go.get_future().share();
        // The hook pauses the reading thread inside contents(): it signals reached, then blocks
        // until go, so the store call lands between the start and the end of one read.
        source->midReadHook = [&] {
            reached.set_value();
            goFuture.wait();
        };
        ASSERT_TRUE(source->acquireLease());
        auto read = std::async(std::launch::async, [&]() -> int {
            try {
                return static_cast<int>(source->contents("iMessage;-;+447775446518", std::nullopt).messages.size());
            } catch (const LibraryError& e) {
                EXPECT_EQ(e.kind(), LibraryError::Case::sourceNotFound);
                return -1;
            }
        });
        // The main thread acts only once the read is parked in the hook, so the race is the same
        // on every run.
        reached.get_future().wait();
        if (closeAll)
            store.closeAll();
        else
            store.remove("mac");
        // go is released only after the store call has returned, so the read always resumes
        // against a source that is already retired or closed.
        go.set_value();
        const int result = read.get();
        if (closeAll) {
            EXPECT_EQ(result, -1);
            EXPECT_TRUE(source->isClosed());
        } else {
            EXPECT_EQ(result, 8);
            EXPECT_FALSE(source->isClosed());
        }
        // Releasing the lease taken before the read leaves the source closed in both runs, with
        // its private copy deleted.
        source->releaseLease();
        EXPECT_TRUE(source->isClosed());
        EXPECT_EQ(workingFolders(source), 0u);
    }
}

TEST_F(OpenSourceTest, CancelledReadsStayCancelled) {
    auto source = open();
    auto flag = std::make_shared<TaskCancelFlag>();
    flag->cancel();
    // The binding makes the cancelled flag this thread's current task, so the read throws
    // Cancelled rather than returning messages.
    CurrentTask::Binding binding(flag);
    EXPECT_THROW(source->contents("iMessage;-;+447775446518", std::nullopt), Cancelled);
}
