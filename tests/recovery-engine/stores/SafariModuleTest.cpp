/*
 * Exercises SafariModule's readers on stores built in temporary directories: readTabGroups on a
 * SafariTabs.db, readBookmarks on a Bookmarks.db, and readBookmarksPlist on binary and XML
 * property lists. Fixed builders lay down rows that each meet one selection rule, and the tests
 * compare the reader's output with lists worked out by hand. Other tests cover the keys, titles
 * and content hashes of items(), SafariData selection and its JSON form, how module.read routes
 * files by name and merges them, cancellation, and a real Safari sample. The helpers turn a thrown
 * VantorError into its missing table names, or return it whole.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "recovery-engine/sources/JSONSupport.h"
#include "recovery-engine/sources/MacTreeAccess.h"
#include "recovery-engine/sources/VantorError.h"
#include "recovery-engine/sources/VantorHash.h"
#include "recovery-engine/stores/SafariModule.h"
#include "support/PlistWriter.h"
#include "support/SafariBuilder.h"
#include "support/TempDir.h"

using namespace vantor;
using testsupport::SQLCell;
using testsupport::SafariTableBuilder;
namespace sp = testsupport::safariplist;
namespace fs = std::filesystem;

namespace {

const std::string someUUID = "0D6A4C4E-1B2C-4D5E-8F90-ABCDEFabcdef";

// Every store is opened through SQLiteReader::copying, and each test closes the reader itself when
// done.
std::shared_ptr<courtleaf::SQLiteReader> open(const fs::path& path) { return courtleaf::SQLiteReader::copying(path); }

std::vector<std::string> groupTitles(const std::vector<SafariTabGroup>& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) out.push_back(g.title);
    return out;
}

std::vector<std::string> bookmarkURLs(const std::vector<SafariBookmark>& bookmarks) {
    std::vector<std::string> out;
    for (const auto& b : bookmarks) out.push_back(b.url);
    return out;
}

// Throws rather than returning an invalid reference, so a URL that is absent fails the test that
// asked for it.
const SafariBookmark& byURL(const std::vector<SafariBookmark>& bookmarks, const std::string& url) {
    for (const auto& b : bookmarks)
        if (b.url == url) return b;
    throw std::runtime_error("no bookmark " + url);
}

// Expects body to throw a missingTables error and returns that error's table names. If nothing is
// thrown, it records a failure and returns an empty list, so the caller's comparison fails as
// well.
std::vector<std::string> missingNames(const std::function<void()>& body) {
    try {
        body();
    } catch (const VantorError& e) {
        EXPECT_EQ(e.kind(), VantorError::Kind::missingTables);
        return e.tables();
    }
    ADD_FAILURE() << "no error";
    return {};
}

// Returns whatever VantorError body throws. If none is thrown, it records a failure and returns
// VantorError::cancelled(), whose kind and reason then differ from what the callers check.
VantorError unreadableError(const std::function<void()>& body) {
    try {
        body();
    } catch (const VantorError& e) {
        return e;
    }
    ADD_FAILURE() << "no error";
    return VantorError::cancelled();
}

// Wraps root as a folder source under the given id, for the tests that call module.read or
// module.items.
std::shared_ptr<MacTreeAccess> tree(const fs::path& root, const std::string& id = "live") {
    return std::make_shared<MacTreeAccess>(
        VantorSource{id, VantorSourceKind::folder, "Folder " + id, std::nullopt, root.native(), false, std::nullopt},
        root, 10, false);
}

// The tab groups database of the tests: every rule of the reader meets a row.
void tabsStore(const fs::path& path, const std::set<std::string>& omit = {}) {
    // Columns named in omit are left out of the table, and the same rows are then written without
    // those fields.
    auto b = SafariTableBuilder::tabs(path, omit);
    const SQLCell none = nullptr;
    // The row titled "Pinned" with external_uuid "Pinned" is expected to be left out. Row 3, with
    // the same title in lower case and a hyphenated UUID, stays and comes first.
    b.folder(2, 0, "Pinned", {{"external_uuid", std::string("Pinned")}, {"order_index", std::int64_t{1}}});
    b.folder(3, 0, "pinned", {{"external_uuid", someUUID}, {"order_index", std::int64_t{2}}});
    b.folder(4, 0, "Trip", {{"external_uuid", std::string("UUID-Trip")}, {"order_index", std::int64_t{3}}});
    // Trip's tabs, by id: hidden tab 40 is kept with its external uuid. Rows 42 (NULL URL), 43
    // (empty URL) and folder 44 are left out. Row 45 repeats a URL and still stays as its own tab.
    b.leaf(40, 4, "B", "https://b.example/", {{"external_uuid", std::string("T-40")}, {"hidden", std::int64_t{1}}});
    b.leaf(41, 4, "A", "https://a.example/");
    b.leaf(42, 4, "no url", "", {{"url", none}});
    b.leaf(43, 4, "empty url", "");
    b.folder(44, 4, "a folder among the tabs");
    b.leaf(45, 4, "A again", "https://a.example/");
    // Subtype 2 folders are not groups themselves. Work becomes Sprint's profile name, while Mine,
    // marked DefaultProfile, leaves Home with no profile.
    b.folder(5, 0, "Work", {{"subtype", std::int64_t{2}}, {"order_index", std::int64_t{4}}});
    // An empty external_uuid makes the group's uuid "row-" plus the content hash of its title and
    // profile.
    b.folder(6, 5, "Sprint", {{"external_uuid", std::string("")}, {"order_index", std::int64_t{5}}});
    b.leaf(60, 6, "", "https://sprint.example/");
    b.folder(7, 0, "Mine", {{"subtype", std::int64_t{2}}, {"external_uuid", std::string("DefaultProfile")}});
    b.folder(8, 7, "Home", {{"order_index", std::int64_t{6}}});
    // Top is kept as a group with no tabs, while its child folder 9 is not listed.
    b.folder(11, 0, "Top", {{"order_index", std::int64_t{7}}});
    b.folder(9, 11, "Inside a folder", {{"order_index", std::int64_t{8}}});
    // Rows expected to drop: 13, whose parent 999 no row has; 14, which is hidden; 15, which has a
    // special id; 16, which is deleted while that column exists; Root; the row with a NULL id; and
    // id 0.
    b.folder(13, 999, "Lost parent", {{"order_index", std::int64_t{9}}});
    b.folder(14, 0, "Hidden", {{"hidden", std::int64_t{1}}});
    b.folder(15, 0, "Special", {{"special_id", std::int64_t{5}}});
    b.folder(16, 0, "Gone", {{"deleted", std::int64_t{1}}, {"order_index", std::int64_t{10}}});
    b.folder(17, 0, "Kept", {{"deleted", std::int64_t{0}}, {"order_index", std::int64_t{11}}});
    b.folder(20, 0, "Root", {{"order_index", std::int64_t{12}}});
    b.folder(18, 20, "Under root", {{"order_index", std::int64_t{13}}});
    b.row({{"id", none}, {"type", std::int64_t{1}}, {"title", std::string("no id")}});
    b.folder(0, std::nullopt, "zero");
    // A folder that is its own parent is still listed, last by order_index, so the reader must not
    // loop on it.
    b.folder(19, 19, "Own parent", {{"order_index", std::int64_t{14}}});
    b.close();
}

}  // namespace

TEST(SafariTabGroups, ReadsTheUsersGroups) {
    testsupport::TempDir dir;
    tabsStore(dir / "SafariTabs.db");
    auto reader = open(dir / "SafariTabs.db");
    RunControl control;
    const auto groups = SafariModule::readTabGroups(*reader, control);
    // The order follows order_index: pinned 2, Trip 3, Sprint 5, Home 6, Top 7, Kept 11, Under
    // root 13, Own parent 14.
    EXPECT_EQ(groupTitles(groups),
              (std::vector<std::string>{"pinned", "Trip", "Sprint", "Home", "Top", "Kept", "Under root", "Own parent"}));
    const SafariTabGroup& trip = groups[1];
    EXPECT_EQ(trip.uuid, "UUID-Trip");
    EXPECT_FALSE(trip.profile);
    EXPECT_EQ(trip.tabs, (std::vector<SafariTab>{{"T-40", "B", "https://b.example/"},
                                                 {std::nullopt, "A", "https://a.example/"},
                                                 {std::nullopt, "A again", "https://a.example/"}}));
    EXPECT_EQ(groups[0].uuid, someUUID);
    // Sprint's uuid comes from the row hash because its external_uuid was empty, and the hash
    // includes its profile, Work.
    EXPECT_EQ(groups[2].profile, std::optional<std::string>("Work"));
    EXPECT_EQ(groups[2].uuid, "row-" + VantorHash::contentHash({"Sprint", "Work"}));
    EXPECT_FALSE(groups[3].profile);  // the default profile
    EXPECT_EQ(groups[3].uuid, "row-" + VantorHash::contentHash({"Home", std::nullopt}));
    EXPECT_TRUE(groups[4].tabs.empty());
    reader->close();

    // Without "deleted" and "order_index": every row, by id.
    testsupport::TempDir plain;
    // Without order_index the groups come in id order. Without deleted, Gone (row 16) is kept
    // between Top and Kept.
    tabsStore(plain / "SafariTabs.db", {"deleted", "order_index"});
    reader = open(plain / "SafariTabs.db");
    EXPECT_EQ(groupTitles(SafariModule::readTabGroups(*reader, control)),
              (std::vector<std::string>{"pinned", "Trip", "Sprint", "Home", "Top", "Gone", "Kept", "Under root",
                                        "Own parent"}));
    reader->close();
}

TEST(SafariTabGroups, LayoutsAndCancel) {
    struct Case {
        std::set<std::string> omit;
        std::vector<std::string> missing;
    };
    // Each omitted column is reported as table.column. When id and title are both missing, only
    // bookmarks.id is named.
    const Case cases[] = {{{"type"}, {"bookmarks.type"}}, {{"id", "title"}, {"bookmarks.id"}}, {{"parent"}, {"bookmarks.parent"}}};
    RunControl control;
    for (const Case& c : cases) {
        testsupport::TempDir dir;
        SafariTableBuilder::tabs(dir / "SafariTabs.db", c.omit).close();
        auto reader = open(dir / "SafariTabs.db");
        EXPECT_EQ(missingNames([&] { SafariModule::readTabGroups(*reader, control); }), c.missing);
        reader->close();
    }
    testsupport::TempDir dir;
    // A database with no bookmarks table makes both readers report the bare table name.
    testsupport::makeDatabase(dir / "SafariTabs.db", "CREATE TABLE other (x)");
    auto reader = open(dir / "SafariTabs.db");
    EXPECT_EQ(missingNames([&] { SafariModule::readTabGroups(*reader, control); }), std::vector<std::string>{"bookmarks"});
    EXPECT_EQ(missingNames([&] { SafariModule::readBookmarks(*reader, control); }), std::vector<std::string>{"bookmarks"});
    reader->close();

    testsupport::TempDir many;
    {
        auto b = SafariTableBuilder::tabs(many / "SafariTabs.db");
        // A single transaction wraps the 600 inserts instead of committing each one.
        b.db().exec("BEGIN");
        for (int i = 1; i <= 600; ++i) b.folder(i, 0, "g" + std::to_string(i));
        b.db().exec("COMMIT");
    }
    reader = open(many / "SafariTabs.db");
    RunControl cancelled;
    // A control cancelled before the call must make the read throw. The same reader then returns
    // all 600 rows under a live control, so a cancelled read leaves the reader usable.
    cancelled.cancel();
    EXPECT_THROW(SafariModule::readTabGroups(*reader, cancelled), VantorError);
    EXPECT_EQ(SafariModule::readTabGroups(*reader, control).size(), 600u);
    reader->close();
}

TEST(SafariTabGroups, UUIDShapes) {
    // Accepted: 8-4-4-4-12 hyphenated hex in either case. Refused: a hyphen moved with the length
    // kept, a non-hex digit, braces, a plain word and the empty string.
    const std::pair<std::string, bool> cases[] = {
        {someUUID, true},
        {"0d6a4c4e-1b2c-4d5e-8f90-abcdefabcdef", true},
        {"0D6A4C4E1B2C-4D5E-8F90-ABCDEFABCDEF0", false},
        {"0D6A4C4E-1B2C-4D5E-8F90-ABCDEFABCDEG", false},
        {"{0D6A4C4E-1B2C-4D5E-8F90-ABCDEFABCDE}", false},
        {"Pinned", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(SafariModule::parsesAsUUID(text), expected) << text;
}

namespace {

void bookmarksStore(const fs::path& path, const std::set<std::string>& omit = {}) {
    auto b = SafariTableBuilder::bookmarks(path, omit);
    // The folder with special_id 1 is expected to read as "Favorites" whatever its title. The
    // folders titled BookmarksMenu and BookmarksBar become "Bookmarks Menu" and "Favorites".
    b.folder(1, 0, "", {{"special_id", std::int64_t{1}}});
    b.leaf(2, 1, "A", "https://bar.example/", {{"external_uuid", std::string("BM-2")}, {"last_modified", 700000000.5}});
    b.folder(3, 1, "Work");
    b.leaf(4, 3, "", "https://work.example/");
    b.folder(5, 0, "BookmarksMenu");
    b.leaf(6, 5, "Menu", "https://menu.example/");
    // The reading list folder is hidden, yet its bookmark stays as a reading list entry with no
    // folders. Folder 9, with special_id 3, is read the same way.
    b.folder(7, 0, "com.apple.ReadingList", {{"hidden", std::int64_t{1}}});
    b.leaf(8, 7, "Read me", "https://read.example/", {{"last_modified", 600000000.0}});
    b.folder(9, 0, "x", {{"special_id", std::int64_t{3}}});
    b.leaf(10, 9, "Read too", "https://read2.example/");
    // The hidden folder Secret drops its bookmark, while the hidden leaf 13 under Favorites is
    // kept.
    b.folder(11, 0, "Secret", {{"hidden", std::int64_t{1}}});
    b.leaf(12, 11, "Hidden away", "https://hidden.example/");
    b.leaf(13, 1, "Hidden row", "https://hiddenrow.example/", {{"hidden", std::int64_t{1}}});
    // A last_modified of 0.0 or 4e9 is expected to give no added date, unlike 700000000.5 on row
    // 2.
    b.leaf(14, 0, "Top", "https://top.example/", {{"last_modified", 0.0}});
    b.leaf(15, std::nullopt, "No parent", "https://noparent.example/", {{"last_modified", 4e9}});
    b.folder(16, 0, "BookmarksBar");
    b.leaf(17, 16, "Bar by title", "https://bar2.example/");
    // Both the NULL URL and the deleted row are expected to be left out.
    b.leaf(18, 1, "no url", "", {{"url", nullptr}});
    b.leaf(19, 1, "Deleted", "https://deleted.example/", {{"deleted", std::int64_t{1}}});
    // A chain of 70 folders and a cycle.
    for (int i = 100; i < 170; ++i) b.folder(i, i == 100 ? 0 : i - 1, "f" + std::to_string(i));
    b.leaf(200, 169, "Deep", "https://deep.example/");
    // Folders 300 and 301 are each other's parent, and the Cycle bookmark's folder walk must still
    // end.
    b.folder(300, 301, "c0");
    b.folder(301, 300, "c1");
    b.leaf(302, 300, "Cycle", "https://cycle.example/");
    b.close();
}

}  // namespace

TEST(SafariBookmarks, DatabaseFoldersAndReadingList) {
    testsupport::TempDir dir;
    bookmarksStore(dir / "Bookmarks.db");
    auto reader = open(dir / "Bookmarks.db");
    RunControl control;
    const auto bookmarks = SafariModule::readBookmarks(*reader, control);
    reader->close();
    struct Case {
        std::string url;
        std::vector<std::string> folders;
        bool readingList;
    };
    const Case cases[] = {
        {"https://bar.example/", {"Favorites"}, false},
        {"https://work.example/", {"Favorites", "Work"}, false},
        {"https://menu.example/", {"Bookmarks Menu"}, false},
        {"https://read.example/", {}, true},
        {"https://read2.example/", {}, true},
        {"https://hiddenrow.example/", {"Favorites"}, false},
        {"https://top.example/", {}, false},
        {"https://noparent.example/", {}, false},
        {"https://bar2.example/", {"Favorites"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const SafariBookmark& b = byURL(bookmarks, c.url);
        EXPECT_EQ(b.folders, c.folders);
        EXPECT_EQ(b.isReadingList, c.readingList);
    }
    const auto urls = bookmarkURLs(bookmarks);
    for (const char* gone : {"https://hidden.example/", "https://deleted.example/"})
        EXPECT_EQ(std::count(urls.begin(), urls.end(), gone), 0) << gone;
    // 14 leaves, less hidden-folder row 12, NULL-URL row 18 and deleted row 19, leaves 11.
    EXPECT_EQ(bookmarks.size(), 11u);
    EXPECT_EQ(byURL(bookmarks, "https://bar.example/").added, std::optional<platform::Date>(platform::Date{700000000.5}));
    EXPECT_EQ(byURL(bookmarks, "https://bar.example/").uuid, std::optional<std::string>("BM-2"));
    EXPECT_FALSE(byURL(bookmarks, "https://top.example/").added);
    EXPECT_FALSE(byURL(bookmarks, "https://noparent.example/").added);
    EXPECT_FALSE(byURL(bookmarks, "https://bar2.example/").added);

    const auto& deep = byURL(bookmarks, "https://deep.example/").folders;
    // Only the 64 innermost folders are kept, f106 through f169, listed from outermost to parent.
    // The cycle bookmark stops at the same 64.
    ASSERT_EQ(deep.size(), 64u);
    EXPECT_EQ(deep.front(), "f106");
    EXPECT_EQ(deep.back(), "f169");
    EXPECT_EQ(byURL(bookmarks, "https://cycle.example/").folders.size(), 64u);

    testsupport::TempDir bare;
    // Every optional column is dropped, so special ids, hidden flags, dates and deleted marks all
    // vanish.
    bookmarksStore(bare / "Bookmarks.db",
                   {"special_id", "external_uuid", "last_modified", "hidden", "order_index", "deleted"});
    reader = open(bare / "Bookmarks.db");
    const auto plain = SafariModule::readBookmarks(*reader, control);
    reader->close();
    // Without special ids and hidden flags: the bar is a folder of no name,
    // the hidden folder's bookmark is read, the deleted row too.
    EXPECT_EQ(byURL(plain, "https://bar.example/").folders, std::vector<std::string>{""});
    EXPECT_EQ(byURL(plain, "https://read2.example/").folders, std::vector<std::string>{"x"});
    EXPECT_EQ(byURL(plain, "https://hidden.example/").folders, std::vector<std::string>{"Secret"});
    // Only the NULL-URL row is dropped now: 14 leaves less one gives 13.
    EXPECT_EQ(plain.size(), 13u);

    testsupport::TempDir noURL;
    // A bookmarks table without a url column is refused with that column named.
    SafariTableBuilder::bookmarks(noURL / "Bookmarks.db", {"url"}).close();
    reader = open(noURL / "Bookmarks.db");
    EXPECT_EQ(missingNames([&] { SafariModule::readBookmarks(*reader, control); }),
              std::vector<std::string>{"bookmarks.url"});
    reader->close();
}

namespace {

platform::plist::Value plistTree() {
    using namespace testsupport::plist;
    platform::plist::Value deep = sp::leaf("https://deep.example/", "Deep");
    // Seventy nested folders around one leaf. The reader's result does not include this Deep
    // bookmark.
    for (int i = 0; i < 70; ++i) deep = sp::folder("d" + std::to_string(i), {deep});
    // A folder holding a string child beside a leaf. Its leaf is not expected in the output.
    platform::plist::Value stray = sp::folder("Stray", {sp::leaf("https://stray.example/", "Stray"), str("not a node")});
    return sp::root({
        sp::folder("BookmarksBar", {sp::leaf("https://bar.example/", "B", std::string("A"), std::string("BM-2")),
                                    sp::folder("Work", {sp::leaf("https://work.example/", std::nullopt)})}),
        sp::folder("BookmarksMenu", {sp::leaf("https://menu.example/", "Menu")}),
        sp::folder("com.apple.ReadingList",
                   {sp::readingListLeaf("https://read.example/", "Read me", 600000000.0, std::string("RL-1")),
                    sp::folder("inner", {sp::leaf("https://read-inner.example/", "Inner")})}),
        sp::leaf("https://top.example/", "Top"),
        sp::leaf("", "no url"),
        dict({{"WebBookmarkType", str("WebBookmarkTypeProxy")}, {"Title", str("History")}}),
        dict({{"WebBookmarkType", integer(3)}, {"URLString", str("https://typeless.example/")}}),
        stray,
        deep,
    });
}

}  // namespace

TEST(SafariBookmarks, PropertyListInBothForms) {
    // The same tree is written in binary form and then in XML form, and both must give identical
    // results.
    for (const bool binary : {true, false}) {
        SCOPED_TRACE(binary ? "binary" : "XML");
        testsupport::TempDir dir;
        const auto tree = plistTree();
        testsupport::writeFile(dir / "Bookmarks.plist",
                               binary ? testsupport::plist::toBinaryPlist(tree) : testsupport::plist::toXMLPlist(tree));
        const auto bookmarks = SafariModule::readBookmarksPlist(dir / "Bookmarks.plist");
        // The surviving leaves come out in document order, depth first.
        EXPECT_EQ(bookmarkURLs(bookmarks),
                  (std::vector<std::string>{"https://bar.example/", "https://work.example/", "https://menu.example/",
                                            "https://read.example/", "https://read-inner.example/",
                                            "https://top.example/"}));
        const auto& bar = bookmarks[0];
        EXPECT_EQ(bar.title, "A");
        EXPECT_EQ(bar.uuid, std::optional<std::string>("BM-2"));
        EXPECT_EQ(bar.folders, std::vector<std::string>{"Favorites"});
        // The bar bookmark gets no added date. Only the reading list entry carries one,
        // 600000000.0.
        EXPECT_FALSE(bar.added);
        EXPECT_EQ(bookmarks[1].folders, (std::vector<std::string>{"Favorites", "Work"}));
        EXPECT_EQ(bookmarks[1].title, "");
        EXPECT_EQ(bookmarks[2].folders, std::vector<std::string>{"Bookmarks Menu"});
        EXPECT_TRUE(bookmarks[3].isReadingList);
        EXPECT_TRUE(bookmarks[3].folders.empty());
        EXPECT_EQ(bookmarks[3].added, std::optional<platform::Date>(platform::Date{600000000.0}));
        EXPECT_TRUE(bookmarks[4].isReadingList);
        EXPECT_TRUE(bookmarks[5].folders.empty());
    }
}

TEST(SafariBookmarks, PropertyListRefusals) {
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Plain text, a list whose root is an array, an empty file and a truncated binary list must
    // all give the same unreadable error, with the file name and the same reason.
    const Case cases[] = {
        {"not a list", "hello, this is text"},
        {"array root", testsupport::plist::toBinaryPlist(testsupport::plist::array({}))},
        {"empty", ""},
        {"truncated", testsupport::plist::toBinaryPlist(plistTree()).substr(0, 100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::writeFile(dir / "Bookmarks.plist", c.bytes);
        const VantorError e = unreadableError([&] { SafariModule::readBookmarksPlist(dir / "Bookmarks.plist"); });
        EXPECT_EQ(e.kind(), VantorError::Kind::unreadable);
        EXPECT_EQ(e.path(), "Bookmarks.plist");
        EXPECT_EQ(e.reason(), "it is not a bookmarks file");
    }
    // A missing file reports the system's ENOENT message as its reason.
    const VantorError missing = unreadableError([&] { SafariModule::readBookmarksPlist(dir / "none" / "Bookmarks.plist"); });
    EXPECT_EQ(missing.kind(), VantorError::Kind::unreadable);
    EXPECT_EQ(missing.reason(), std::strerror(ENOENT));

    // 200,000,000 bytes: refused from the size alone, nothing read.
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    // Both files are sparse, sized by ftruncate. The 200000000-byte one is refused, and the
    // 199999999-byte one is refused with the same reason because its zero bytes are not a
    // bookmarks list.
    for (const off_t size : {off_t{200000000}, off_t{199999999}}) {
        const fs::path big = dir / ("big" + std::to_string(size)) / "Bookmarks.plist";
        fs::create_directories(big.parent_path());
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        const VantorError e = unreadableError([&] { SafariModule::readBookmarksPlist(big); });
        EXPECT_EQ(e.reason(), "it is not a bookmarks file");
        if (size == 200000000) {
            struct rusage after {};
            getrusage(RUSAGE_SELF, &after);
            // Peak resident size growing by less than 50 * 1024 shows that the 200000000-byte file
            // was not loaded.
            EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 50 * 1024) << "kB";  // nothing of it was read
        }
    }
}

TEST(SafariModule, ItemsKeysAndSelection) {
    SafariData data;
    // Each group gives its uuid, title, profile and tabs, in that order. Each bookmark gives its
    // uuid, title, URL, folders, reading-list flag and added date.
    data.tabGroups = {
        {"UUID-A", "Trip", std::nullopt, {{std::nullopt, "x", "https://b/"}, {std::nullopt, "y", "https://a/"},
                                          {std::nullopt, "z", "https://a/"}}},
        {"row-1", "", "Work", {{std::nullopt, "", "https://c/"}}},
        {"UUID-C", "Empty", std::nullopt, {}},
    };
    data.bookmarks = {
        {std::string("BM-X"), "One", "https://one/", {"Favorites"}, false, std::nullopt},
        {std::string("bm-x"), "One again", "https://one/", {"Favorites"}, false, std::nullopt},
        {std::nullopt, "", "https://two/", {"Favorites", "Work"}, false, platform::Date{5}},
        {std::nullopt, "Two", "https://two/", {"Favorites", "Work"}, false, std::nullopt},
        {std::string(""), "Read", "https://read/", {}, true, platform::Date{6}},
        {std::nullopt, "Top", "https://top/", {}, false, std::nullopt},
    };
    const auto items = SafariModule::items(data.tabGroups, data.bookmarks);
    // Three groups first, then six bookmarks, each in input order.
    ASSERT_EQ(items.size(), 9u);
    EXPECT_EQ(items[0].key, "tabgroup:uuid-a");
    EXPECT_EQ(items[0].subtitle, std::optional<std::string>("3 tabs"));
    EXPECT_EQ(items[0].contentHash, VantorHash::contentHash({"Trip", std::nullopt, "https://a/", "https://b/"}));
    EXPECT_EQ(items[0].kind, "tabGroup");
    // An empty title is shown as "Untitled tab group", and the profile appears in the group line.
    EXPECT_EQ(items[1].title, "Untitled tab group");
    EXPECT_EQ(items[1].subtitle, std::optional<std::string>("1 tab"));
    EXPECT_EQ(items[1].group, std::optional<std::string>("Profile: Work"));
    EXPECT_EQ(items[2].subtitle, std::optional<std::string>("0 tabs"));

    // Canonically equal addresses count once, in their composed form, in code-point order.
    const SafariTabGroup accents{"U", "Cafés", std::nullopt,
                                 {{std::nullopt, "", "https://cafe\xCC\x81.example/"},
                                  {std::nullopt, "", "https://caf\xC3\xA9.example/"},
                                  {std::nullopt, "", "https://Z.example/"}}};
    EXPECT_EQ(SafariModule::items({accents}, {})[0].contentHash,
              VantorHash::contentHash({"Cafés", std::nullopt, "https://Z.example/", "https://caf\xC3\xA9.example/"}));

    // Uuid keys are lowercased, so BM-X and bm-x collide and the second gets "#2". It is still not
    // a fallback key.
    EXPECT_EQ(items[3].key, "bm:bm-x");
    EXPECT_EQ(items[4].key, "bm:bm-x#2");
    EXPECT_FALSE(items[4].keyIsFallback);
    const std::string fp = "bmfp:" + VantorHash::contentHash({"Favorites/Work", "https://two/"});
    EXPECT_EQ(items[5].key, fp);
    EXPECT_EQ(items[6].key, fp + "#2");
    EXPECT_TRUE(items[6].keyIsFallback);
    // An empty title falls back to the URL, the group joins folders with " / ", and the date comes
    // from added.
    EXPECT_EQ(items[5].title, "https://two/");
    EXPECT_EQ(items[5].group, std::optional<std::string>("Favorites / Work"));
    EXPECT_EQ(items[5].date, std::optional<platform::Date>(platform::Date{5}));
    // A bookmark's hash takes its title, URL and "/"-joined folder path.
    EXPECT_EQ(items[5].contentHash, VantorHash::contentHash({"", "https://two/", "Favorites/Work"}));
    // An empty-string uuid is treated as none. For a reading list entry, the path in the fallback
    // key is "Reading List".
    EXPECT_EQ(items[7].key, "bmfp:" + VantorHash::contentHash({"Reading List", "https://read/"}));
    EXPECT_EQ(items[7].kind, "readingList");
    EXPECT_EQ(items[7].group, std::optional<std::string>("Reading List"));
    EXPECT_FALSE(items[8].group);
    // A bookmark with no folders has no group, and its subtitle is its URL.
    EXPECT_EQ(items[8].subtitle, std::optional<std::string>("https://top/"));

    // Selection goes by key and keeps data's order. fp + "#2" picks bookmarks[3], not
    // bookmarks[2], which holds the plain fp key, and bm:bm-x picks only bookmarks[0].
    const SafariData chosen = data.selecting({fp + "#2", "tabgroup:uuid-c", "bm:bm-x"});
    EXPECT_EQ(chosen.tabGroups, std::vector<SafariTabGroup>{data.tabGroups[2]});
    EXPECT_EQ(chosen.bookmarks, (std::vector<SafariBookmark>{data.bookmarks[0], data.bookmarks[3]}));
    EXPECT_EQ(data.selecting({}), SafariData{});
    EXPECT_EQ(data.readingList(), std::vector<SafariBookmark>{data.bookmarks[4]});
    // The other five bookmarks are the ones not flagged as reading list entries.
    EXPECT_EQ(data.plainBookmarks().size(), 5u);

    // JSON forms.
    const nlohmann::json j = data;
    EXPECT_EQ(j.get<SafariData>(), data);
    // Unset optional uuid and added fields are left out of the JSON rather than written as null.
    EXPECT_FALSE(j["bookmarks"][2].contains("uuid"));
    EXPECT_FALSE(j["bookmarks"][0].contains("added"));
    nlohmann::json group = data.tabGroups[2];
    group.erase("tabs");
    // The tabs field is required, so a group without it fails to read.
    EXPECT_THROW(group.get<SafariTabGroup>(), JSONReadError);
    SafariBookmark swapped = data.bookmarks[2];
    std::swap(swapped.folders[0], swapped.folders[1]);
    // Folder order is part of bookmark equality.
    EXPECT_NE(swapped, data.bookmarks[2]);
}

TEST(SafariModule, ReadsEachFileByName) {
    testsupport::TempDir dir;
    tabsStore(dir / "a" / "SafariTabs.db");
    {
        auto b = SafariTableBuilder::tabs(dir / "b" / "SafariTabs.db");
        // This group shares UUID-Trip with the Trip group in store a. Store b adds one more group,
        // New.
        b.folder(1, 0, "Trip again", {{"external_uuid", std::string("UUID-Trip")}});
        b.folder(2, 0, "New", {{"external_uuid", std::string("UUID-New")}});
    }
    bookmarksStore(dir / "c" / "Bookmarks.db");
    testsupport::writeFile(dir / "d" / "Bookmarks.plist", testsupport::plist::toBinaryPlist(plistTree()));
    // History.db is not one of the names the module reads, so its items come out empty.
    testsupport::writeFile(dir / "e" / "History.db", "whatever");
    const std::vector<StoreFile> files = {
        {dir / "a" / "SafariTabs.db", "a/SafariTabs.db", false}, {dir / "b" / "SafariTabs.db", "b/SafariTabs.db", false},
        {dir / "c" / "Bookmarks.db", "c/Bookmarks.db", false},  {dir / "d" / "Bookmarks.plist", "d/Bookmarks.plist", false},
        {dir / "e" / "History.db", "e/History.db", false},
    };
    const auto source = tree(dir.path());
    const SafariModule module;
    RunControl control;
    const SafariData data = module.read(*source, files, control);
    // Eight groups from store a plus New from store b make nine, with the repeated UUID-Trip row
    // dropped.
    ASSERT_EQ(data.tabGroups.size(), 9u);
    EXPECT_EQ(data.tabGroups[1].title, "Trip");  // the first group of an identifier wins
    EXPECT_EQ(data.tabGroups.back().title, "New");
    // The 11 database bookmarks come first, then the 6 from the list, following the file order.
    EXPECT_EQ(data.bookmarks.size(), 11u + 6u);

    // The same bookmark from the database and from the list: one key, one hash.
    const auto items = SafariModule::items({}, data.bookmarks);
    // items[11] is the list's first bookmark. It has the same uuid, BM-2, as database row 2, so it
    // becomes "#2", and its equal title, URL and folders give the same hash.
    EXPECT_EQ(items[0].key, "bm:bm-2");
    EXPECT_EQ(items[11].key, "bm:bm-2#2");
    EXPECT_EQ(items[0].contentHash, items[11].contentHash);
    EXPECT_EQ(items[0].contentHash, VantorHash::contentHash({"A", "https://bar.example/", "Favorites"}));

    RunControl cancelled;
    cancelled.cancel();
    // A cancelled control makes the whole multi-file read throw.
    EXPECT_THROW(module.read(*source, files, cancelled), VantorError);
    EXPECT_TRUE(module.items(*source, {files[4]}, control).empty());
}

TEST(SafariRealData, SafarisOwnFiles) {
    const fs::path root = fs::path(SNAPWARDEN_SHARED_DATA) / "safari";
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        if (std::getenv("CI") != nullptr) FAIL() << "the Safari sample is missing";
        GTEST_SKIP() << "no sample data";
    }
    testsupport::TempDir dir;
    testsupport::copyTree(root, dir / "safari");
    // Safari's History and Downloads lists parse as dictionaries. Read as bookmark lists, they
    // yield no bookmarks and raise no error.
    for (const char* name : {"History.plist", "Downloads.plist"}) {
        SCOPED_TRACE(name);
        const auto value = platform::plist::parseFile(dir / "safari" / name);
        EXPECT_TRUE(value.isDict());
        fs::create_directories(dir / name);
        fs::copy_file(dir / "safari" / name, dir / name / "Bookmarks.plist");
        EXPECT_TRUE(SafariModule::readBookmarksPlist(dir / name / "Bookmarks.plist").empty());
    }
    fs::create_directories(dir / "history");
    // History.db, copied under the bookmarks database name, is routed to the bookmarks reader and
    // refused for lacking the bookmarks table.
    fs::copy_file(dir / "safari" / "History.db", dir / "history" / "Bookmarks.db");
    const auto source = tree(dir.path());
    RunControl control;
    EXPECT_EQ(missingNames([&] {
                  SafariModule().read(*source, {{dir / "history" / "Bookmarks.db", "history/Bookmarks.db", false}},
                                      control);
              }),
              std::vector<std::string>{"bookmarks"});
}
